/*
 * Creates a new change on top of a revision and, unless told otherwise, makes it the repository's
 * checkout. Callers pass a transition guard, which is checked against the repository first. Where
 * the repository already has state, the checkout's write guard is taken, the change is created,
 * and adopt_created_change rewrites the checkout in place. Where it has none, the change is
 * created first and a new state is built around it. Both ways read the change back through
 * history_ before touching the checkout, and return the write guard still held to the caller.
 */
#include "orvixfs-core/orvix_data/checkout/branching.h"

#include "orvix-dev/client/repo.h"
#include "orvix-dev/client/open_repo.h"
#include "orvix-dev/client/vcs/writes/create.h"
#include "orvixfs-core/orvix_data/data_support.h"
#include "platform/debug_form.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_data {

namespace vcs = orvix_dev::client::vcs;
namespace tracing = orvix::platform::tracing;
using data_support::in_repo;
using data_support::is_empty_root;
using data_support::kTarget;
using orvix_dev::client::VcsClient;

// Works only on a repository that checkouts_ can hand out as writeable; unlike
// new_change_from_rev, it has no way to set up missing state. Errors from each stage are passed on
// unchanged.
std::expected<NewChangeOutcome, DataError> Branching::create_change_from_rev(const CheckoutTransitionGuard& guard,
                                                                             std::string_view org, std::string_view repo,
                                                                             const Rev& rev,
                                                                             const std::optional<std::string>& description,
                                                                             bool check_out) {
  if (auto checked = check_transition_target(guard, org, repo); !checked) return std::unexpected(std::move(checked.error()));
  auto created = create_under_write_guard(org, repo, rev, description);
  if (!created) return std::unexpected(std::move(created.error()));
  // The write guard inside created is released on return, and the checkout fields are left as they
  // were.
  if (!check_out) return NewChangeOutcome{CreatedChange{std::move(created->change)}};
  // The change is passed by reference while the client and guard are moved out of the same struct.
  // These are separate members, so the reference stays valid.
  auto adopted = adopt_created_change(org, repo, created->change, std::move(created->client), std::move(created->write));
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  return NewChangeOutcome{std::move(*adopted)};
}

// Returns the change together with the client that made it and the guard. The guard is taken
// before the remote call and travels with the result, so the checkout stays locked without a gap
// until the caller adopts the change or drops the guard.
std::expected<Branching::CreatedUnderGuard, DataError> Branching::create_under_write_guard(
    std::string_view org, std::string_view repo, const Rev& rev, const std::optional<std::string>& description) {
  auto handle = checkouts_.writeable(org, repo);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto upgradable = handle->take_guard();
  if (!upgradable) return std::unexpected(DataError::internal("guard missing"));
  // Upgrading consumes the guard taken from the handle, so the handle is used afterwards only to
  // get the client.
  CheckoutWriteGuard write = std::move(*upgradable).upgrade();
  std::shared_ptr<VcsClient> client = handle->client();
  auto created = vcs::create_from_rev(*client, rev, description);
  if (!created) return std::unexpected(DataError::sdk(std::move(created.error()), "create_from_rev", rev.debug()));
  auto change = ActiveChange::from_change(*created);
  if (!change) return std::unexpected(std::move(change.error()));
  return CreatedUnderGuard{std::move(*change), std::move(client), std::move(write)};
}

std::expected<CheckedOutChange, DataError> Branching::new_change_from_rev(const CheckoutTransitionGuard& guard,
                                                                          std::string_view org, std::string_view repo,
                                                                          const Rev& rev,
                                                                          const std::optional<std::string>& description,
                                                                          const std::optional<std::string>& bookmark) {
  // Optional values are written as Some("...") or None, so an empty message can be told from an
  // absent one in the trace.
  const auto span = ORVIX_SPAN(tracing::Level::Info, kTarget, "OrvixData::new_change_from_rev",
                               {"transition", guard.debug_form()}, {"org", std::string(org)}, {"repo", std::string(repo)},
                               {"message", description ? "Some(" + orvix::platform::debug_quoted(*description) + ")" : "None"},
                               {"bookmark", bookmark ? "Some(" + orvix::platform::debug_quoted(*bookmark) + ")" : "None"});
  const auto entered = span.enter();
  if (auto checked = check_transition_target(guard, org, repo); !checked) return std::unexpected(std::move(checked.error()));
  // Refused here, before either branch can create a change or a bookmark.
  if (registry_.is_read_only(org, repo)) return std::unexpected(DataError(DataError::ReadOnly{}));
  // The answer chooses the route, but it is not final: branch_without_state asks again once it
  // knows the repository's id.
  if (!registry_.has_repo_state(org, repo)) return branch_without_state(org, repo, rev, description, bookmark);
  return branch_with_state(org, repo, rev, description, bookmark);
}

