#pragma once
// ErrorResponse: the body of a documented REST error status: {"error": ErrorResponseItem}.
// ErrorResponseItem keys: "code", "message", "details" (optional object of any JSON),
// "trace_id" (optional text).

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "orvix-dev/client/errors/rest_error.h"

namespace orvix_dev::rest_model {

struct ErrorResponseItem {
  std::string code;
  std::string message;
  std::optional<nlohmann::ordered_json> details;  // an object; a repeated key keeps the later value
  std::optional<std::string> trace_id;

  friend bool operator==(const ErrorResponseItem&, const ErrorResponseItem&) = default;
};

struct ErrorResponse {
  ErrorResponseItem error;

  friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

// The compact JSON text of the error body, keys in the order error, code, message, details,
// trace_id (absent ones as null).
[[nodiscard]] std::string error_response_text(const ErrorResponse& body);

// ClientError {status, text} below 500, ServerError {status, text} from 500.
[[nodiscard]] client::RestError error_response_into_rest_error(std::uint16_t status, ErrorResponse body);

}  // namespace orvix_dev::rest_model
