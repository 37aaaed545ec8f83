// Version-control operations of one repository: flush and snapshot, checkpoint, new and edited
// changes with the checkout switch, the current change, change listing and bookmarks. See
// ARCHITECTURE.md, "Changes, bookmarks and resets".

#include <algorithm>
#include <limits>
#include <utility>

#include <re2/re2.h>

#include "orvix-dev/client/vcs/writes/change_metadata.h"
#include "orvix-dev/client/vcs/writes/create.h"
#include "orvix-dev/client/vcs/reads/reads.h"
#include "orvix-dev/client/vcs/refs/batch_move_bookmarks.h"
#include "orvix-dev/client/vcs/refs/ref_pager.h"
#include "orvix-dev/client/vcs/refs/resolve.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_ll {

namespace {

namespace vcs = orvix_dev::client::vcs;
using orvix::platform::tracing::Level;
using orvix_data::DataError;

constexpr std::string_view kVcsTarget = "orvixfs_core::orvix_ll::vcs";
constexpr std::string_view kIoTarget = "orvixfs_core::orvix_ll::io";
// Doubles as the prefix for listing refs and the part cut from a ref name: its 11 characters turn
// "refs/heads/main" into "main".
constexpr std::string_view kHeads = "refs/heads/";
// How often a switch publishes again when writes keep arriving between its flush and its guard.
constexpr int kHoldAttempts = 8;

// Wraps a client error in two steps, first as an SdkError and then as a DataError that carries the
// operation name and the resource it touched. Callers still wrap the result in LlError themselves.
DataError data_sdk(orvix_dev::client::VcsError error, std::string_view op, std::string resource) {
  return DataError::sdk(orvix_dev::client::SdkError(std::move(error)), op, std::move(resource));
}

// An error without a gRPC status counts as not aborted, so such a failure ends the retry loop in
// snapshot_change at once instead of being repeated.
bool is_aborted(const orvix_dev::client::VcsError& error) {
  const auto* status = error.status();
  return status != nullptr && status->code == grpc::StatusCode::ABORTED;
}

// The repository's write handle and the change it writes into (made when it has none).
std::expected<std::pair<orvix_data::WriteHandle, vcs_proto::ChangeId>, LlError> writeable_change(orvix_data::OrvixData& data,
                                                                                                 std::string_view org,
                                                                                                 std::string_view repo) {
  auto writeable = data.writeable(org, repo);
  if (!writeable) {
    return std::unexpected(LlError(std::move(writeable.error())));
  }
  // The handle is moved into ensure_change and comes back as the first half of the pair, so
  // `writeable` must not be used after this call. Callers that need the checkout guard have to
  // take it from the returned handle.
  auto ensured = orvix_data::WriteHandle::ensure_change(std::move(*writeable));
  if (!ensured) {
    return std::unexpected(LlError(std::move(ensured.error())));
  }
  return std::move(*ensured);
}

// Passes a result through unchanged and writes a debug line when it is an error. Callers hand it
// the value of a lambda called on the spot, so one wrapper covers each early return inside. The
// lambda's locals, including the transition and publication guards, are already gone when the line
// is written.
template <class T>
std::expected<T, LlError> logged(std::expected<T, LlError> result) {
  if (!result) {
    ORVIX_DEBUG(kVcsTarget, "operation failed", {"error", result.error().display()});
  }
  return result;
}

// Builds the name list for the checkpoint failure message: bookmarks "main" and "dev" give "main,
// dev", and an empty vector gives an empty string.
std::string joined(const std::vector<BookmarkAt>& bookmarks) {
  std::string out;
  for (const auto& b : bookmarks) {
    if (!out.empty()) {
      out += ", ";
    }
    out += b.name;
  }
  return out;
}

// A pattern that matches exactly `name`: no character of a bookmark name is a wildcard here.
std::unique_ptr<re2::RE2> exact_pattern(const std::string& name) {
  RE2::Options options;
  // RE2 reads patterns as UTF-8 by default and refuses malformed input. With Latin-1 each byte is
  // one character, so a name with arbitrary bytes still compiles.
  options.set_encoding(RE2::Options::EncodingLatin1);
  // The anchors are needed as much as the quoting. "v1.2" becomes "^v1\.2$", which matches neither
  // "v1x2" nor "v1.2-rc"; without them, a longer name containing this one would be picked as well.
  return std::make_unique<re2::RE2>("^" + RE2::QuoteMeta(name) + "$", options);
}

// Sets the description of the change being saved; the checkout's record takes the described
// commit when the description changed it.
std::expected<void, LlError> describe_change(OrvixLL& ll, std::string_view org, std::string_view repo,
                                             const vcs_proto::ChangeId& saved, const std::optional<std::string>& message) {
  auto writeable = ll.data()->writeable(org, repo);
  if (!writeable) {
    return std::unexpected(LlError(std::move(writeable.error())));
  }
  // Checked before ensure_change and the metadata call, so a handle without its guard fails before
  // the description is sent to the server.
  if (!writeable->has_guard()) {
    return std::unexpected(LlError(DataError::internal("guard missing")));
  }
  auto ensured = orvix_data::WriteHandle::ensure_change(std::move(*writeable));
  if (!ensured) {
    return std::unexpected(LlError(std::move(ensured.error())));
  }
  auto& [handle, target] = *ensured;
  // Goes to the change that the handle writes into, which is not assumed to be `saved`; the two
  // are compared below before the checkout's record is touched.
  auto described = vcs::update_change_metadata(*handle.client(), target, message);
  if (!described) {
    return std::unexpected(LlError(data_sdk(std::move(described.error()), "update_change_metadata", target.to_reverse_hex())));
  }
  if (!described->commit_oid) {
    return std::unexpected(LlError(DataError::internal("missing field in server response")));
  }
  // An unchanged description leaves the record as it is. A description that landed on another
  // change than `saved` is not recorded here either.
  if (!described->unchanged && target == saved) {
    if (auto guard = handle.take_guard()) {
      // The shared record may only be written under the write lock, so the guard is taken out of
      // the handle, upgraded, used, then downgraded and put back. Each step moves the guard, which
      // leaves the earlier variable unusable.
      orvix_data::CheckoutWriteGuard write = std::move(*guard).upgrade();
      // The record is compared again under the write lock, so the new commit is stored only while
      // the checkout is active and still on the described change.
      if (write->active && write->change_id == target) {
        write->commit_oid = *described->commit_oid;
        // The maximum keeps evolog_id from going backwards: a record at 12 that gets an answer of
        // 10 stays at 12.
        write->evolog_id = std::max(write->evolog_id, described->evolog_id);
      }
      handle.put_guard(std::move(write).downgrade_to_upgradable());
    }
  }
  return {};
}

// The tips of the observed bookmarks as they stand `now`; CheckpointConflict when one of them
// left the saved change.
std::expected<std::vector<vcs_proto::CommitOid>, LlError> observed_tips(const std::vector<BookmarkAt>& observed,
                                                                        const std::vector<BookmarkAt>& now) {
  // Tips come out in the order of `observed`. Bookmarks that appear only in `now` are ignored, so
  // one that joined the change after the first look is not moved by the checkpoint.
  std::vector<vcs_proto::CommitOid> tips;
  for (const auto& bookmark : observed) {
    auto found = std::find_if(now.begin(), now.end(), [&](const BookmarkAt& b) { return b.name == bookmark.name; });
    if (found == now.end()) {
      return std::unexpected(LlError(
          LlError::CheckpointConflict{"bookmark '" + bookmark.name + "' no longer points at the described change after flush"}));
    }
    // Takes the target from `now`, because the flush and the description can give the same change
    // a new commit. A bookmark first seen at commit A and now at commit B yields B, and B is the
    // tip that the later move is checked against.
    tips.push_back(found->target);
  }
  return tips;
}

}  // namespace

