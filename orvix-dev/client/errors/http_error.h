#pragma once
// HttpError: an error of the REST client's HTTP layer (libcurl).
//
// Its text names what failed ("error sending request", ...) and curl's description; the
// reason below it (curl's error buffer) is a cause: it is not printed in `display()`, only
// listed by `cause_texts()`, where the REST retry rule looks for connection failures and
// time-outs.

#include <cstdint>
#include <string>
#include <vector>

namespace orvix_dev::client {

class HttpError {
 public:
  // What the HTTP client was doing when it failed.
  enum class Kind : std::uint8_t {
    Builder,   // building the client or the request (bad URL, bad option)
    Request,   // sending the request or receiving the response head
    Redirect,  // following a redirect
    Status,    // a status the client itself refused
    Body,      // reading the response body
    Decode,    // decoding the response body
    Upgrade,   // upgrading the connection
  };

  // `curl_code` is a CURLcode (0 when the error did not come from curl); `detail` is curl's
  // error buffer or another explanation, kept as the cause.
  HttpError(Kind kind, int curl_code, std::string detail);
  [[nodiscard]] static HttpError builder(std::string detail);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] int curl_code() const { return curl_code_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }

  // The connection could not be established (refused, unresolved host or proxy, TLS connect).
  [[nodiscard]] bool is_connect() const;
  // The connect or request time limit passed.
  [[nodiscard]] bool is_timeout() const;

  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::vector<std::string> cause_texts() const;
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }

 private:
  Kind kind_;
  int curl_code_;
  std::string detail_;
};

}  // namespace orvix_dev::client
