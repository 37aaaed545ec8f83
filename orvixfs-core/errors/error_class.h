#pragma once
// ErrorClass: whether a failure is worth retrying, as JavaScript sees it (`errorClass`).

#include <cstdint>
#include <string_view>

namespace orvixfs_core::errors {

enum class ErrorClass : std::uint8_t {
  Transient = 0,  // "transient": the same call may succeed if repeated
  BadInput = 1,   // "bad-input": the request cannot succeed as made
  Fatal = 2,      // "fatal": the system is in a state the caller cannot repair
};

[[nodiscard]] std::string_view error_class_name(ErrorClass c);

}  // namespace orvixfs_core::errors
