#pragma once
// SdkError: the error of a service call as the data layer receives it.
//   Vcs(VcsError)   the VcsError's text
//   Rest(RestError) the RestError's text

#include <string>
#include <variant>

#include "orvix-dev/client/errors/rest_error.h"
#include "orvix-dev/client/errors/vcs_error.h"

namespace orvix_dev::client {

class SdkError {
 public:
  using Variant = std::variant<VcsError, RestError>;

  SdkError(VcsError e) : value_(std::move(e)) {}
  SdkError(RestError e) : value_(std::move(e)) {}

  [[nodiscard]] const Variant& value() const { return value_; }
  [[nodiscard]] const VcsError* vcs() const { return std::get_if<VcsError>(&value_); }
  [[nodiscard]] const RestError* rest() const { return std::get_if<RestError>(&value_); }

  [[nodiscard]] std::string display() const;
  // Vcs(…) / Rest(…)
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }

 private:
  Variant value_;
};

}  // namespace orvix_dev::client
