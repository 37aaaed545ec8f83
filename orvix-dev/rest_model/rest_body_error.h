#pragma once
// RestBodyError: why a response body did not become the expected record.
//   Read    the HTTP client failed while reading the body: its text (and causes)
//   Decode  "JSON deserialization error at path '{path}': {reader error}"

#include <string>
#include <variant>
#include <vector>

#include "orvix-dev/client/errors/http_error.h"
#include "orvix-dev/rest_model/json_reader.h"

namespace orvix_dev::rest_model {

class RestBodyError {
 public:
  struct Read {
    client::HttpError error;
  };
  struct Decode {
    std::string path;  // rendered
    JsonReaderError error;
  };
  using Variant = std::variant<Read, Decode>;

  RestBodyError(Read v) : value_(std::move(v)) {}
  RestBodyError(Decode v) : value_(std::move(v)) {}

  [[nodiscard]] const Variant& value() const { return value_; }
  template <class V>
  [[nodiscard]] const V* get() const {
    return std::get_if<V>(&value_);
  }

  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::vector<std::string> cause_texts() const;
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }

 private:
  Variant value_;
};

}  // namespace orvix_dev::rest_model
