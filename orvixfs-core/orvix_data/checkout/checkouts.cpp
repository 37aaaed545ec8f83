/*
 * Opened repositories' checkouts are read, switched and advanced here, through the state the
 * registry holds for a name. edit_change finishes its service calls before it takes the checkout's
 * write lock, so a failed call leaves checkout, conflicts and client positions as they were. It
 * returns with that lock still held in its record, whereas the reads copy the checkout out and let
 * their lock go.
 */
#include "orvixfs-core/orvix_data/checkout/checkouts.h"

#include "orvixfs-core/orvix_data/data_support.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_data {

namespace vcs = orvix_dev::client::vcs;
namespace tracing = orvix::platform::tracing;
using data_support::in_repo;
using data_support::kTarget;
using orvix_dev::client::VcsClient;

std::expected<WriteHandle, DataError> Checkouts::writeable(std::string_view org, std::string_view repo) {
  const auto span =
      ORVIX_SPAN(tracing::Level::Info, kTarget, "OrvixData::writeable", {"org", std::string(org)}, {"repo", std::string(repo)});
  const auto entered = span.enter();
  // The name is checked before the state is looked up, so a read-only name gives ReadOnly even
  // when the repository has no state.
  if (registry_.is_read_only(org, repo)) return std::unexpected(DataError(DataError::ReadOnly{}));
  auto state = registry_.state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  // Fails closed: the canonical ID the state is bound to decides too.
  if (registry_.read_only_contains(RepoKey{RepoKey::ById{(*state)->client->repo_id()}})) {
    return std::unexpected(DataError(DataError::ReadOnly{}));
  }
  return WriteHandle::prepare((*state)->client, (*state)->checkout);
}

std::expected<SwitchRecord, DataError> Checkouts::edit_change(const CheckoutTransitionGuard& guard, std::string_view org,
                                                              std::string_view repo, const Rev& rev) {
  const auto span = ORVIX_SPAN(tracing::Level::Info, kTarget, "OrvixData::edit_change", {"transition", guard.debug_form()},
                               {"org", std::string(org)}, {"repo", std::string(repo)}, {"rev", rev.debug()});
  const auto entered = span.enter();
  // A guard that does not pass for this org and repo ends the call before the state look-up and
  // the service calls.
  if (auto checked = check_transition_target(guard, org, repo); !checked) return std::unexpected(std::move(checked.error()));
  auto state = registry_.state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  VcsClient& client = *(*state)->client;
  // The service is asked before the checkout is locked: readers wait only for the switch itself.
  auto resolved = vcs::resolve_rev(client, rev);
  if (!resolved) {
    return std::unexpected(DataError::sdk(std::move(resolved.error()), "resolve_rev", rev.debug() + in_repo(org, repo)));
  }
  std::optional<ChangeRead> read;
  // A default change ID means the revision resolved to a commit without a change: there is no
  // record to fetch, and `read` stays empty.
  if (resolved->change_id != vcs_proto::ChangeId{}) {
    auto got = history_.get_change(client, org, repo, resolved->change_id);
    if (!got) return std::unexpected(std::move(got.error()));
    read = std::move(*got);
  }
  // No step below returns an error, so conflicts, client positions and checkout are replaced
  // together. A service call placed after this line could leave a half-made switch and would keep
  // readers waiting.
  auto write = (*state)->checkout->write();
  vcs_proto::TreeOid root = EMPTY_TREE_OID;
  if (!read) {
    // Without a change the former checkout's conflicts are cleared, and the checkout becomes
    // non-writable at evolution-log position 0.
    registry_.replace_repo_state(org, repo, {});
    *write = CheckoutState{false, vcs_proto::ChangeId{}, 0, resolved->commit_oid};
  } else {
    registry_.replace_repo_state(org, repo, std::move(read->conflicts));
    // The positions of the change checked out before must not carry over. A record compacted
    // through operation 40 sets last seen and snapshot to 40 and last applied to 0.
    client.set_last_seen_op_id(read->compacted_through_op_id);
    client.set_last_applied_op_id(0);
    client.set_snapshot_op_id(read->compacted_through_op_id);
    // Name and client ID are both asked, as in writeable. Either one being read-only makes the
    // checkout non-writable, but the switch itself still succeeds.
    const bool read_only =
        registry_.is_read_only(org, repo) || registry_.read_only_contains(RepoKey{RepoKey::ById{client.repo_id()}});
    *write = CheckoutState{!read_only, read->change.change_id, read->change.evolog_id, read->change.commit_oid};
    root = read->root_tree_oid;
  }
  // Copied while `write` still owns the lock, since the next line moves it away. In the record the
  // guard is the last member, so it is released before the state that holds the checkout is
  // dropped.
  CheckoutState written = *write;
  return SwitchRecord{*state, resolved->change_id, written, root, std::move(write)};
}

// No service call is made here: the record is the checkout as stored locally, with the ID dropped.
std::expected<CheckoutRecord, DataError> Checkouts::refresh_change(std::string_view org, std::string_view repo) {
  auto found = checkout_and_id(org, repo);
  if (!found) return std::unexpected(std::move(found.error()));
  return found->first;
}

std::expected<std::pair<CheckoutRecord, std::optional<std::string>>, DataError> Checkouts::checkout_and_id(
    std::string_view org, std::string_view repo) const {
  auto found = registry_.state_and_id(org, repo);
  if (!found) return std::unexpected(std::move(found.error()));
  // Read outside the registry's locks: a checkout writer may take them.
  const CheckoutState copy = *found->first->checkout->read();
  return std::pair{CheckoutRecord{copy.change_id, copy.evolog_id, copy.commit_oid}, std::move(found->second)};
}

std::expected<std::pair<std::shared_ptr<VcsClient>, CheckoutState>, DataError> Checkouts::snapshot_active_change(
    std::string_view org, std::string_view repo) {
  auto state = registry_.state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  // The read guard is a temporary that ends with this statement. The caller gets a copy that a
  // later switch or advance does not alter.
  const CheckoutState copy = *(*state)->checkout->read();
  return std::pair{(*state)->client, copy};
}

std::expected<bool, DataError> Checkouts::advance_active_change(std::string_view org, std::string_view repo,
                                                                const vcs_proto::ChangeId& change, std::uint64_t evolog_id,
                                                                const vcs_proto::CommitOid& commit) {
  auto state = registry_.state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  auto write = (*state)->checkout->write();
  // Compared under the write lock, so two concurrent advances cannot move the position back. With
  // position 7 and commit A stored, an entry at 7 is dropped, one at 9 with A stores 9 but returns
  // false, and one at 9 with B stores both and returns true.
  if (write->change_id != change || evolog_id <= write->evolog_id) return false;
  write->evolog_id = evolog_id;
  if (write->commit_oid == commit) return false;
  write->commit_oid = commit;
  return true;
}

}  // namespace orvixfs_core::orvix_data
