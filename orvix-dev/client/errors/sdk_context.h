#pragma once
// SdkContext: the operation that failed and the resource it addressed.
// Text: "{op} on {resource}".

#include <string>
#include <string_view>

namespace orvix_dev::client {

struct SdkContext {
  std::string_view op;  // a static label ("resolve_rev", "list_bookmarks", ...)
  std::string resource;

  [[nodiscard]] std::string display() const;
  // SdkContext { op: "…", resource: "…" }
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }
};

}  // namespace orvix_dev::client
