#pragma once
// The byte checks applied to the header values the clients send (user agent, authorization).

#include <string_view>

namespace orvix_dev::client {

// HTTP (the REST client): false when a byte is below 0x20 (other than tab) or is 0x7F.
[[nodiscard]] constexpr bool is_valid_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto byte = static_cast<unsigned char>(ch);
    if ((byte < 0x20 && byte != 0x09) || byte == 0x7f) return false;
  }
  return true;
}

// gRPC metadata (the channel): only printable ASCII, 0x20 to 0x7E. gRPC aborts the process on
// an "authorization" value outside it, and a user agent outside it spoils the call's headers.
[[nodiscard]] constexpr bool is_valid_grpc_metadata_value(std::string_view value) {
  for (const char ch : value) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte > 0x7e) return false;
  }
  return true;
}

}  // namespace orvix_dev::client
