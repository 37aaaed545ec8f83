/*
 * Sends the three extended attribute calls and turns each reply into a plain value or a
 * `VcsError`. Each function opens a tracing span, gives `call_unary` a lambda that builds the
 * request, and logs a failure once before returning it. The functions share no state of their own
 * and can be called in any order.
 */
#include "orvix-dev/client/vcs/writes/xattrs.h"

#include "orvix-dev/client/vcs/call_support.h"
#include "platform/tracing.h"
#include "vcs-proto/requests/requests.h"
#include "vcs-proto/replies/responses.h"
#include "vcs-proto/wire/wire_reader.h"

namespace orvix_dev::client::vcs {

namespace tracing = orvix::platform::tracing;

std::expected<std::unordered_map<std::string, std::string>, VcsError> get_xattrs(const VcsClient& client, std::string_view path,
                                                                                 const std::stop_token& stop) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "get_xattrs", {"repo_id", client.repo_id()});
  const auto entered = span.enter();
  // Running the body as a lambda brings both kinds of failure, a failed call and a value that is
  // not UTF-8, to the single `log_failure` below.
  auto result = [&]() -> std::expected<std::unordered_map<std::string, std::string>, VcsError> {
    auto reply = call_unary<vcs_proto::GetXattrsResponse>(
        client, rpc::kGetXattrs,
        [&] {
          vcs_proto::GetXattrsRequest request;
          request.repo_id = client.repo_id();
          request.path = std::string(path);
          return request;
        },
        stop);
    if (!reply) return std::unexpected(std::move(reply.error()));
    std::unordered_map<std::string, std::string> values;
    values.reserve(reply->xattrs.size());
    for (auto& [key, value] : reply->xattrs) {
      // Checked after the call has returned, so the first bad value drops the map filled so far.
      if (!vcs_proto::is_valid_utf8(value)) {
        return std::unexpected(unexpected_server_state(grpc::StatusCode::INTERNAL, kNonUtf8XattrValue));
      }
      values.emplace(key, std::string(value.begin(), value.end()));
    }
    return values;
  }();
  if (!result) log_failure(result.error());
  return result;
}

std::expected<std::vector<std::string>, VcsError> set_xattrs(const VcsClient& client, std::string_view path,
                                                             std::vector<XattrWrite> entries, const std::stop_token& stop) {
  const auto span =
      ORVIX_SPAN(tracing::Level::Debug, kTarget, "set_xattrs", {"repo_id", client.repo_id()}, {"n_entries", entries.size()});
  const auto entered = span.enter();
  // Widened once, before the first attempt; every attempt copies these.
  std::vector<vcs_proto::XattrEntry> wire_entries;
  wire_entries.reserve(entries.size());
  // `entries` was taken by value, so keys and values can be moved out; from here on only
  // `wire_entries` holds them.
  for (auto& entry : entries) {
    // The code is unsigned before widening, so 200 stays 200 and never turns negative.
    wire_entries.push_back(
        vcs_proto::XattrEntry{std::move(entry.key), std::move(entry.value), static_cast<std::int32_t>(entry.code)});
  }
  auto reply = call_unary<vcs_proto::SetXattrsResponse>(
      client, rpc::kSetXattrs,
      [&] {
        vcs_proto::SetXattrsRequest request;
        request.repo_id = client.repo_id();
        request.path = std::string(path);
        // Has to stay a copy: moving the list out would leave a repeated attempt with no entries
        // to send.
        request.entries = wire_entries;
        return request;
      },
      stop);
  if (!reply) {
    // Logged before the next line moves the error away.
    log_failure(reply.error());
    return std::unexpected(std::move(reply.error()));
  }
  // A member of `reply` is not moved implicitly on return, so without `std::move` the list would
  // be copied.
  return std::move(reply->removed);
}

std::expected<bool, VcsError> clear_xattrs(const VcsClient& client, std::string_view path, const std::stop_token& stop) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "clear_xattrs", {"repo_id", client.repo_id()});
  const auto entered = span.enter();
  auto reply = call_unary<vcs_proto::ClearXattrsResponse>(
      client, rpc::kClearXattrs,
      [&] {
        vcs_proto::ClearXattrsRequest request;
        request.repo_id = client.repo_id();
        request.path = std::string(path);
        return request;
      },
      stop);
  if (!reply) {
    log_failure(reply.error());
    return std::unexpected(std::move(reply.error()));
  }
  // A plain flag needs no further decoding, so the failed call above is the only error path.
  return reply->cleared;
}

}  // namespace orvix_dev::client::vcs