std::expected<CheckedOutChange, DataError> Branching::branch_with_state(std::string_view org, std::string_view repo,
                                                                        const Rev& rev,
                                                                        const std::optional<std::string>& description,
                                                                        const std::optional<std::string>& bookmark) {
  auto created = create_under_write_guard(org, repo, rev, description);
  if (!created) return std::unexpected(std::move(created.error()));
  // The bookmark comes before adoption, so if it cannot be made the checkout still shows its
  // earlier change. The write guard is then released by the error return.
  if (bookmark) {
    auto made = vcs::create_bookmark(*created->client, *bookmark, created->change.commit_oid);
    if (!made) return std::unexpected(DataError::sdk(std::move(made.error()), "create_bookmark", *bookmark));
  }
  return adopt_created_change(org, repo, created->change, std::move(created->client), std::move(created->write));
}

// Nothing is installed until the change (and its bookmark) exist: a failed branch leaves no state,
// and no state ever shows the parent's checkout as writable. A repository that the service's
// answer shows open already under another name is branched in the state it has.
std::expected<CheckedOutChange, DataError> Branching::branch_without_state(std::string_view org, std::string_view repo,
                                                                           const Rev& rev,
                                                                           const std::optional<std::string>& description,
                                                                           const std::optional<std::string>& bookmark) {
  if (auto checked = registry_.check_org(org); !checked) return std::unexpected(std::move(checked.error()));
  auto sdk_client = registry_.sdk();
  if (!sdk_client) return std::unexpected(std::move(sdk_client.error()));
  std::shared_ptr<VcsClient> client;
  std::string id;
  // Stays zero for the empty root, which has no commit to build on, and is replaced by the
  // resolved commit for any other revision.
  vcs_proto::CommitOid parent = ZERO_COMMIT_OID;
  // The empty root has no revision to open, so a plain record lookup supplies the repository id
  // and the client is built by hand from the connection's settings. Otherwise open_repo supplies
  // the id, the parent commit and the client in one answer.
  if (is_empty_root(rev)) {
    auto record = orvix_dev::client::repo::get(**sdk_client, org, repo);
    if (!record) {
      // Only a 404 becomes RepoNotFound; other failures keep the service's error along with the
      // org/repo text.
      if (record.error().status() == 404) {
        return std::unexpected(DataError(DataError::RepoNotFound{std::string(org), std::string(repo)}));
      }
      return std::unexpected(
          DataError::sdk(std::move(record.error()), "vcs_channel", std::string(org) + "/" + std::string(repo)));
    }
    id = record->id;
    client = std::make_shared<VcsClient>((*sdk_client)->channel(), (*sdk_client)->access_token(), id, (*sdk_client)->retry());
    if (auto reg = registry_.register_alias(id, std::string(org), std::string(repo)); !reg) {
      return std::unexpected(std::move(reg.error()));
    }
  } else {
    auto opened = vcs::open_repo(**sdk_client, org, std::string(repo), rev);
    if (!opened) {
      return std::unexpected(
          DataError::sdk(std::move(opened.error()), "open_repo_for_new_change", rev.debug() + in_repo(org, repo)));
    }
    id = opened->reply.repo_id;
    if (auto reg = registry_.register_alias(id, std::string(org), std::string(repo)); !reg) {
      return std::unexpected(std::move(reg.error()));
    }
    // The service may answer with another name than the one asked for. If "old" was requested and
    // the reply says "new", both names are registered for the same id, so a state opened under
    // either can be found. An empty or equal name needs no second alias.
    if (!opened->reply.repo_name.empty() && opened->reply.repo_name != repo) {
      if (auto reg = registry_.register_alias(id, std::string(org), opened->reply.repo_name); !reg) {
        return std::unexpected(std::move(reg.error()));
      }
    }
    if (!opened->reply.change) return std::unexpected(DataError::internal("OpenRepo response missing change"));
    auto change = ActiveChange::from_change(*opened->reply.change);
    if (!change) return std::unexpected(std::move(change.error()));
    // From here the parent is a fixed commit, so the create call below does not resolve the
    // revision a second time.
    parent = change->commit_oid;
    client = std::move(opened->client);
  }
  // Must follow the alias registration, which can make this name lead to a state that was not
  // found before. It must also precede the create call, because branch_with_state creates its own
  // change and there would otherwise be two.
  if (registry_.has_repo_state(org, repo)) return branch_with_state(org, repo, rev, description, bookmark);
  auto made = vcs::create_from_commit(*client, parent, description);
  if (!made) return std::unexpected(DataError::sdk(std::move(made.error()), "create_from_commit", parent.to_hex()));
  auto change = ActiveChange::from_change(*made);
  if (!change) return std::unexpected(std::move(change.error()));
  if (bookmark) {
    auto marked = vcs::create_bookmark(*client, *bookmark, change->commit_oid);
    if (!marked) return std::unexpected(DataError::sdk(std::move(marked.error()), "create_bookmark", *bookmark));
  }
  // The create reply is used only for its ids. The evolog id, conflicts, operation ids and root
  // tree all come from this read, so the state is built from one consistent answer.
  auto read = history_.get_change(*client, org, repo, change->change_id);
  if (!read) return std::unexpected(std::move(read.error()));
  // Guards against building a checkout from the data of some other change.
  if (read->change.change_id != change->change_id) {
    return std::unexpected(DataError::internal("GetChange returned metadata for a different created change"));
  }
  const CheckoutState checkout{true, read->change.change_id, read->change.evolog_id, read->change.commit_oid};
  // The write guard is taken while nobody else can know the lock. When install_state publishes the
  // state, its checkout is therefore already held, and others cannot reach it before the caller
  // lets go.
  auto lock = std::make_shared<CheckoutLock>(checkout);
  // Kept in its expected until handed over: the analysis does not follow a guard moved out.
  auto write = CheckoutLock::write_owned(lock);
  registry_.replace_repo_state(org, repo, std::move(read->conflicts));
  // The client's operation ids are set before the state is installed, so whoever finds the state
  // finds a client that already starts from this read. Last seen and snapshot both take the read's
  // compacted id, and last applied starts at 0.
  client->set_last_seen_op_id(read->compacted_through_op_id);
  client->set_snapshot_op_id(read->compacted_through_op_id);
  client->set_last_applied_op_id(0);
  // The state gets a copy of the client pointer, so it and the returned result share one client.
  // The id and the lock are moved because this is their last use. A false result means a state
  // already exists for the id, which the transition lock should rule out, so it is reported as an
  // internal error.
  if (!registry_.install_state(std::move(id),
                               std::make_shared<RepoState>(client, std::move(lock), std::string(org), std::string(repo)))) {
    return std::unexpected(DataError::internal("repo state appeared while transition lock was held"));
  }
  return CheckedOutChange{std::move(client), std::move(*write), checkout, read->root_tree_oid};
}