// Opens the repository when needed and takes its transition lock, which orders the moves of its
// working copy.
std::expected<orvix_data::CheckoutTransitionGuard, LlError> VcsOps::open_for_transition(std::string_view org,
                                                                                        std::string_view repo) {
  // Opening comes before the lock is requested, and a failure here returns with no lock taken. The
  // caller has to keep the returned guard alive for its whole switch, since
  // create_change_from_rev, new_change_from_rev and edit_change are all passed it.
  if (auto opened = core_.realtime_ops().ensure_repo_opened(org, repo); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  auto transition = parts_.data->transition_lock(org, repo);
  if (!transition) {
    return std::unexpected(LlError(std::move(transition.error())));
  }
  return std::move(*transition);
}

// ---- Flush and snapshot ----

// The change a checkpoint saves: the working copy's, or one made on it when the working copy is
// at the root change (which a bookmark must then point at).
std::expected<vcs_proto::ChangeId, LlError> VcsOps::change_to_save(std::string_view org, std::string_view repo,
                                                                   const vcs_proto::ChangeId& current) {
  if (current != vcs_proto::ChangeId{}) {
    return current;
  }
  // The bookmark check runs before writeable_change, so a root checkout without a bookmark fails
  // with NotOnBookmark and no change is made for it.
  auto at_root = bookmarks_at_change(org, repo, current);
  if (!at_root) {
    return std::unexpected(std::move(at_root.error()));
  }
  if (at_root->empty()) {
    return std::unexpected(LlError(LlError::NotOnBookmark{}));
  }
  auto ensured = writeable_change(*parts_.data, org, repo);
  if (!ensured) {
    return std::unexpected(std::move(ensured.error()));
  }
  // Only the id leaves this method. The handle in the pair ends here with whatever it holds, and
  // later steps ask for a writeable handle of their own.
  return ensured->second;
}

// Publishes staged writes first and snapshots second. The order matters because the snapshot
// records only what has been published; the other way round, content still in the log would be
// missing from the commit. A failed flush returns before any snapshot is tried.
std::expected<void, LlError> VcsOps::flush_and_snapshot(std::string_view org, std::string_view repo) {
  {
    // The inner block ends this span before the snapshot starts, so the span times the flush
    // alone.
    auto span = ORVIX_SPAN(Level::Debug, kIoTarget, "flush_repo_wal", {"org", std::string(org)}, {"repo", std::string(repo)});
    auto entered = span.enter();
    if (auto flushed = core_.staging_ops().flush_repo_wal(org, repo, vcs_proto::RepoId(parts_.gates.number(org, repo)));
        !flushed) {
      return flushed;
    }
  }
  return snapshot_change(org, repo);
}

std::expected<void, LlError> VcsOps::snapshot_change(std::string_view org, std::string_view repo) {
  // Nothing published since the last snapshot: nothing to record.
  const std::shared_ptr<PublicationGate> gate = parts_.gates.gate(org, repo);
  if (gate->acknowledged_count() == 0) {
    return {};
  }
  // Held until the method returns, so it covers the snapshot request, the conflict lookup, the
  // reset and the update of the record.
  PublicationGuard publication = parts_.gates.gate(org, repo)->begin_publication();
  auto ensured = writeable_change(*parts_.data, org, repo);
  if (!ensured) {
    return std::unexpected(std::move(ensured.error()));
  }
  // `client` refers into `handle`, so the handle has to stay in scope until the last use of the
  // client at the end of the method.
  auto& [handle, change_id] = *ensured;
  const auto& client = handle.client();
  const std::string change_text = change_id.to_reverse_hex();

  // The snapshot, re-reading the change after each Aborted answer (at most 3 times).
  int retries = 0;
  std::expected<vcs_proto::SnapshotChangeResponse, orvix_dev::client::VcsError> reply =
      vcs::snapshot(*client, change_id, std::nullopt);
  // With `retries` starting at 0, the loop runs for 0, 1 and 2, which makes at most four snapshot
  // requests in total. An error other than Aborted leaves the loop right away and is reported
  // below it.
  while (!reply && is_aborted(reply.error()) && retries <= 2) {
    retries += 1;
    auto change = vcs::get_change(*client, change_id);
    if (!change) {
      return std::unexpected(LlError(data_sdk(std::move(change.error()), "get_change", change_text)));
    }
    // The newer operation id has to reach the client before the request is repeated; otherwise the
    // retry would start from the same knowledge that was just answered with Aborted.
    client->raise_last_seen_op_id(change->change.last_op_id);
    reply = vcs::snapshot(*client, change_id, std::nullopt);
  }
  if (!reply) {
    return std::unexpected(LlError(data_sdk(std::move(reply.error()), "snapshot", change_text)));
  }
  if (!reply->commit_oid) {
    return std::unexpected(LlError(DataError::internal("snapshot returned no commit OID")));
  }
  if (!reply->root_tree_oid) {
    return std::unexpected(LlError(DataError::internal("commit has no tree OID")));
  }
  // Pairs each path in the answer with its new tree for the reset below. One entry without a tree
  // fails the whole snapshot step rather than passing on a partial list.
  std::vector<TreeHint> hints;
  for (const auto& state : reply->path_tree_states) {
    if (!state.tree_oid) {
      return std::unexpected(LlError(DataError::internal("snapshot path tree state missing tree OID")));
    }
    hints.emplace_back(state.path, *state.tree_oid);
  }
  // The conflicts of the new commit; the change must still be at it.
  auto change = vcs::get_change(*client, change_id);
  if (!change) {
    return std::unexpected(LlError(data_sdk(std::move(change.error()), "get_change", change_text)));
  }
  auto active = orvix_data::ActiveChange::from_change(change->change);
  if (!active) {
    return std::unexpected(LlError(std::move(active.error())));
  }
  // The conflicts come from a separate read, so they belong to the snapshot only if the change is
  // still at the commit it returned. If the snapshot gave commit A and the read shows B, the
  // conflicts describe B; the method then answers Aborted before any local state is reset.
  if (active->commit_oid != *reply->commit_oid) {
    return std::unexpected(LlError(
        data_sdk(orvix_dev::client::status_error(grpc::StatusCode::ABORTED,
                                                 "change advanced while preparing snapshot conflict metadata; retry publication"),
                 "get_change", change_text)));
  }
  const orvix_data::WriteBase base{*reply->commit_oid, reply->compacted_through_op_id};
  // Runs before the checkout's record is updated. If it fails, the record keeps its earlier commit
  // and the client's operation ids are not raised to this snapshot.
  if (auto reset = reset_after_commit_advance(org, repo, base, change->conflicts, hints, *reply->root_tree_oid); !reset) {
    return reset;
  }
  // The handle records the snapshot.
  auto guard = handle.take_guard();
  // The guard travelled inside the handle since writeable_change. Without it the record cannot be
  // locked for writing, so the method stops instead of writing unguarded.
  if (!guard) {
    return std::unexpected(LlError(DataError::internal("guard missing during snapshot")));
  }
  {
    orvix_data::CheckoutWriteGuard write = std::move(*guard).upgrade();
    write->commit_oid = *reply->commit_oid;
    // As in describe_change, evolog_id only grows, while commit_oid is simply replaced.
    write->evolog_id = std::max(write->evolog_id, reply->evolog_id);
    handle.put_guard(std::move(write).downgrade_to_upgradable());
  }
  // Raised last, once the record already holds the commit that these operation ids stand for.
  client->raise_last_seen_op_id(reply->compacted_through_op_id);
  client->raise_snapshot_op_id(reply->compacted_through_op_id);
  return {};
}

// Repeats flush and snapshot until, under a publication guard, nothing is left staged or published
// without a snapshot. It returns that guard, and the caller must hold it through the switch: once
// it is dropped, new writes are admitted and could land on the wrong side of the reset.
std::expected<PublicationGuard, LlError> VcsOps::flush_snapshot_and_hold(std::string_view org, std::string_view repo) {
  const std::shared_ptr<PublicationGate> gate = parts_.gates.gate(org, repo);
  const vcs_proto::RepoId number(parts_.gates.number(org, repo));
  // Looks at both places where a write can wait: the gate's count for content published since the
  // last snapshot, and the dirty keys of the write log for content not flushed yet. Without a log
  // only the first applies.
  auto staged_or_published = [&] {
    if (gate->acknowledged_count() != 0) {
      return true;
    }
    auto wal = core_.staging_ops().file_wal();
    if (!wal) {
      return false;
    }
    for (const FileWalKey& key : (*wal)->dirty_keys()) {
      // The number is compared first because it needs no lookup. A key that carries another number
      // still counts when its address resolves to this org and repo, and a key that cannot be
      // resolved is passed over.
      if (key.repo_id == number) {
        return true;
      }
      if (auto names = core_.inode_ops().resolve_org_repo(key.addr); names && names->first == org && names->second == repo) {
        return true;
      }
    }
    return false;
  };
  for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
    if (auto published = flush_and_snapshot(org, repo); !published) {
      return std::unexpected(std::move(published.error()));
    }
    // Under the guard no write is admitted; one that committed before it is seen here.
    PublicationGuard guard = parts_.gates.gate(org, repo)->begin_publication();
    // A write that slipped in after the flush sends the loop round again. The guard ends with the
    // iteration, before the next flush and snapshot, which begin a publication of their own.
    if (!staged_or_published()) {
      return guard;
    }
  }
  // Reached after eight attempts that each found new writes. No guard is held at this point and no
  // switch has begun, so the caller can repeat the whole operation.
  return std::unexpected(LlError(
      data_sdk(orvix_dev::client::status_error(grpc::StatusCode::ABORTED,
                                               "local writes kept arriving while the working copy was being switched; retry"),
               "flush_repo_wal", std::string(org) + "/" + std::string(repo))));
}

