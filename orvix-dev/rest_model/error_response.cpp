/*
 * Writes a decoded error body back out as JSON text and wraps that text in a client or server
 * error according to the status.
 */
#include "orvix-dev/rest_model/error_response.h"

namespace orvix_dev::rest_model {

std::string error_response_text(const ErrorResponse& body) {
  using Json = nlohmann::ordered_json;
  Json item = Json::object();
  item["code"] = body.error.code;
  item["message"] = body.error.message;
  item["details"] = body.error.details ? *body.error.details : Json(nullptr);
  item["trace_id"] = body.error.trace_id ? Json(*body.error.trace_id) : Json(nullptr);
  Json doc = Json::object();
  doc["error"] = std::move(item);
  // The `replace` handler writes U+FFFD for invalid UTF-8, where the default handler of `dump`
  // would throw.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

client::RestError error_response_into_rest_error(std::uint16_t status, ErrorResponse body) {
  std::string text = error_response_text(body);
  if (status < 500) return client::RestError::ClientError{status, std::move(text)};
  return client::RestError::ServerError{status, std::move(text)};
}

}  // namespace orvix_dev::rest_model