// Takes the guard by value: on success it passes on to the result, and on an early error it is
// released with the checkout fields unchanged, since both checks come before the first write.
std::expected<CheckedOutChange, DataError> Branching::adopt_created_change(std::string_view org, std::string_view repo,
                                                                           const ActiveChange& created,
                                                                           std::shared_ptr<VcsClient> client,
                                                                           CheckoutWriteGuard guard) {
  auto read = history_.get_change(*client, org, repo, created.change_id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->change.change_id != created.change_id) {
    return std::unexpected(DataError::internal("GetChange returned metadata for a different created change"));
  }
  // The same reset as in branch_without_state, here applied to a client and a state that are
  // already in use.
  registry_.replace_repo_state(org, repo, std::move(read->conflicts));
  client->set_last_seen_op_id(read->compacted_through_op_id);
  client->set_snapshot_op_id(read->compacted_through_op_id);
  client->set_last_applied_op_id(0);
  // All four fields are replaced under the one write guard, so no reader can see the new change id
  // beside the old commit.
  guard->active = true;
  guard->change_id = read->change.change_id;
  guard->evolog_id = read->change.evolog_id;
  guard->commit_oid = read->change.commit_oid;
  // Copied before the guard is moved into the result, because reading through a guard that has
  // been moved from would not be valid.
  CheckoutState checkout = *guard;
  return CheckedOutChange{std::move(client), std::move(guard), checkout, read->root_tree_oid};
}

}  // namespace orvixfs_core::orvix_data