// ---- Checkout switch ----

std::expected<void, LlError> VcsOps::finish_checkout_switch(std::string_view org, std::string_view repo,
                                                            CheckoutTransition record) {
  // The record (and the checkout's write lock it may hold) goes when this returns.
  if (auto reset = reset_repo_state(org, repo, record.root_tree_oid); !reset) {
    return reset;
  }
  // Watchers start only after the local state has been reset to the new root tree; when the reset
  // fails, they are not started for the new checkout.
  return core_.realtime_ops().start_realtime_watchers(org, repo, record.checkout, record.state);
}

// Makes a change from `rev` and switches the working copy to it. The order is fixed: transition
// lock, then publish and hold, then create, then reset. Both guards are locals of the lambda and
// so last until the switch has finished or failed.
std::expected<vcs_proto::ChangeId, LlError> VcsOps::new_change_from_rev(std::string_view org, std::string_view repo,
                                                                        const Revision& rev,
                                                                        const std::optional<std::string>& message) {
  return logged([&]() -> std::expected<vcs_proto::ChangeId, LlError> {
    auto transition = open_for_transition(org, repo);
    if (!transition) {
      return std::unexpected(std::move(transition.error()));
    }
    auto publication = flush_snapshot_and_hold(org, repo);
    if (!publication) {
      return std::unexpected(std::move(publication.error()));
    }
    // Unlike edit_change, the creation result is not used as a source of the repository state, so
    // it is fetched here, before anything is created. A failure at this point leaves no new change
    // behind.
    auto state = parts_.data->repo_state(org, repo);
    if (!state) {
      return std::unexpected(LlError(std::move(state.error())));
    }
    auto created = parts_.data->new_change_from_rev(*transition, org, repo, rev, message, std::nullopt);
    if (!created) {
      return std::unexpected(LlError(std::move(created.error())));
    }
    const vcs_proto::ChangeId id = created->checkout.change_id;
    // The checkout's guard moves into the record, and finish_checkout_switch takes the record by
    // value. The lock is therefore held during the reset and the watcher start, and is gone before
    // the id is returned.
    CheckoutTransition record{*state, std::move(created->guard), id, created->checkout, created->root_tree_oid};
    if (auto finished = finish_checkout_switch(org, repo, std::move(record)); !finished) {
      return std::unexpected(std::move(finished.error()));
    }
    return id;
  }());
}

