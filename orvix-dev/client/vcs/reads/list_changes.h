#pragma once
// The change listing: ListChanges page by page as one lazy stream of Change items (the page loop
// of grpc_pagination.h, which also ends the stream on a page token handed out twice). Every page
// is one unary call with its own retry budget, retried on DeadlineExceeded, Internal and
// Unavailable, inside a per-attempt span `list_changes`.

#include <stop_token>

#include "orvix-dev/client/transport/call/grpc_pagination.h"
#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "platform/tasks/this_task.h"
#include "vcs-proto/replies/responses.h"

namespace orvix_dev::client::vcs {

using ChangePager = PageStream<vcs_proto::Change>;

// The changes the service lists from `from` (the commit and its first-parent ancestors). Holds
// copies of the client's stub, repository ID and retry settings; nothing is sent until the first
// `next`. No page size is asked for.
[[nodiscard]] ChangePager list_changes(const VcsClient& client, const vcs_proto::CommitOid& from,
                                       std::stop_token stop = orvix::platform::this_task::stop_token());

}  // namespace orvix_dev::client::vcs
