#pragma once
// Response bodies as text: every invalid UTF-8 sequence becomes U+FFFD.

#include <string>
#include <string_view>

namespace orvix_dev::rest_model {

[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace orvix_dev::rest_model
