#pragma once
// Fault: a failure that is no fault of the caller's input, with the source location that
// raised it. Shared by LlError, DataError and the path layer's error.
//   Internal  "internal orvix bug: {error} (at {file}:{line}:{column})"
//   System    "system error: {error}"   (the location is carried, not printed)

#include <cstdint>
#include <source_location>
#include <string>
#include <system_error>

#include "orvix-dev/client/errors/general_error.h"

namespace orvixfs_core::errors {

// A source location; `file` is relative to the repository root when it lies inside it.
struct Location {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  [[nodiscard]] static Location from(const std::source_location& loc);
  // "{file}:{line}:{column}"
  [[nodiscard]] std::string display() const;
  // Location { file: "…", line: 1, column: 2 }
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }
};

// An operating-system error number as an error value: "{strerror} (os error {code})".
struct OsError {
  int code = 0;
  [[nodiscard]] std::string display() const;
  // Os { code: 2, message: "No such file or directory" }
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }
};

class Fault {
 public:
  enum class Kind : std::uint8_t { Internal, System };

  // Internal fault with a message.
  [[nodiscard]] static Fault internal(std::string message, std::source_location loc = std::source_location::current());
  // Internal fault whose error value is another error (a TreeEntryError, ...).
  [[nodiscard]] static Fault internal_error(orvix_dev::client::GeneralError error,
                                            std::source_location loc = std::source_location::current());
  // System fault from an operating-system error.
  [[nodiscard]] static Fault system(std::error_code error, std::source_location loc = std::source_location::current());
  [[nodiscard]] static Fault system_errno(int code, std::source_location loc = std::source_location::current());
  // System fault from any library error.
  [[nodiscard]] static Fault system_error(orvix_dev::client::GeneralError error,
                                          std::source_location loc = std::source_location::current());

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const orvix_dev::client::GeneralError& error() const { return error_; }
  [[nodiscard]] const Location& location() const { return location_; }

  [[nodiscard]] std::string display() const;
  // Internal("message", Location { … }) / System(Os { … }, Location { … })
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }

 private:
  Fault(Kind kind, orvix_dev::client::GeneralError error, Location location);

  Kind kind_;
  orvix_dev::client::GeneralError error_;
  Location location_;
};

}  // namespace orvixfs_core::errors
