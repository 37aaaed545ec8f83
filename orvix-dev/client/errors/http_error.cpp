/*
 * Turns a failure kind, a curl code and a detail text into display, cause and debug texts, and
 * classifies connection failures and time-outs by the curl code alone. The detail is shown either
 * in the display text or as a cause, never in both.
 */
#include "orvix-dev/client/errors/http_error.h"

#include <curl/curl.h>

#include "orvix-dev/client/errors/debug_text.h"

namespace orvix_dev::client {

namespace {

std::string_view kind_text(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Builder: return "builder error";
    case HttpError::Kind::Request: return "error sending request";
    case HttpError::Kind::Redirect: return "error following redirect";
    case HttpError::Kind::Status: return "HTTP status error";
    case HttpError::Kind::Body: return "error reading response body";
    case HttpError::Kind::Decode: return "error decoding response body";
    case HttpError::Kind::Upgrade: return "error upgrading connection";
  }
  // Reached only for a value outside the enumerators, as the switch has no default.
  return "HTTP client error";
}

std::string_view kind_name(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Builder: return "Builder";
    case HttpError::Kind::Request: return "Request";
    case HttpError::Kind::Redirect: return "Redirect";
    case HttpError::Kind::Status: return "Status";
    case HttpError::Kind::Body: return "Body";
    case HttpError::Kind::Decode: return "Decode";
    case HttpError::Kind::Upgrade: return "Upgrade";
  }
  return "Unknown";
}

}  // namespace

HttpError::HttpError(Kind kind, int curl_code, std::string detail)
    : kind_(kind), curl_code_(curl_code), detail_(std::move(detail)) {}

// Code 0 means no curl failure, so is_connect() and is_timeout() are both false for these errors.
HttpError HttpError::builder(std::string detail) { return HttpError(Kind::Builder, 0, std::move(detail)); }

bool HttpError::is_connect() const {
  switch (curl_code_) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR: return true;
    default: return false;
  }
}

bool HttpError::is_timeout() const { return curl_code_ == CURLE_OPERATION_TIMEDOUT; }

std::string HttpError::display() const {
  std::string out(kind_text(kind_));
  // Curl's description takes precedence over the detail, which then moves to cause_texts().
  // Without a curl code the detail is printed here: a Builder error with detail "bad URL" gives
  // "builder error: bad URL" and has no causes.
  if (curl_code_ != 0) {
    out += ": ";
    out += curl_easy_strerror(static_cast<CURLcode>(curl_code_));
  } else if (!detail_.empty()) {
    out += ": ";
    out += detail_;
  }
  return out;
}

std::vector<std::string> HttpError::cause_texts() const {
  // Must stay the counterpart of the choice in display(); otherwise a text joined from both would
  // repeat the detail or lose it.
  if (curl_code_ == 0 || detail_.empty()) return {};
  return {detail_};
}

// Prints all three fields, even a zero code or an empty detail.
std::string HttpError::debug() const {
  return debug_text::DebugRecord("HttpError")
      .field("kind", kind_name(kind_))
      .field("curl_code", std::to_string(curl_code_))
      .field("detail", debug_text::quoted(detail_))
      .finish();
}

}  // namespace orvix_dev::client
