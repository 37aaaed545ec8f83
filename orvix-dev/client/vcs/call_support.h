#pragma once
// Shared pieces of the service calls of orvix_dev::client::vcs: the tracing target, the failure
// event, the attempt helpers over the call frame, and the statuses the calls make themselves.

#include <expected>
#include <optional>
#include <source_location>
#include <stop_token>
#include <string_view>
#include <utility>

#include <grpcpp/support/status.h>

#include "orvix-dev/client/transport/call/call.h"
#include "orvix-dev/client/transport/retry/retry.h"
#include "orvix-dev/client/transport/call/rpc.h"
#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvix-dev/client/errors/vcs_error.h"
#include "vcs-proto/replies/response_decoder.h"

namespace orvix_dev::client::vcs {

inline constexpr std::string_view kTarget = "orvix_dev::client::vcs";

// The DEBUG event of a failed operation, with the single field `error` (the error's debug form),
// at the operation's own source location, inside the current span.
void log_failure(const VcsError& error, std::source_location location = std::source_location::current());

// A status made by the client: `code`, a copy of `message`, no details, empty metadata.
[[nodiscard]] VcsError unexpected_server_state(grpc::StatusCode code, std::string_view message);

// One unary RPC through the call frame, with the client's retry settings or those given.
// `build` makes the attempt's request afresh from the call's arguments.
template <class Reply, class Build>
[[nodiscard]] std::expected<Reply, VcsError> call_unary(const VcsClient& client, const Rpc& rpc, Build&& build,
                                                        const std::stop_token& stop,
                                                        std::optional<RetryConfig> retry_config = std::nullopt) {
  return unary_call<vcs_proto::ResponseDecoder<Reply>>(client, rpc, std::forward<Build>(build),
                                                       CallOptions{stop, std::move(retry_config)});
}

}  // namespace orvix_dev::client::vcs
