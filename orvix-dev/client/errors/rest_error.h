#pragma once
// RestError: what the REST repository lookup returns.
//   ClientError{status 400..499, body}  "http {status}: {body}"
//   ServerError{status 500..599, body}  "http {status}: {body}"
//   UnexpectedResponse                  "unexpected REST response status"
//   InvalidRequest(GeneralError)        the general error's full text
//   Transport(HttpError)                the HTTP client error's text
//   Client(GeneralError)                the general error's plain text

#include <cstdint>
#include <string>
#include <variant>

#include "orvix-dev/client/errors/general_error.h"
#include "orvix-dev/client/errors/http_error.h"

namespace orvix_dev::client {

// The error of the REST client's request-hook layer: the HTTP client's error, or a general
// error raised by a hook. Its text is the inner error's.
class RequestHookError {
 public:
  using Variant = std::variant<HttpError, GeneralError>;
  RequestHookError(HttpError e) : value_(std::move(e)) {}
  RequestHookError(GeneralError e) : value_(std::move(e)) {}
  [[nodiscard]] const Variant& value() const { return value_; }
  [[nodiscard]] Variant take() && { return std::move(value_); }
  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::vector<std::string> cause_texts() const;
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }

 private:
  Variant value_;
};

class RestError {
 public:
  struct ClientError {
    std::uint16_t status;
    std::string body;
  };
  struct ServerError {
    std::uint16_t status;
    std::string body;
  };
  struct UnexpectedResponse {};
  struct InvalidRequest {
    GeneralError error;
  };
  struct Transport {
    HttpError error;
  };
  struct Client {
    GeneralError error;
  };
  using Variant = std::variant<ClientError, ServerError, UnexpectedResponse, InvalidRequest, Transport, Client>;

  RestError(ClientError v) : value_(std::move(v)) {}
  RestError(ServerError v) : value_(std::move(v)) {}
  RestError(UnexpectedResponse v) : value_(v) {}
  RestError(InvalidRequest v) : value_(std::move(v)) {}
  RestError(Transport v) : value_(std::move(v)) {}
  RestError(Client v) : value_(std::move(v)) {}

  // Classifies a failure raised inside a REST attempt, in this order: a wrapped
  // ValidationReport is InvalidRequest (the general error kept whole); a wrapped HttpError is
  // Client for the builder and decode kinds, else Transport; a wrapped RequestHookError is
  // treated by its inner error likewise (a hook's general error becomes Client); anything
  // else is Client.
  [[nodiscard]] static RestError from_general_error(GeneralError error);

  [[nodiscard]] const Variant& value() const { return value_; }
  template <class V>
  [[nodiscard]] const V* get() const {
    return std::get_if<V>(&value_);
  }
  // The HTTP status of ClientError and ServerError, else 0.
  [[nodiscard]] std::uint16_t status() const;

  // The REST retry rule: 408 and 429, 502 to 504, and a transport error that is a connection
  // failure or a time-out are transient; nothing else is.
  [[nodiscard]] bool is_transient() const;

  [[nodiscard]] std::string display() const;
  // ClientError { status: 404, body: "…" } / Transport(…) / UnexpectedResponse
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }

 private:
  Variant value_;
};

}  // namespace orvix_dev::client
