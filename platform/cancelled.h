#pragma once
// The error of a wait given up because its stop token was triggered.

#include <string>

namespace orvix::platform {

struct Cancelled {
  [[nodiscard]] std::string display() const { return "cancelled"; }
  [[nodiscard]] std::string debug_form() const { return "Cancelled"; }
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};

}  // namespace orvix::platform
