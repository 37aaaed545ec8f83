#pragma once
// The path resolution call: what one repository path names at one revision (ResolvePath),
// retried on DeadlineExceeded, Internal and Unavailable.

#include <expected>
#include <stop_token>
#include <string_view>

#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvix-dev/client/errors/vcs_error.h"
#include "platform/tasks/this_task.h"
#include "vcs-proto/replies/responses.h"
#include "platform/sync/service_call_free.h"

namespace orvix_dev::client::vcs {

// The reply exactly as decoded (an entry or tree OID may be absent); the path is sent byte for
// byte. Only the frame's failures.
[[nodiscard]] std::expected<vcs_proto::ResolvePathResponse, VcsError> resolve_path(
    const VcsClient& client, const vcs_proto::ViewSpec& view, std::string_view path,
    const std::stop_token& stop = orvix::platform::this_task::stop_token()) ORVIX_EXCLUDES(orvix::platform::service_call_free);

}  // namespace orvix_dev::client::vcs
