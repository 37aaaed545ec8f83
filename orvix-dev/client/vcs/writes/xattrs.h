#pragma once
// Extended attribute calls: GetXattrs, SetXattrs and ClearXattrs on one path of the client's
// repository, retried on DeadlineExceeded, Internal and Unavailable.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvix-dev/client/errors/vcs_error.h"
#include "platform/tasks/this_task.h"
#include "vcs-proto/wire/wire_writer.h"
#include "platform/sync/service_call_free.h"

namespace orvix_dev::client::vcs {

// One attribute to write: a value to set, or none; `code` goes to the entry's field 3.
struct XattrWrite {
  std::string key;
  std::optional<vcs_proto::Bytes> value;
  std::uint8_t code = 0;
};

// The path's attributes as texts. Internal "non-UTF-8 xattr value (server contract violated)"
// (not retried, no partial map) when a value is not UTF-8.
[[nodiscard]] std::expected<std::unordered_map<std::string, std::string>, VcsError> get_xattrs(
    const VcsClient& client, std::string_view path, const std::stop_token& stop = orvix::platform::this_task::stop_token())
    ORVIX_EXCLUDES(orvix::platform::service_call_free);

// Writes the entries in order; the reply's `removed` key names as received.
[[nodiscard]] std::expected<std::vector<std::string>, VcsError> set_xattrs(
    const VcsClient& client, std::string_view path, std::vector<XattrWrite> entries,
    const std::stop_token& stop = orvix::platform::this_task::stop_token()) ORVIX_EXCLUDES(orvix::platform::service_call_free);

// Clears the path's attributes; the reply's `cleared` flag (false when the reply omits it).
[[nodiscard]] std::expected<bool, VcsError> clear_xattrs(const VcsClient& client, std::string_view path,
                                                         const std::stop_token& stop = orvix::platform::this_task::stop_token())
    ORVIX_EXCLUDES(orvix::platform::service_call_free);

inline constexpr std::string_view kNonUtf8XattrValue = "non-UTF-8 xattr value (server contract violated)";

}  // namespace orvix_dev::client::vcs
