#pragma once
// The byte check applied to every header value the clients send (user agent, authorization).

#include <string_view>

namespace orvix_dev::client {

// False when a byte is below 0x20 (other than tab) or is 0x7F.
[[nodiscard]] constexpr bool is_valid_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto byte = static_cast<unsigned char>(ch);
    if ((byte < 0x20 && byte != 0x09) || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace orvix_dev::client
