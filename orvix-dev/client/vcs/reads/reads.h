#pragma once
// Batch stat, change and commit reads: three unary calls (BatchStat, GetChange, GetCommit)
// retried on DeadlineExceeded, Internal and Unavailable. Every failure is a `VcsError` `Grpc`.

#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvix-dev/client/errors/vcs_error.h"
#include "platform/tasks/this_task.h"
#include "vcs-proto/replies/responses.h"
#include "platform/sync/service_call_free.h"

namespace orvix_dev::client::vcs {

// Many paths at one revision in one request; the results as received (no reordering, no check
// against the paths asked for). A missing path is a `NotFound` result, not an error.
[[nodiscard]] std::expected<std::vector<vcs_proto::BatchStatResult>, VcsError> batch_stat(
    const VcsClient& client, const vcs_proto::ViewSpec& view, const std::vector<std::string>& paths,
    const std::stop_token& stop = orvix::platform::this_task::stop_token()) ORVIX_EXCLUDES(orvix::platform::service_call_free);

struct ChangeWithConflicts {
  vcs_proto::Change change;
  std::vector<vcs_proto::ConflictInfo> conflicts;
};

// One change with its conflicts. Errors of its own (not retried): Internal "server returned
// empty change"; Internal "server returned another change than the one asked for (unexpected
// server state)" when the reply's change carries another ID.
[[nodiscard]] std::expected<ChangeWithConflicts, VcsError> get_change(
    const VcsClient& client, const vcs_proto::ChangeId& change_id,
    const std::stop_token& stop = orvix::platform::this_task::stop_token()) ORVIX_EXCLUDES(orvix::platform::service_call_free);

// One commit. Errors of its own: Internal "server returned empty commit"; Internal "server
// returned another commit than the one asked for (unexpected server state)".
[[nodiscard]] std::expected<vcs_proto::Commit, VcsError> get_commit(
    const VcsClient& client, const vcs_proto::CommitOid& commit_oid,
    const std::stop_token& stop = orvix::platform::this_task::stop_token()) ORVIX_EXCLUDES(orvix::platform::service_call_free);

inline constexpr std::string_view kEmptyChange = "server returned empty change";
inline constexpr std::string_view kEmptyCommit = "server returned empty commit";
inline constexpr std::string_view kOtherChange =
    "server returned another change than the one asked for (unexpected server state)";
inline constexpr std::string_view kOtherCommit =
    "server returned another commit than the one asked for (unexpected server state)";

}  // namespace orvix_dev::client::vcs