std::expected<vcs_proto::ChangeId, LlError> VcsOps::edit_change(std::string_view org, std::string_view repo,
                                                                const Revision& rev) {
  auto span = ORVIX_SPAN(Level::Info, kVcsTarget, "OrvixLL::edit_change", {"org", std::string(org)}, {"repo", std::string(repo)},
                         {"rev", rev.debug()});
  auto entered = span.enter();
  return logged([&]() -> std::expected<vcs_proto::ChangeId, LlError> {
    auto transition = open_for_transition(org, repo);
    if (!transition) {
      return std::unexpected(std::move(transition.error()));
    }
    // Read before the publish step, because it stands for what the view shows now. Read later, it
    // could already contain the commit made by the snapshot, and the comparison below would lose
    // its meaning.
    auto before = parts_.data->refresh_change(org, repo);
    if (!before) {
      return std::unexpected(LlError(std::move(before.error())));
    }
    // Staged content is published before the snapshot, so the reset drops none of it.
    auto publication = flush_snapshot_and_hold(org, repo);
    if (!publication) {
      return std::unexpected(std::move(publication.error()));
    }
    auto switched = parts_.data->edit_change(*transition, org, repo, rev);
    if (!switched) {
      return std::unexpected(LlError(std::move(switched.error())));
    }
    const vcs_proto::ChangeId id = switched->change_id;
    // Both ids must match. Editing the change that is already checked out skips the reset if its
    // commit is still the one seen before; if the snapshot moved it from commit A to commit B, the
    // change is equal but the commit is not, and the full switch runs.
    if (switched->checkout.change_id == before->change_id && switched->checkout.commit_oid == before->commit_oid) {
      return id;  // the view already shows this checkout
    }
    CheckoutTransition record{switched->state, std::move(switched->guard), id, switched->checkout, switched->root_tree_oid};
    if (auto finished = finish_checkout_switch(org, repo, std::move(record)); !finished) {
      return std::unexpected(std::move(finished.error()));
    }
    return id;
  }());
}

