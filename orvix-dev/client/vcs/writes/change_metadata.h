#pragma once
// Change metadata and snapshot calls on a change of the client's repository.
//   update_change_metadata  UpdateChangeMetadata, retried on DeadlineExceeded, Aborted, Internal
//                           and Unavailable
//   snapshot                SnapshotChange, retried on DeadlineExceeded, Internal and Unavailable;
//                           every attempt sends the client's `last_seen_op_id` as read then
// Neither changes the client; the callers raise its counters from the reply.

#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvix-dev/client/errors/vcs_error.h"
#include "platform/tasks/this_task.h"
#include "vcs-proto/replies/responses.h"
#include "platform/sync/service_call_free.h"

namespace orvix_dev::client::vcs {

// Sets the change's description (`message` is sent exactly when given, also when empty). The
// reply as decoded; Internal "server returned another change than the one asked for (unexpected
// server state)" when it names another change.
[[nodiscard]] std::expected<vcs_proto::UpdateChangeMetadataResponse, VcsError> update_change_metadata(
    const VcsClient& client, const vcs_proto::ChangeId& change_id, const std::optional<std::string>& message,
    const std::stop_token& stop = orvix::platform::this_task::stop_token()) ORVIX_EXCLUDES(orvix::platform::service_call_free);

// Records the change's pending work as a new commit. The reply as decoded; the same Internal
// error when it names another change.
[[nodiscard]] std::expected<vcs_proto::SnapshotChangeResponse, VcsError> snapshot(
    const VcsClient& client, const vcs_proto::ChangeId& change_id, const std::optional<std::string>& message,
    const std::stop_token& stop = orvix::platform::this_task::stop_token()) ORVIX_EXCLUDES(orvix::platform::service_call_free);

}  // namespace orvix_dev::client::vcs
