/*
 * Opens repositories for a checkout and installs their state in the registry, or merely resolves a
 * repository's ID and names for a layout. An opening checks the caller's transition guard against
 * the target, then returns the existing state if there is one. Otherwise it asks the service,
 * registers the name as an alias of the ID, looks for a state under that ID, and finally sets the
 * conflict table and installs a new state. The alias has to come early, since it is what ties the
 * requested name to a state kept by ID. Branching on open builds on the same path and falls back
 * to creating a change.
 */
#include "orvixfs-core/orvix_data/opening/repo_opening.h"

#include "orvix-dev/client/open_repo.h"
#include "orvix-dev/client/repo.h"
#include "orvixfs-core/orvix_data/data_support.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_data {

namespace vcs = orvix_dev::client::vcs;
namespace tracing = orvix::platform::tracing;
using data_support::in_repo;
using data_support::is_empty_root;
using data_support::kTarget;
using data_support::rev_debug;
using data_support::sdk_grpc_code;
using orvix_dev::client::VcsClient;

// Makes the same service call as a real opening but keeps just the ID and the names from the
// reply. No repository state is installed, so a later open_repo still has to do its full work.
std::expected<LayoutRepository, DataError> RepoOpening::resolve_layout_repository(std::string_view org, std::string_view repo,
                                                                                  const std::optional<Rev>& rev) {
  if (auto checked = registry_.check_org(org); !checked) return std::unexpected(std::move(checked.error()));
  auto client = registry_.sdk();
  if (!client) return std::unexpected(std::move(client.error()));
  auto opened = vcs::open_repo(**client, org, std::string(repo), rev);
  if (!opened) {
    return std::unexpected(DataError::sdk(std::move(opened.error()), "resolve_layout_repository", std::string(repo)));
  }
  const std::string& id = opened->reply.repo_id;
  // The requested name is registered too, so the mount's read-only mark finds the ID whatever
  // name the service answers with.
  if (auto reg = registry_.register_alias(id, std::string(org), std::string(repo)); !reg) {
    return std::unexpected(std::move(reg.error()));
  }
  // Stays empty when the service gives no name, so the caller can tell that apart from a name
  // equal to the requested one.
  std::optional<std::string> reply_name;
  if (!opened->reply.repo_name.empty()) {
    reply_name = opened->reply.repo_name;
    if (auto reg = registry_.register_alias(id, std::string(org), reply_name); !reg) {
      return std::unexpected(std::move(reg.error()));
    }
  }
  return LayoutRepository{std::string(repo), id, std::string(org), std::move(reply_name)};
}

// Answers for a repository that already has a state, without opening it again. The `true` in the
// result marks it as open before this call. A state whose name leads to no ID breaks the
// registry's bookkeeping and is reported as an internal error with the caller's text.
std::expected<OpenedRepo, DataError> RepoOpening::opened_already(std::string_view org, std::string_view repo,
                                                                 std::string_view missing_alias_text) {
  auto id = registry_.canonical_id(org, repo);
  if (!id) return std::unexpected(DataError::internal(std::string(missing_alias_text)));
  auto root = history_.resolve_root_tree(org, repo);
  if (!root) return std::unexpected(std::move(root.error()));
  return OpenedRepo{std::move(*id), *root, true};
}

std::expected<OpenedRepo, DataError> RepoOpening::open_repo(const CheckoutTransitionGuard& guard, std::string_view org,
                                                            std::string_view repo, const std::optional<Rev>& rev) {
  const auto span = ORVIX_SPAN(tracing::Level::Info, kTarget, "OrvixData::open_repo", {"transition", guard.debug_form()},
                               {"org", std::string(org)}, {"repo", std::string(repo)}, {"from_revision", rev_debug(rev)});
  const auto entered = span.enter();
  if (auto checked = check_transition_target(guard, org, repo); !checked) return std::unexpected(std::move(checked.error()));
  // An existing state wins over `rev`: the caller gets the root of what is checked out now, and
  // the requested revision is not looked at.
  if (registry_.has_repo_state(org, repo)) {
    return opened_already(org, repo, "active repository " + std::string(org) + "/" + std::string(repo) + " has no canonical ID");
  }
  // An empty-root revision skips the service's open call; ensure_repo_state sets up the state from
  // the repository record instead.
  if (rev && is_empty_root(*rev)) {
    auto root = ensure_repo_state(guard, org, repo, *rev);
    if (!root) return std::unexpected(std::move(root.error()));
    // The name resolves here because ensure_repo_state registers it as an alias before it installs
    // a state.
    auto id = registry_.canonical_id(org, repo);
    if (!id) {
      return std::unexpected(
          DataError::internal("active repository " + std::string(org) + "/" + std::string(repo) + " has no canonical ID"));
    }
    return OpenedRepo{std::move(*id), *root, false};
  }
  return open_with_service(org, repo, rev, "open_repo");
}

