#pragma once
// RepoClient: the REST client of one service client (libcurl). It holds the parsed base URL
// (with its path, ending in "/v1"), the default headers "user-agent" and, when a token is
// given, "authorization: Bearer <token>", and the transport limits. Immutable once built and
// safe to share between threads; every request gets its own curl handle.
//
// The token is kept only inside the header list: nothing here logs, prints or returns it.
// Proxies come from the environment as curl reads them (http_proxy, https_proxy, no_proxy,
// ...). Servers are verified against the system roots, or the file named by SSL_CERT_FILE
// and the directory named by SSL_CERT_DIR when those are set. Redirects are not followed.

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvix-dev/client/errors/general_error.h"
#include "orvix-dev/client/errors/rest_error.h"
#include "orvix-dev/client/errors/sdk_build_error.h"
#include "orvix-dev/client/transport/channel/transport_options.h"
#include "orvix-dev/rest_model/error_response.h"
#include "orvix-dev/rest_model/repo200_response_repo.h"

namespace orvix_dev::client {

// The status-specific outcome of one lookup attempt, before it is mapped to a result.
struct RepoLookupResponse {
  struct Found {
    rest_model::Repo200ResponseRepo repo;  // 200
  };
  struct DocumentedError {
    std::uint16_t status;  // 400, 401, 403, 404, 406, 409, 500
    rest_model::ErrorResponse body;
  };
  struct OtherStatus {
    std::uint16_t status;  // any other 4xx or 5xx
    std::string body;      // the body as text
  };
  struct Unexpected {
    std::uint16_t status;  // 1xx, 2xx but 200, 3xx, 600 and above; the body was dropped
  };
  std::variant<Found, DocumentedError, OtherStatus, Unexpected> value;
};

// The record for 200; the RestError of every other status (Found -> record,
// DocumentedError -> ClientError/ServerError with the compact JSON text, OtherStatus ->
// ClientError/ServerError with the raw text, Unexpected -> UnexpectedResponse).
[[nodiscard]] std::expected<rest_model::Repo200ResponseRepo, RestError> map_rest_status(RepoLookupResponse response);

// The largest response body the lookup reads; a longer one fails the attempt with a body error
// "response body exceeds 4194304 bytes (4 MiB)".
inline constexpr std::size_t kMaxRestBodyBytes = 4 * 1024 * 1024;
inline constexpr std::string_view kRestBodyTooLarge = "response body exceeds 4194304 bytes (4 MiB)";

class RepoClient {
 public:
  // Checks the header values (user agent first, then "Bearer " + token): InvalidHeader;
  // prepares the HTTP client: HttpClient; parses the base URL: ApiClient with the context
  // "parsing base url". Opens no connection.
  [[nodiscard]] static std::expected<RepoClient, SdkBuildError> create(std::string_view base_url,
                                                                       std::optional<std::string> access_token,
                                                                       std::string user_agent,
                                                                       std::optional<TransportOptions> transport);

  // One attempt of the repository lookup: GET {base}/{org}/{repo}, each name one
  // percent-encoded path segment. Fails with a general error before a status could be
  // examined: a ValidationReport (context "parameter validation") for an empty name or a name
  // that is "." or ".."; RequestHookError(HttpError) when sending fails; a RestBodyError when
  // the body of 200 or of a documented error status cannot be read or decoded; an HttpError
  // of the body kind when another status's body cannot be read. A stop request aborts the
  // transfer.
  [[nodiscard]] std::expected<RepoLookupResponse, GeneralError> get_repo(std::string_view org, std::string_view repo,
                                                                         std::stop_token stop = {}) const;

  // The base URL as parsed (normalised by the URL parser).
  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] const std::string& user_agent() const { return user_agent_; }
  [[nodiscard]] bool has_token() const { return has_token_; }
  [[nodiscard]] const std::optional<TransportOptions>& transport() const { return transport_; }

 private:
  RepoClient() = default;

  std::string base_url_;
  std::string user_agent_;
  bool tls_ = false;  // https: proxies from the environment apply; otherwise none
  bool has_token_ = false;
  std::vector<std::string> default_headers_;  // "Name: value" lines; holds the token
  std::optional<TransportOptions> transport_;
};

}  // namespace orvix_dev::client
