#pragma once
// Change creation and bookmark creation: CreateChange on exactly one parent commit, named as a
// commit, a change, a ref or a revision; CreateBookmark at a commit, accepting an existing
// bookmark that already points there. Every failure is a `VcsError` `Grpc`.

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "orvix-dev/client/vcs/refs/resolve.h"
#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvix-dev/client/errors/vcs_error.h"
#include "platform/tasks/this_task.h"
#include "vcs-proto/replies/responses.h"
#include "platform/sync/service_call_free.h"

namespace orvix_dev::client::vcs {

// CreateChange with the single parent `parent`; `message` is sent exactly when given (also when
// empty). Internal "server returned empty change" when the reply has no change.
[[nodiscard]] std::expected<vcs_proto::Change, VcsError> create_from_commit(
    const VcsClient& client, const vcs_proto::CommitOid& parent, const std::optional<std::string>& message,
    const std::stop_token& stop = orvix::platform::this_task::stop_token()) ORVIX_EXCLUDES(orvix::platform::service_call_free);

// GetChange, then a change on its current commit (errors as `current_commit_of`).
[[nodiscard]] std::expected<vcs_proto::Change, VcsError> create_from_change(
    const VcsClient& client, const vcs_proto::ChangeId& change_id, const std::optional<std::string>& message,
    const std::stop_token& stop = orvix::platform::this_task::stop_token()) ORVIX_EXCLUDES(orvix::platform::service_call_free);

// ResolveRef of a full ref name, then a change on its commit: FailedPrecondition "ref does not
// point to a commit" for a kind other than 1, Internal "commit ref has no target OID
// (unexpected server state)" without a target. The ref's change ID is not looked at.
[[nodiscard]] std::expected<vcs_proto::Change, VcsError> create_from_ref(
    const VcsClient& client, std::string_view base_ref_name, const std::optional<std::string>& message,
    const std::stop_token& stop = orvix::platform::this_task::stop_token()) ORVIX_EXCLUDES(orvix::platform::service_call_free);

// Bookmark: `create_from_ref` of "refs/heads/" + name; Change: `create_from_change`; EmptyRoot:
// `create_from_commit` of ZERO_COMMIT_OID. An unusable bookmark name is InvalidArgument.
[[nodiscard]] std::expected<vcs_proto::Change, VcsError> create_from_rev(
    const VcsClient& client, const Rev& rev, const std::optional<std::string>& message,
    const std::stop_token& stop = orvix::platform::this_task::stop_token()) ORVIX_EXCLUDES(orvix::platform::service_call_free);

// CreateBookmark of the bare name at `target`. The reply's bookmark, or none when it has none.
// AlreadyExists is accepted when ResolveRef (under what is left of the call's retry budget)
// shows the bookmark as a commit ref at `target`: then the result is {name, target, the ref's
// update_seq and updated_at}; otherwise the AlreadyExists status is returned unchanged. An
// unusable name is InvalidArgument and nothing is sent; a reply naming another commit is
// Internal "server returned a bookmark at another commit than the one asked for (unexpected
// server state)".
[[nodiscard]] std::expected<std::optional<vcs_proto::BookmarkInfo>, VcsError> create_bookmark(
    const VcsClient& client, std::string_view name, const vcs_proto::CommitOid& target,
    const std::stop_token& stop = orvix::platform::this_task::stop_token()) ORVIX_EXCLUDES(orvix::platform::service_call_free);

inline constexpr std::string_view kOtherBookmarkCommit =
    "server returned a bookmark at another commit than the one asked for (unexpected server state)";

}  // namespace orvix_dev::client::vcs