// Opens through the service and builds the state from the reply. It does not check the transition
// guard itself, so the caller must have done so, as open_repo does.
std::expected<OpenedRepo, DataError> RepoOpening::open_with_service(std::string_view org, std::string_view repo,
                                                                    const std::optional<Rev>& rev, std::string_view op) {
  if (auto checked = registry_.check_org(org); !checked) return std::unexpected(std::move(checked.error()));
  auto sdk_client = registry_.sdk();
  if (!sdk_client) return std::unexpected(std::move(sdk_client.error()));
  auto opened = vcs::open_repo(**sdk_client, org, std::string(repo), rev);
  if (!opened) {
    std::string resource = rev ? rev->debug() + in_repo(org, repo) : std::string(org) + "/" + std::string(repo);
    DataError failed = DataError::sdk(std::move(opened.error()), op, std::move(resource));
    // Without a revision, NOT_FOUND can only mean the repository itself.
    if (!rev && sdk_grpc_code(failed) == grpc::StatusCode::NOT_FOUND) {
      return std::unexpected(DataError(DataError::RepoNotFound{std::string(org), std::string(repo)}));
    }
    // With a revision, NOT_FOUND may also mean the revision, so the code stays inside the SDK
    // error. open_repo_branched reads it there to recognise a missing bookmark.
    return std::unexpected(std::move(failed));
  }
  std::string id = opened->reply.repo_id;
  if (auto reg = registry_.register_alias(id, std::string(org), std::string(repo)); !reg) {
    return std::unexpected(std::move(reg.error()));
  }
  // The service may answer with another name than the one asked for; both then lead to the same
  // ID.
  if (!opened->reply.repo_name.empty() && opened->reply.repo_name != repo) {
    if (auto reg = registry_.register_alias(id, std::string(org), opened->reply.repo_name); !reg) {
      return std::unexpected(std::move(reg.error()));
    }
  }
  // A state installed meanwhile under the ID (opened by another name) stays as it is, with its
  // conflict table; the reply is dropped.
  if (registry_.has_state_for_id(id)) {
    auto root = history_.resolve_root_tree(org, repo);
    if (!root) return std::unexpected(std::move(root.error()));
    return OpenedRepo{std::move(id), *root, true};
  }
  // The reply is checked in full before the conflict table or the state is touched, so an
  // incomplete one leaves nothing behind but the aliases.
  if (!opened->reply.change) return std::unexpected(DataError::internal("OpenRepo response missing change"));
  auto change = ActiveChange::from_change(*opened->reply.change);
  if (!change) return std::unexpected(std::move(change.error()));
  if (!change->root_tree_oid) return std::unexpected(DataError::internal("OpenRepo response missing root tree id"));
  const std::uint64_t op_id = opened->reply.change->compacted_through_op_id;
  std::shared_ptr<VcsClient> client = std::move(opened->client);
  // The operation counters are set while the client is still private to this call; once
  // install_state has run, others can reach it through the registry. Last seen and snapshot both
  // start at the change's compacted operation, last applied at 0.
  client->set_last_seen_op_id(op_id);
  client->set_snapshot_op_id(op_id);
  client->set_last_applied_op_id(0);
  // Comes after the check for a state under this ID, because it would otherwise overwrite the
  // conflicts of a repository that is already open.
  registry_.replace_repo_state(org, repo, std::move(opened->reply.conflicts));
  // A read-only repository starts inactive as well. Its mark is looked up by ID, so the name used
  // for opening makes no difference.
  CheckoutState checkout;
  // The root change takes no writes: the first write creates a change on it.
  checkout.active = change->change_id != vcs_proto::ChangeId{} && !registry_.read_only_contains(RepoKey{RepoKey::ById{id}});
  checkout.change_id = change->change_id;
  checkout.evolog_id = change->evolog_id;
  checkout.commit_oid = change->commit_oid;
  auto state = std::make_shared<RepoState>(std::move(client), std::make_shared<CheckoutLock>(checkout), std::string(org),
                                           std::string(repo));
  // A refusal means a state turned up after the check above, which the transition guard is there
  // to rule out; hence an internal error rather than a reuse of that state.
  if (!registry_.install_state(id, std::move(state))) {
    return std::unexpected(DataError::internal("repo state appeared while transition lock was held"));
  }
  return OpenedRepo{std::move(id), *change->root_tree_oid, false};
}

