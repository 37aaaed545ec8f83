#pragma once
// The reference listing: ListRefs page by page as one lazy stream of RefInfo items (the page loop
// of grpc_pagination.h). Every page is one unary call with its own retry budget, retried on
// DeadlineExceeded, Internal and Unavailable, inside a per-attempt span `list_refs`.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "orvix-dev/client/transport/call/grpc_pagination.h"
#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvix-dev/client/errors/vcs_error.h"
#include "platform/tasks/this_task.h"
#include "vcs-proto/replies/responses.h"

namespace orvix_dev::client::vcs {

using RefPager = PageStream<vcs_proto::RefInfo>;

// A pager over the refs whose names start with `prefix`; nothing is sent until the first `next`.
// It holds copies of the client's stub, repository ID and retry settings, so it may outlive the
// client. Without a page size 0 is sent (the service's default applies).
[[nodiscard]] RefPager new_paged_request(const VcsClient& client, std::string prefix,
                                         std::optional<std::uint32_t> page_size = std::nullopt,
                                         std::stop_token stop = orvix::platform::this_task::stop_token());

}  // namespace orvix_dev::client::vcs
