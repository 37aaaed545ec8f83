#pragma once
// The apply-operations call: one batch of operations on a change, as one ApplyOps client stream
// cut to the service's limits.
//
//   1. the limits: GetApplyOpsPolicy once per VcsClient, kept in the client (a failed ask leaves
//      the cache empty, so the next call asks again);
//   2. the cut: the per-message fields (5 to 8) are reserved first, then the batch is split into
//      messages within the limits, or refused with `PayloadTooLarge` before anything is sent;
//   3. the stream: every attempt resends the whole list with the same idempotency key; retried
//      on DeadlineExceeded, Internal and Unavailable (a stale write, Aborted, is returned at once);
//   4. the watermarks: `last_seen_op_id` is raised to the reply's `last_op_id`, and so is
//      `last_applied_op_id` when the reply applied operations; neither is ever lowered.
//
// Many calls may run at once on one client: the policy cache is only copied in or out under its
// lock, and the watermarks are atomic maxima.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvix-dev/client/errors/vcs_error.h"
#include "platform/tasks/this_task.h"
#include "vcs-proto/requests/requests.h"
#include "vcs-proto/replies/responses.h"
#include "platform/sync/service_call_free.h"

namespace orvix_dev::client::vcs {

// Bytes reserved in every message for fields 5 to 8: the key (when not empty), field 6 (always
// counted, two bytes), the base commit (24 bytes, when given) and field 8 (when not 0).
[[nodiscard]] std::uint64_t apply_ops_metadata_size(std::size_t idempotency_key_len, bool has_base_commit,
                                                    std::uint64_t base_op_id);

// Sends `ops` to `change_id`. Field 3 carries the client's `last_seen_op_id` (the position the
// service refuses a stale write against); with a base commit field 8 carries the client's
// `last_applied_op_id` as read when the call starts, without one it is 0. Errors: `Grpc` with
// the final status of GetApplyOpsPolicy or ApplyOps; `PayloadTooLarge` "ApplyOps metadata
// exceeds the message size limit" or one of the limit texts of the split; Internal "server
// returned another change than the one asked for (unexpected server state)" (watermarks kept).
// `retry` replaces the client's RetryConfig for the ApplyOps call.
[[nodiscard]] std::expected<vcs_proto::ApplyOpsResponse, VcsError> apply_ops(
    VcsClient& client, std::vector<vcs_proto::ApplyOp> ops, const vcs_proto::ChangeId& change_id, std::string idempotency_key,
    bool guarded_write, const std::optional<vcs_proto::CommitOid>& base_commit,
    const std::stop_token& stop = orvix::platform::this_task::stop_token(), std::optional<RetryConfig> retry = std::nullopt)
    ORVIX_EXCLUDES(orvix::platform::service_call_free);

inline constexpr std::string_view kMetadataTooLarge = "ApplyOps metadata exceeds the message size limit";

}  // namespace orvix_dev::client::vcs
