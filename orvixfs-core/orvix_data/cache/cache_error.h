#pragma once
// CacheError: what a content cache reports when it cannot be built or a read fails.
// The text names the operation and, where there is one, the path and the system's reason.

#include <string>

namespace orvixfs_core::orvix_data::cache {

class CacheError {
 public:
  explicit CacheError(std::string message) : message_(std::move(message)) {}

  [[nodiscard]] const std::string& display() const { return message_; }
  [[nodiscard]] std::string debug_form() const;

 private:
  std::string message_;
};

}  // namespace orvixfs_core::orvix_data::cache
