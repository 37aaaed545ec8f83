#pragma once
// SdkClient: the service client of one file system, built while the file system is
// constructed: the gRPC channel to orvix.vcs.VCSService (connected lazily, on its first call;
// TLS when the base URL is https), the REST client, the resolved base URL and user agent, the
// access token, the RetryConfig and the transport options. Immutable once built.
//
// Plain-text connections are made only to loopback hosts (localhost, 127.0.0.0/8, ::1): any
// other host needs https, so that the bearer token never travels in clear.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orvix-dev/client/rest/repo_client.h"
#include "orvix-dev/client/transport/retry/retry_config.h"
#include "orvix-dev/client/errors/sdk_build_error.h"
#include "orvix-dev/client/transport/channel/service_channel.h"
#include "orvix-dev/client/transport/channel/transport_options.h"

namespace orvix_dev::client {

// Used when a config gives no base URL.
inline constexpr std::string_view kDefaultBaseUrl = "https://api.orvix.dev/v1";
// The product token of the default user agent.
inline constexpr std::string_view kProductToken = "orvix-dev/0.50.0";

struct SdkClientConfig {
  std::optional<std::string> base_url = std::nullopt;      // REST API base URL, "/v1" included
  std::optional<std::string> user_agent = std::nullopt;    // absent: the composed default
  std::optional<std::string> access_token = std::nullopt;  // absent: no credentials
  std::optional<RetryConfig> retry = std::nullopt;         // absent: the defaults, as one record
  std::optional<TransportOptions> transport = std::nullopt;
};

class SdkClient {
 public:
  // Builds both clients without opening a connection. Errors, by the step that fails:
  // InvalidApiBaseUrl (the base URL does not parse or has no host), ApiClient (plain text to a
  // host that is not loopback), the REST client's errors (InvalidHeader when the user agent or
  // "Bearer " + token is not a valid header value, HttpClient, ApiClient), InvalidHeader when
  // "Bearer " + token holds a tab or a byte above 0x7E (not valid as gRPC metadata),
  // InvalidUserAgent (the user agent is not valid as gRPC metadata), TlsConfig (root
  // certificates cannot be read).
  [[nodiscard]] static std::expected<SdkClient, SdkBuildError> create(SdkClientConfig config);

  [[nodiscard]] const ServiceChannel& channel() const { return channel_; }
  [[nodiscard]] const RepoClient& repo_client() const { return *repo_client_; }
  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  // Scheme, "://", host and the port when it is not the scheme's default ("https://h:8443").
  [[nodiscard]] const std::string& origin() const { return origin_; }
  [[nodiscard]] bool uses_tls() const { return tls_; }
  [[nodiscard]] const std::string& user_agent() const { return user_agent_; }
  [[nodiscard]] const std::optional<std::string>& access_token() const { return access_token_; }
  [[nodiscard]] const RetryConfig& retry() const { return retry_; }
  [[nodiscard]] const std::optional<TransportOptions>& transport() const { return transport_; }

 private:
  SdkClient() = default;

  ServiceChannel channel_;
  std::optional<RepoClient> repo_client_;  // always set once built
  std::string base_url_;
  std::string origin_;
  bool tls_ = false;
  std::string user_agent_;
  std::optional<std::string> access_token_;
  RetryConfig retry_;
  std::optional<TransportOptions> transport_;
};

// The default user agent: the client tag (when recorded) and a blank, then the product token,
// a blank and the toolchain in parentheses.
[[nodiscard]] std::string default_user_agent();

// The file system's client: base URL = `api_base` + "/v1", the token (always present, maybe
// empty), the retry settings (the defaults when none are given), connect limit 5 s, REST request
// limit 10 s, keep-alive pings every 15 s with a 5 s limit, also while idle.
[[nodiscard]] std::expected<SdkClient, SdkBuildError> build_vcs_client(std::string_view access_token, std::string_view api_base,
                                                                       std::optional<RetryConfig> retry = std::nullopt);

}  // namespace orvix_dev::client
