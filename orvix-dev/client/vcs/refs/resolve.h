#pragma once
// Revision and reference resolution. A revision target `Rev` (bookmark, change or the empty
// root) becomes a `ResolvedRev` with at most one service call (ResolveRef for a bookmark,
// GetChange for a change, none for the empty root). Every failure is a `VcsError` `Grpc`.

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "orvix-dev/client/transport/retry/retry_config.h"
#include "orvix-dev/client/errors/revision_selector.h"
#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvix-dev/client/errors/vcs_error.h"
#include "platform/tasks/this_task.h"
#include "vcs-proto/replies/responses.h"
#include "platform/sync/service_call_free.h"

namespace orvix_dev::client::vcs {

using Rev = RevisionSelector;

struct ResolvedRev {
  vcs_proto::ChangeId change_id;
  vcs_proto::CommitOid commit_oid;
  friend bool operator==(const ResolvedRev&, const ResolvedRev&) = default;
};

// The commit of the empty root: 20 zero bytes.
inline constexpr vcs_proto::CommitOid ZERO_COMMIT_OID{};

// Bookmark N: ResolveRef of "refs/heads/" + N, then, in this order: no change ID -> Internal
// "bookmark 'N' has no active change (unexpected server state)"; kind not 1 ->
// FailedPrecondition "ref does not point to a commit"; no target -> Internal "commit ref has no
// target OID (unexpected server state)". Change C: GetChange, then the OID of its current commit,
// else its current commit OID, else Internal "change has no current commit (unexpected server
// state)". EmptyRoot: zero change ID and ZERO_COMMIT_OID, no call. A bookmark name that is no
// valid ref name is InvalidArgument and nothing is sent.
[[nodiscard]] std::expected<ResolvedRev, VcsError> resolve_rev(
    const VcsClient& client, const Rev& rev, const std::stop_token& stop = orvix::platform::this_task::stop_token())
    ORVIX_EXCLUDES(orvix::platform::service_call_free);

// The RefInfo of one ref by its full name, as it came. Internal "server returned empty ref" when
// the reply has none. A name that is no valid ref name is InvalidArgument and nothing is sent.
[[nodiscard]] std::expected<vcs_proto::RefInfo, VcsError> resolve_ref(
    const VcsClient& client, std::string_view ref_name, const std::stop_token& stop = orvix::platform::this_task::stop_token())
    ORVIX_EXCLUDES(orvix::platform::service_call_free);

// The ResolveRef call itself, under the retry settings given; no span, no failure event.
[[nodiscard]] std::expected<vcs_proto::RefInfo, VcsError> resolve_ref_with_retry(
    const VcsClient& client, std::string_view ref_name, const RetryConfig& retry_config,
    const std::stop_token& stop = orvix::platform::this_task::stop_token()) ORVIX_EXCLUDES(orvix::platform::service_call_free);

// The commit a change currently points at: the OID of `current_commit` when there is one, else
// `current_commit_oid`, else Internal "change has no current commit (unexpected server state)".
[[nodiscard]] std::expected<vcs_proto::CommitOid, VcsError> current_commit_of(const vcs_proto::Change& change);

// InvalidArgument "invalid bookmark name <quoted>: <reason>" (or "invalid ref name ...") when the
// name is unusable, else nothing.
[[nodiscard]] std::expected<void, VcsError> check_bookmark_name(std::string_view name);
[[nodiscard]] std::expected<void, VcsError> check_full_ref_name(std::string_view ref_name);

inline constexpr std::string_view kEmptyRef = "server returned empty ref";
inline constexpr std::string_view kNotACommitRef = "ref does not point to a commit";
inline constexpr std::string_view kNoTargetOid = "commit ref has no target OID (unexpected server state)";
inline constexpr std::string_view kNoCurrentCommit = "change has no current commit (unexpected server state)";

}  // namespace orvix_dev::client::vcs
