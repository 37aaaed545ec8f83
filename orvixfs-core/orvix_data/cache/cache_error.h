#pragma once
// CacheError: what a content cache reports when it cannot be built or a read fails.
// The text names the operation and, where there is one, the path and the system's reason.

#include <source_location>
#include <string>

#include "orvixfs-core/orvix_data/data_error.h"

namespace orvixfs_core::orvix_data::cache {

class CacheError {
 public:
  explicit CacheError(std::string message) : message_(std::move(message)) {}

  [[nodiscard]] const std::string& display() const { return message_; }
  [[nodiscard]] std::string debug_form() const;

 private:
  std::string message_;
};

// A cache that cannot be built fails the file system with the build's error, as a system fault
// ("system error: " + its text): a directory that is locked or cannot be written is the
// machine's state, not an internal bug.
[[nodiscard]] DataError build_failure(const CacheError& error, std::source_location loc = std::source_location::current());

}  // namespace orvixfs_core::orvix_data::cache
