#include "orvix-dev/client/sdk_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "orvix-dev/client/transport/channel/client_tag.h"
#include "orvix-dev/client/transport/call/grpc_frame.h"
#include "orvix-dev/client/transport/channel/header_value.h"
#include "orvix-dev/client/transport/channel/root_certs.h"

namespace orvix_dev::client {

namespace {

// Largest message the transport buffers; anything above 4 MiB is refused by the call frame
// with its own status, anything above this by gRPC itself.
constexpr int kTransportReceiveLimit = 64 * 1024 * 1024;

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 in brackets
  std::optional<unsigned> port;
};

UrlError::Kind url_error_kind(CURLUcode code) {
  switch (code) {
    case CURLUE_BAD_PORT_NUMBER: return UrlError::Kind::InvalidPort;
    case CURLUE_BAD_HOSTNAME: return UrlError::Kind::InvalidDomainCharacter;
    case CURLUE_BAD_IPV6: return UrlError::Kind::InvalidIpv6Address;
    case CURLUE_NO_HOST: return UrlError::Kind::EmptyHost;
    case CURLUE_OUT_OF_MEMORY: return UrlError::Kind::Overflow;
    default: return UrlError::Kind::RelativeUrlWithoutBase;
  }
}

std::string take_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

std::string ascii_lower(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

std::expected<ParsedUrl, UrlError> parse_url(const std::string& text) {
  CurlUrl url(curl_url());
  if (!url) return std::unexpected(UrlError{UrlError::Kind::Overflow});
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(UrlError{url_error_kind(rc)});
  ParsedUrl parsed;
  parsed.scheme = ascii_lower(take_part(url.get(), CURLUPART_SCHEME));
  parsed.host = ascii_lower(take_part(url.get(), CURLUPART_HOST));
  if (parsed.host.empty()) return std::unexpected(UrlError{UrlError::Kind::EmptyHost});
  const std::string port = take_part(url.get(), CURLUPART_PORT);
  if (!port.empty()) parsed.port = static_cast<unsigned>(std::stoul(port));
  return parsed;
}

std::optional<unsigned> default_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return std::nullopt;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::string toolchain_tag() {
#if defined(__clang__)
  return "clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." + std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "c++";
#endif
}

int clamp_ms(std::chrono::milliseconds value) {
  if (value.count() < 0) return 0;
  if (value.count() > INT_MAX) return INT_MAX;
  return static_cast<int>(value.count());
}

void apply_transport(grpc::ChannelArguments& args, const std::optional<TransportOptions>& transport) {
  if (!transport) return;
  if (transport->connect_timeout) {
    // gRPC bounds a connection attempt by max(this, the current reconnect backoff); capping the
    // backoff keeps both at the limit, so a service that comes back is found again quickly.
    const int ms = clamp_ms(*transport->connect_timeout);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, ms);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, ms);
  }
  if (transport->keep_alive_interval) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, clamp_ms(*transport->keep_alive_interval));
    args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, clamp_ms(*transport->keep_alive_interval));
    // A call waiting for a slow reply sends no data; gRPC would stop pinging after two pings
    // without data, and a connection that died later in the wait would never be found.
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  }
  if (transport->keep_alive_timeout) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, clamp_ms(*transport->keep_alive_timeout));
  }
  if (transport->keep_alive_while_idle) {
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    // Keep pinging without calls, and keep the connection instead of going idle.
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  }
}

// gRPC's callback API runs its completions on one process-wide queue that exists while some
// channel has used it; when the last such channel goes, the queue is torn down, and a call of
// that channel still finishing can then touch it. Clients come and go with file systems, so one
// idle channel that never connects holds the queue (and the library) for the whole process.
struct CallbackAnchor {
  std::shared_ptr<grpc::Channel> channel;
  grpc::ClientContext context;
  vcs::RequestFrame request;
  vcs::ResponseFrame response;
};

void hold_callback_queue() {
  // Never destroyed: it must outlive every other channel.
  static CallbackAnchor* const anchor = [] {
    grpc_init();
    auto* held = new CallbackAnchor();
    held->channel = grpc::CreateChannel("unix:/nonexistent/orvix-callback-anchor", grpc::InsecureChannelCredentials());
    held->context.set_deadline(std::chrono::system_clock::time_point());  // already expired: fails at once
    grpc::TemplatedGenericStub<vcs::RequestFrame, vcs::ResponseFrame> stub(held->channel);
    stub.UnaryCall(&held->context, "/orvix.anchor/Hold", grpc::StubOptions(), &held->request, &held->response,
                   [](grpc::Status) {});
    return held;
  }();
  (void)anchor;
}

}  // namespace

