/*
 * Builds faults and renders them as text. The factories of Fault turn a message, an error value or
 * an error code into a GeneralError and pair it with a Location, whose path is shortened by the
 * root that source_root() derives. Codes that are errno values end up as OsError, other library
 * codes as CodeError, so that display() and debug() can delegate to whichever is held.
 */
#include "orvixfs-core/errors/fault.h"

#include <cstring>

#include "orvix-dev/client/errors/debug_text.h"

namespace orvixfs_core::errors {

namespace dt = orvix_dev::client::debug_text;
using orvix_dev::client::GeneralError;

namespace {

// The repository root as the compiler names it, taken from this file's own path.
std::string_view source_root() {
  // Computed once, on first use. The view points into the __FILE__ literal, so it stays valid for
  // the whole run.
  static const std::string_view root = [] {
    constexpr std::string_view self = __FILE__;
    constexpr std::string_view tail = "orvixfs-core/errors/fault.cpp";
    if (self.size() >= tail.size() && self.ends_with(tail)) {
      // "/src/orvixfs-core/errors/fault.cpp" gives "/src/". The slash stays in the root, so
      // stripped paths begin with "orvixfs-core/". If the compiler was given a relative path equal
      // to the tail, the root is empty and nothing is stripped.
      return self.substr(0, self.size() - tail.size());
    }
    return std::string_view{};
  }();
  return root;
}

}  // namespace

Location Location::from(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  const std::string_view root = source_root();
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  return Location{std::string(file), loc.line(), loc.column()};
}

std::string Location::display() const { return file + ":" + std::to_string(line) + ":" + std::to_string(column); }

std::string Location::debug() const {
  return dt::DebugRecord("Location")
      .field("file", dt::quoted(file))
      .field("line", std::to_string(line))
      .field("column", std::to_string(column))
      .finish();
}

std::string OsError::display() const { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

std::string OsError::debug() const {
  return dt::DebugRecord("Os").field("code", std::to_string(code)).field("message", dt::quoted(std::strerror(code))).finish();
}

namespace {

// A library error code outside the system category, kept with its category's name.
struct CodeError {
  std::error_code code;
  std::string display() const { return code.message(); }
  std::string debug() const {
    return dt::DebugRecord("ErrorCode")
        .field("category", dt::quoted(code.category().name()))
        .field("value", std::to_string(code.value()))
        .field("message", dt::quoted(code.message()))
        .finish();
  }
};

}  // namespace

Fault::Fault(Kind kind, GeneralError error, Location location)
    : kind_(kind), error_(std::move(error)), location_(std::move(location)) {}

Fault Fault::internal(std::string message, std::source_location loc) {
  return Fault(Kind::Internal, GeneralError::msg(std::move(message)), Location::from(loc));
}

Fault Fault::internal_error(GeneralError error, std::source_location loc) {
  return Fault(Kind::Internal, std::move(error), Location::from(loc));
}

Fault Fault::system(std::error_code error, std::source_location loc) {
  // Values of these two categories are handled as errno numbers; any other category's numbers
  // would be misread by strerror, so they keep their own message.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    // `loc` is passed on explicitly; the default argument would record this line instead of the
    // caller's.
    return system_errno(error.value(), loc);
  }
  return Fault(Kind::System, GeneralError::wrap(CodeError{error}), Location::from(loc));
}

Fault Fault::system_errno(int code, std::source_location loc) {
  return Fault(Kind::System, GeneralError::wrap(OsError{code}), Location::from(loc));
}

Fault Fault::system_error(GeneralError error, std::source_location loc) {
  return Fault(Kind::System, std::move(error), Location::from(loc));
}

std::string Fault::display() const {
  if (kind_ == Kind::System) return "system error: " + error_.display();
  return "internal orvix bug: " + error_.display() + " (at " + location_.display() + ")";
}

std::string Fault::debug() const {
  return dt::debug_tuple(kind_ == Kind::System ? "System" : "Internal", error_.debug() + ", " + location_.debug());
}

}  // namespace orvixfs_core::errors