// ---- Checkpoint ----

std::expected<std::vector<BookmarkAt>, LlError> VcsOps::bookmarks_at_change(std::string_view org, std::string_view repo,
                                                                            const vcs_proto::ChangeId& change) {
  auto state = parts_.data->repo_state(org, repo);
  if (!state) {
    return std::unexpected(LlError(std::move(state.error())));
  }
  // collect() gathers the pages into one list, so the loop below sees all the refs under the
  // prefix.
  auto refs = vcs::new_paged_request(*(*state)->client, std::string(kHeads)).collect();
  if (!refs) {
    return std::unexpected(LlError(data_sdk(std::move(refs.error()), "list_refs",
                                            std::string(kHeads) + " in " + std::string(org) + "/" + std::string(repo))));
  }
  std::vector<BookmarkAt> out;
  for (const auto& ref : *refs) {
    // Refs that carry no change id are skipped, as they cannot be tied to the change. The missing
    // target below is an error instead, because it concerns a ref that does belong to the change.
    if (!ref.change_id || *ref.change_id != change) {
      continue;
    }
    std::string name = ref.ref_name.starts_with(kHeads) ? ref.ref_name.substr(kHeads.size()) : ref.ref_name;
    if (!ref.target_oid) {
      return std::unexpected(LlError::internal_owned("bookmark '" + name + "' has no target"));
    }
    out.push_back(BookmarkAt{std::move(name), vcs_proto::CommitOid(*ref.target_oid)});
  }
  return out;
}