std::string default_user_agent() {
  std::string agent;
  if (const auto tag = client_tag()) {
    agent += *tag;
    agent += ' ';
  }
  agent += kProductToken;
  agent += " (";
  agent += toolchain_tag();
  agent += ')';
  return agent;
}

std::expected<SdkClient, SdkBuildError> SdkClient::create(SdkClientConfig config) {
  SdkClient client;

  // Base URL and gRPC origin.
  client.base_url_ = config.base_url ? std::move(*config.base_url) : std::string(kDefaultBaseUrl);
  auto url = parse_url(client.base_url_);
  if (!url) return std::unexpected(SdkBuildError::InvalidApiBaseUrl{url.error()});
  client.tls_ = url->scheme == "https";
  if (!client.tls_ && !is_loopback_host(url->host)) {
    return std::unexpected(SdkBuildError::ApiClient{
        GeneralError::msg("plain-text " + url->scheme +
                          " is allowed only for loopback hosts (localhost, 127.0.0.0/8, ::1); use https for " + url->host)});
  }
  const std::optional<unsigned> implied_port = default_port(url->scheme);
  client.origin_ = url->scheme + "://" + url->host;
  if (url->port && url->port != implied_port) client.origin_ += ":" + std::to_string(*url->port);
  const unsigned port = url->port ? *url->port : implied_port.value_or(80);
  const std::string target = url->host + ":" + std::to_string(port);

  // User agent.
  client.user_agent_ = config.user_agent ? std::move(*config.user_agent) : default_user_agent();

  // REST client (checks the header values first).
  auto rest = RepoClient::create(client.base_url_, config.access_token, client.user_agent_, config.transport);
  if (!rest) return std::unexpected(std::move(rest).error());
  client.repo_client_.emplace(std::move(*rest));
  // gRPC metadata is stricter than HTTP: a token with a tab or a byte above 0x7E passes the REST
  // check but would abort the process on the first call.
  if (config.access_token && !is_valid_grpc_metadata_value("Bearer " + *config.access_token)) {
    return std::unexpected(SdkBuildError::InvalidHeader{});
  }

  // gRPC endpoint and its user agent.
  if (!is_valid_grpc_metadata_value(client.user_agent_)) {
    return std::unexpected(SdkBuildError::InvalidUserAgent{GrpcTransportError{GrpcTransportError::Kind::InvalidUserAgent}});
  }
  grpc::ChannelArguments args;
  args.SetUserAgentPrefix(client.user_agent_);  // gRPC appends its own name and version
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, kTransportReceiveLimit);
  args.SetInt(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, -1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);  // the retry loop is ours
  // Without TLS a proxy would carry the token in clear: only TLS channels use the environment's.
  if (!client.tls_) args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);

  // Transport settings (the REST request limit is not applied here).
  apply_transport(args, config.transport);

  // TLS, verified against the system's root certificates.
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (client.tls_) {
    auto roots = load_root_certificates();
    if (!roots) return std::unexpected(SdkBuildError::TlsConfig{GrpcTransportError{GrpcTransportError::Kind::Transport}});
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = std::move(*roots);
    credentials = grpc::SslCredentials(tls);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }

  // The channel connects on its first call.
  hold_callback_queue();
  client.channel_.grpc = grpc::CreateCustomChannel(target, credentials, args);

  client.access_token_ = std::move(config.access_token);
  client.retry_ = config.retry.value_or(RetryConfig{});
  client.transport_ = config.transport;
  return client;
}

std::expected<SdkClient, SdkBuildError> build_vcs_client(std::string_view access_token, std::string_view api_base,
                                                         std::optional<RetryConfig> retry) {
  SdkClientConfig config;
  config.retry = retry;
  config.base_url = std::string(api_base) + "/v1";
  config.access_token = std::string(access_token);
  TransportOptions transport;
  transport.connect_timeout = std::chrono::seconds(5);
  transport.request_timeout = std::chrono::seconds(10);
  transport.keep_alive_interval = std::chrono::seconds(15);
  transport.keep_alive_timeout = std::chrono::seconds(5);
  transport.keep_alive_while_idle = true;
  config.transport = transport;
  return SdkClient::create(std::move(config));
}

}  // namespace orvix_dev::client
