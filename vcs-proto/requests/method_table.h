#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vcs_proto {

inline constexpr std::string_view kServiceName = "orvix.vcs.VCSService";

enum class RpcKind { Unary, ServerStreaming, ClientStreaming };

struct MethodInfo {
  std::string_view name;     // "GetChange"
  std::string_view path;     // "/orvix.vcs.VCSService/GetChange"
  std::string_view request;  // request message name
  std::string_view reply;    // reply message name (of each stream message for server streams)
  RpcKind kind;
};

inline constexpr std::size_t kMethodCount = 22;

// The 22 methods of orvix.vcs.VCSService.
[[nodiscard]] const std::array<MethodInfo, kMethodCount>& method_table();

[[nodiscard]] std::optional<MethodInfo> find_method(std::string_view name);

// "/orvix.vcs.VCSService/" + name.
[[nodiscard]] std::string method_path(std::string_view name);

}  // namespace vcs_proto