// Moves exactly the observed bookmarks to `next_commit`, or none. It lists the refs afresh,
// selects by exact name and by the tips passed in, and compares the counts before it sends the one
// batch request.
std::expected<void, LlError> VcsOps::move_observed_bookmarks(std::string_view org, std::string_view repo,
                                                             const std::vector<BookmarkAt>& observed,
                                                             const std::vector<vcs_proto::CommitOid>& tips,
                                                             const vcs_proto::CommitOid& next_commit) {
  auto writeable = parts_.data->writeable(org, repo);
  if (!writeable) {
    return std::unexpected(LlError(std::move(writeable.error())));
  }
  const auto& client = writeable->client();
  auto refs = vcs::new_paged_request(*client, std::string(kHeads)).collect();
  if (!refs) {
    return std::unexpected(LlError(data_sdk(std::move(refs.error()), "list_refs", std::string(kHeads))));
  }
  std::vector<std::unique_ptr<re2::RE2>> patterns;
  for (const auto& bookmark : observed) {
    patterns.push_back(exact_pattern(bookmark.name));
  }
  auto selection = orvix_data::WriteHandle::select_bookmarks(*refs, patterns, tips, next_commit);
  if (!selection) {
    return std::unexpected(LlError(std::move(selection.error())));
  }
  // Both counts have to equal the number observed. With two observed bookmarks and a selection
  // that reports one to move, the method returns CheckpointConflict ("expected to move 2 ...,
  // moved 1") and sends nothing.
  if (selection->to_move != observed.size() || selection->names.size() != observed.size()) {
    return std::unexpected(LlError(LlError::CheckpointConflict{"expected to move " + std::to_string(observed.size()) +
                                                               " bookmark(s) still at their observed tips, moved " +
                                                               std::to_string(selection->to_move)}));
  }
  if (auto moved = vcs::batch_move_bookmarks(*client, selection->names, next_commit, false); !moved) {
    return std::unexpected(
        LlError(data_sdk(std::move(moved.error()), "batch_move_bookmarks", std::to_string(selection->to_move) + " bookmarks")));
  }
  return {};
}

// Saves the current change and continues on a new one made from it. With "main" on change A,
// success returns the pair A and B, with "main" and the working copy both on B. Failures before
// the bookmark move return their own error; later ones return CheckpointCheckoutFailed, since the
// bookmarks have already moved.
std::expected<std::pair<vcs_proto::ChangeId, vcs_proto::ChangeId>, LlError> VcsOps::checkpoint(
    std::string_view org, std::string_view repo, const std::optional<std::string>& message) {
  using Result = std::expected<std::pair<vcs_proto::ChangeId, vcs_proto::ChangeId>, LlError>;
  return logged([&]() -> Result {
    auto transition = open_for_transition(org, repo);
    if (!transition) {
      return std::unexpected(std::move(transition.error()));
    }
    auto checkout = parts_.data->refresh_change(org, repo);
    if (!checkout) {
      return std::unexpected(LlError(std::move(checkout.error())));
    }
    auto to_save = change_to_save(org, repo, checkout->change_id);
    if (!to_save) {
      return std::unexpected(std::move(to_save.error()));
    }
    const vcs_proto::ChangeId saved = *to_save;
    // Looks at `saved`, not at the change first read from the checkout: for a working copy at the
    // root, the two differ. This list fixes which bookmarks take part in the rest of the
    // operation.
    auto observed = bookmarks_at_change(org, repo, saved);
    if (!observed) {
      return std::unexpected(std::move(observed.error()));
    }
    if (observed->empty()) {
      return std::unexpected(LlError(LlError::NotOnBookmark{}));
    }
    // Published, snapshotted, and held: no local write lands between here and the switch.
    auto publication = flush_snapshot_and_hold(org, repo);
    if (!publication) {
      return std::unexpected(std::move(publication.error()));
    }
    // Done after the hold, so the description applies to the snapshotted commit, and before the
    // second bookmark lookup, so that lookup already sees the commit the description may have
    // produced. Without a message the existing description is left alone.
    if (message) {
      if (auto described = describe_change(core_, org, repo, saved, message); !described) {
        return std::unexpected(std::move(described.error()));
      }
    }
    // The observed bookmarks must still be on the saved change.
    auto again = bookmarks_at_change(org, repo, saved);
    if (!again) {
      return std::unexpected(std::move(again.error()));
    }
    // A bookmark that left the change since the first look ends the checkpoint here, before the
    // next change is created.
    auto tips = observed_tips(*observed, *again);
    if (!tips) {
      return std::unexpected(std::move(tips.error()));
    }
    // The next change, not checked out yet.
    auto created =
        parts_.data->create_change_from_rev(*transition, org, repo, Revision(Revision::Change{saved}), std::nullopt, false);
    if (!created) {
      return std::unexpected(LlError(std::move(created.error())));
    }
    // The result is a variant. With checkout switched off, only the CreatedChange alternative is
    // expected, and anything else is reported as an internal error.
    const auto* made = std::get_if<orvix_data::CreatedChange>(&*created);
    if (made == nullptr) {
      return std::unexpected(LlError::internal("new_change(do_checkout=false) must return Created"));
    }
    const vcs_proto::ChangeId next = made->change.change_id;
    const vcs_proto::CommitOid next_commit = made->change.commit_oid;

    // The selection is compared with what was observed before anything moves.
    if (auto moved = move_observed_bookmarks(org, repo, *observed, *tips, next_commit); !moved) {
      return std::unexpected(std::move(moved.error()));
    }

    // From here on the bookmarks are on the new change: a failure names the way back.
    auto checkout_failed = [&](std::string detail) {
      // front() needs at least one bookmark, which the NotOnBookmark check above guarantees. The
      // error carries the list of names, the first name, the new change and the cause.
      return LlError(LlError::CheckpointCheckoutFailed{joined(*observed), observed->front().name, next, std::move(detail)});
    };
    // The working copy moves last. If creating the change or moving the bookmarks fails, it stays
    // on the saved change.
    auto switched = parts_.data->edit_change(*transition, org, repo, Revision(Revision::Change{next}));
    if (!switched) {
      return std::unexpected(checkout_failed(switched.error().display()));
    }
    CheckoutTransition record{switched->state, std::move(switched->guard), switched->change_id, switched->checkout,
                              switched->root_tree_oid};
    if (auto finished = finish_checkout_switch(org, repo, std::move(record)); !finished) {
      return std::unexpected(checkout_failed(finished.error().display()));
    }
    return std::pair{saved, next};
  }());
}