std::expected<vcs_proto::TreeOid, DataError> RepoOpening::ensure_repo_state(const CheckoutTransitionGuard& guard,
                                                                            std::string_view org, std::string_view repo,
                                                                            const Rev& rev) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::ensure_repo_state", {"transition", guard.debug_form()},
                               {"org", std::string(org)}, {"repo", std::string(repo)}, {"from_revision", rev.debug()});
  const auto entered = span.enter();
  if (auto checked = check_transition_target(guard, org, repo); !checked) return std::unexpected(std::move(checked.error()));
  // Lets callers repeat the call freely: an existing state is kept and its current root returned,
  // whatever `rev` says.
  if (registry_.has_repo_state(org, repo)) return history_.resolve_root_tree(org, repo);
  if (auto checked = registry_.check_org(org); !checked) return std::unexpected(std::move(checked.error()));
  auto sdk_client = registry_.sdk();
  if (!sdk_client) return std::unexpected(std::move(sdk_client.error()));
  const auto& sdk = **sdk_client;
  auto record = orvix_dev::client::repo::get(sdk, org, repo);
  if (!record) {
    // A 404 for the record can only concern the repository, as no revision is part of the request.
    // Other failures keep their SDK error.
    if (record.error().status() == 404) {
      return std::unexpected(DataError(DataError::RepoNotFound{std::string(org), std::string(repo)}));
    }
    return std::unexpected(DataError::sdk(std::move(record.error()), "vcs_channel", std::string(org) + "/" + std::string(repo)));
  }
  const std::string id = record->id;
  // There is no open reply to take a client from, so one is built for this ID on the SDK's own
  // channel, token and retry settings.
  auto client = std::make_shared<VcsClient>(sdk.channel(), sdk.access_token(), id, sdk.retry());
  if (auto reg = registry_.register_alias(id, std::string(org), std::string(repo)); !reg) {
    return std::unexpected(std::move(reg.error()));
  }
  // The earlier check went by name and misses a repository opened under another name; with the ID
  // known, that state is found and kept.
  if (registry_.has_state_for_id(id)) return history_.resolve_root_tree(org, repo);
  // Resolved before the registry's conflict table is replaced, so an unknown revision fails
  // without disturbing it.
  auto resolved = vcs::resolve_rev(*client, rev);
  if (!resolved) {
    return std::unexpected(DataError::sdk(std::move(resolved.error()), "resolve_rev", rev.debug() + in_repo(org, repo)));
  }
  registry_.replace_repo_state(org, repo, {});
  // `active` and `evolog_id` keep their defaults here; the resolved revision supplies just the
  // change and the commit.
  CheckoutState checkout;
  checkout.change_id = resolved->change_id;
  checkout.commit_oid = resolved->commit_oid;
  auto state = std::make_shared<RepoState>(std::move(client), std::make_shared<CheckoutLock>(checkout), std::string(org),
                                           std::string(repo));
  if (!registry_.install_state(id, std::move(state))) {
    return std::unexpected(DataError::internal("repo state appeared while transition lock was held"));
  }
  // A new state reports the empty tree without looking at what `rev` resolved to, so this suits
  // only revisions whose root is empty. open_repo comes here only after is_empty_root has accepted
  // the revision.
  return EMPTY_TREE_OID;
}

std::expected<OpenedRepo, DataError> RepoOpening::open_repo_branched(const CheckoutTransitionGuard& guard, std::string_view org,
                                                                     std::string_view repo, const BranchSpec& spec) {
  const auto span = ORVIX_SPAN(tracing::Level::Info, kTarget, "OrvixData::open_repo_branched", {"transition", guard.debug_form()},
                               {"org", std::string(org)}, {"repo", std::string(repo)});
  const auto entered = span.enter();
  if (auto checked = check_transition_target(guard, org, repo); !checked) return std::unexpected(std::move(checked.error()));
  // Tested before the lookup of an existing state, so a read-only repository is refused even when
  // it is already open.
  if (registry_.is_read_only(org, repo)) return std::unexpected(DataError(DataError::ReadOnly{}));
  if (registry_.has_repo_state(org, repo)) {
    return opened_already(org, repo, "active repository " + std::string(org) + "/" + std::string(repo) + " has no canonical ID");
  }
  if (spec.bookmark) {
    auto opened = open_repo(guard, org, repo, Rev::bookmark(*spec.bookmark));
    // Only NOT_FOUND leads on to creating a change. Success and every other error are final, so a
    // failed connection, for example, does not create a branch.
    if (opened || sdk_grpc_code(opened.error()) != grpc::StatusCode::NOT_FOUND) return opened;
  }
  // Without a bookmark this is reached directly, and each such opening of a repository not yet
  // open asks for a new change on `spec.parent`.
  auto branched = branching_.new_change_from_rev(guard, org, repo, spec.parent, spec.describe, spec.bookmark);
  if (!branched) {
    // Someone else may create the bookmark between the two calls: both sides see NOT_FOUND, one
    // creates it, the other gets ALREADY_EXISTS and opens what the first one made. This second
    // opening is tried once and its result returned as it is.
    if (spec.bookmark && sdk_grpc_code(branched.error()) == grpc::StatusCode::ALREADY_EXISTS) {
      return open_repo(guard, org, repo, Rev::bookmark(*spec.bookmark));
    }
    return std::unexpected(std::move(branched.error()));
  }
  // The branching result is used for its root tree alone; the ID comes from the registry, which
  // must know the name by now.
  auto id = registry_.canonical_id(org, repo);
  if (!id) {
    return std::unexpected(DataError::internal("active repository " + std::string(org) + "/" + std::string(repo) +
                                               " has no canonical ID after branch-on-open"));
  }
  return OpenedRepo{std::move(*id), branched->root_tree_oid, false};
}

}  // namespace orvixfs_core::orvix_data