// ---- Current change and listing ----

std::expected<std::pair<vcs_proto::ChangeId, vcs_proto::CommitOid>, LlError> VcsOps::current_change(std::string_view org,
                                                                                                    std::string_view repo) {
  auto span =
      ORVIX_SPAN(Level::Info, kVcsTarget, "OrvixLL::current_change", {"org", std::string(org)}, {"repo", std::string(repo)});
  auto entered = span.enter();
  if (auto opened = core_.realtime_ops().ensure_repo_opened(org, repo); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  auto checkout = parts_.data->refresh_change(org, repo);
  if (!checkout) {
    return std::unexpected(LlError(std::move(checkout.error())));
  }
  // Both ids come from the same refreshed checkout, so they belong together; calling current_rev
  // and current_commit_oid separately reads the record twice and gives no such pairing.
  return std::pair{checkout->change_id, checkout->commit_oid};
}

std::expected<Revision, LlError> VcsOps::current_rev(std::string_view org, std::string_view repo) {
  auto span = ORVIX_SPAN(Level::Info, kVcsTarget, "OrvixLL::current_rev", {"org", std::string(org)}, {"repo", std::string(repo)});
  auto entered = span.enter();
  if (auto opened = core_.realtime_ops().ensure_repo_opened(org, repo); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  auto state = parts_.data->repo_state(org, repo);
  if (!state) {
    return std::unexpected(LlError(std::move(state.error())));
  }
  // The id is copied out of the record, so nothing below depends on the read access. No refresh is
  // done here, unlike in current_change: this is the locally recorded checkout.
  const vcs_proto::ChangeId id = (*state)->checkout->read()->change_id;
  // The root change has no id worth resolving, so it gets its own kind of revision instead of
  // being passed on as an ordinary change.
  if (id == vcs_proto::ChangeId{}) {
    return Revision(Revision::EmptyRoot{});
  }
  return Revision(Revision::Change{id});
}

std::expected<vcs_proto::CommitOid, LlError> VcsOps::current_commit_oid(std::string_view org, std::string_view repo) {
  auto span =
      ORVIX_SPAN(Level::Info, kVcsTarget, "OrvixLL::current_commit_oid", {"org", std::string(org)}, {"repo", std::string(repo)});
  auto entered = span.enter();
  if (auto opened = core_.realtime_ops().ensure_repo_opened(org, repo); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  auto state = parts_.data->repo_state(org, repo);
  if (!state) {
    return std::unexpected(LlError(std::move(state.error())));
  }
  // Returned by value, so the commit stays valid when another thread later updates the record.
  return (*state)->checkout->read()->commit_oid;
}

std::expected<std::vector<ChangeListEntry>, LlError> VcsOps::list_changes(std::string_view org, std::string_view repo,
                                                                          std::uint64_t limit) {
  auto span = ORVIX_SPAN(Level::Info, kVcsTarget, "OrvixLL::list_changes", {"org", std::string(org)}, {"repo", std::string(repo)},
                         {"limit", limit});
  auto entered = span.enter();
  if (auto opened = core_.realtime_ops().ensure_repo_opened(org, repo); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  // Listing starts from the commit in the local record. Nothing is flushed or snapshotted first,
  // so writes still waiting locally are not reflected in the result.
  auto from = current_commit_oid(org, repo);
  if (!from) {
    return std::unexpected(std::move(from.error()));
  }
  // A limit of 0 means no limit and becomes the largest 64-bit value. The next line caps it to
  // what size_t can hold: where size_t has 32 bits, 5000000000 becomes 4294967295 instead of
  // wrapping to a small number.
  const std::uint64_t effective = limit == 0 ? std::numeric_limits<std::uint64_t>::max() : limit;
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(effective, std::numeric_limits<std::size_t>::max()));
  auto listed = parts_.data->list_changes(org, repo, *from, take);
  if (!listed) {
    return std::unexpected(LlError(std::move(listed.error())));
  }
  std::vector<ChangeListEntry> out;
  out.reserve(listed->size());
  // The listing is owned here, so its pairs are moved into the entries and keep their order.
  for (auto& [change, commit] : *listed) {
    out.push_back(ChangeListEntry{std::move(change), std::move(commit)});
  }
  return out;
}

// ---- Bookmarks ----

std::expected<std::vector<std::string>, LlError> VcsOps::list_bookmarks(std::string_view org, std::string_view repo) {
  auto span =
      ORVIX_SPAN(Level::Info, kVcsTarget, "OrvixLL::list_bookmarks", {"org", std::string(org)}, {"repo", std::string(repo)});
  auto entered = span.enter();
  if (auto opened = core_.realtime_ops().ensure_repo_opened(org, repo); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  auto names = parts_.data->list_bookmarks(org, repo);
  if (!names) {
    return std::unexpected(LlError(std::move(names.error())));
  }
  return std::move(*names);
}

std::expected<void, LlError> VcsOps::create_bookmark(std::string_view org, std::string_view repo, std::string_view bookmark,
                                                     const Revision& rev) {
  auto span = ORVIX_SPAN(Level::Info, kVcsTarget, "OrvixLL::create_bookmark", {"org", std::string(org)},
                         {"repo", std::string(repo)}, {"bookmark", std::string(bookmark)}, {"rev", rev.debug()});
  auto entered = span.enter();
  if (auto opened = core_.realtime_ops().ensure_repo_opened(org, repo); !opened) {
    return opened;
  }
  // Publishing can give the current change a new commit, so it has to come before the target is
  // resolved. If it fails, no bookmark is created.
  if (auto published = flush_and_snapshot(org, repo); !published) {
    return published;
  }
  auto handle = parts_.data->writeable(org, repo);
  if (!handle) {
    return std::unexpected(LlError(std::move(handle.error())));
  }
  // Resolved only now, so a change names the commit that holds what was just published.
  auto target = vcs::resolve_rev(*handle->client(), rev);
  if (!target) {
    return std::unexpected(LlError(data_sdk(std::move(target.error()), "resolve_rev", rev.debug())));
  }
  // The bookmark is created at a commit, not at the revision itself: `rev` is resolved once, and
  // the commit found then is what gets sent.
  auto made = vcs::create_bookmark(*handle->client(), bookmark, target->commit_oid);
  if (!made) {
    return std::unexpected(LlError(data_sdk(std::move(made.error()), "create_bookmark", std::string(bookmark))));
  }
  return {};
}

std::expected<void, LlError> VcsOps::move_bookmark(std::string_view org, std::string_view repo, std::string_view bookmark,
                                                   const Revision& rev, bool allow_backwards) {
  auto span = ORVIX_SPAN(Level::Info, kVcsTarget, "OrvixLL::move_bookmark", {"allow_backwards", allow_backwards},
                         {"org", std::string(org)}, {"repo", std::string(repo)}, {"bookmark", std::string(bookmark)},
                         {"rev", rev.debug()});
  auto entered = span.enter();
  if (auto opened = core_.realtime_ops().ensure_repo_opened(org, repo); !opened) {
    return opened;
  }
  // As in create_bookmark, local content is published first, so that a revision naming the current
  // change can lead to the commit that includes it. A failure leaves the bookmark where it was.
  if (auto published = flush_and_snapshot(org, repo); !published) {
    return published;
  }
  auto handle = parts_.data->writeable(org, repo);
  if (!handle) {
    return std::unexpected(LlError(std::move(handle.error())));
  }
  // `rev` is passed on unresolved, and `allow_backwards` goes through as the caller gave it, so
  // this method makes no check of its own on the direction of the move.
  auto moved = handle->move_bookmarks({std::string(bookmark)}, {}, rev, allow_backwards);
  if (!moved) {
    return std::unexpected(LlError(std::move(moved.error())));
  }
  return {};
}

}  // namespace orvixfs_core::orvix_ll
