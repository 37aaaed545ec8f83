#pragma once
// SdkBuildError: what construction of the service client returns. Each text is a fixed
// prefix followed by the held error's text.
//   ApiClient(GeneralError)            "REST API client initialization failed: "  (plain text)
//   HttpClient(HttpError)              "HTTP client initialization failed: "
//   InvalidHeader(InvalidHeaderValue)  "invalid HTTP header value: "
//   InvalidGrpcEndpoint(UriError)      "invalid gRPC endpoint: "
//   InvalidApiBaseUrl(UrlError)        "invalid API base URL: "
//   TlsConfig(GrpcTransportError)      "gRPC TLS configuration failed: "
//   InvalidUserAgent(GrpcTransportError) "invalid gRPC user agent: "

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "orvix-dev/client/errors/general_error.h"
#include "orvix-dev/client/errors/http_error.h"

namespace orvix_dev::client {

// A header value with a byte below 0x20 other than tab, or 0x7F.
struct InvalidHeaderValue {
  [[nodiscard]] std::string display() const { return "failed to parse header value"; }
  [[nodiscard]] std::string debug() const { return "InvalidHeaderValue"; }
  [[nodiscard]] std::string debug_form() const { return debug(); }
};

// The URI parser's error (gRPC endpoint).
struct UriError {
  enum class Kind : std::uint8_t {
    InvalidUriChar,
    InvalidScheme,
    InvalidAuthority,
    InvalidPort,
    InvalidFormat,
    SchemeMissing,
    AuthorityMissing,
    PathMissing,
    PathNotStartingWithSlash,
    TooLong,
    Empty,
    SchemeTooLong,
  };
  Kind kind;
  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }
};

// The URL parser's error (API base URL).
struct UrlError {
  enum class Kind : std::uint8_t {
    EmptyHost,
    IdnaError,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithoutBase,
    RelativeUrlWithCannotBeABaseBase,
    SetHostOnCannotBeABaseUrl,
    Overflow,
  };
  Kind kind;
  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }
};

// The gRPC transport's error.
struct GrpcTransportError {
  enum class Kind : std::uint8_t {
    Transport,
    InvalidUri,
    InvalidUserAgent,
    UnixSocketTls,
  };
  Kind kind;
  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }
};

class SdkBuildError {
 public:
  struct ApiClient {
    GeneralError error;
  };
  struct HttpClient {
    HttpError error;
  };
  struct InvalidHeader {
    InvalidHeaderValue error;
  };
  struct InvalidGrpcEndpoint {
    UriError error;
  };
  struct InvalidApiBaseUrl {
    UrlError error;
  };
  struct TlsConfig {
    GrpcTransportError error;
  };
  struct InvalidUserAgent {
    GrpcTransportError error;
  };
  using Variant =
      std::variant<ApiClient, HttpClient, InvalidHeader, InvalidGrpcEndpoint, InvalidApiBaseUrl, TlsConfig, InvalidUserAgent>;

  SdkBuildError(ApiClient v) : value_(std::move(v)) {}
  SdkBuildError(HttpClient v) : value_(std::move(v)) {}
  SdkBuildError(InvalidHeader v) : value_(v) {}
  SdkBuildError(InvalidGrpcEndpoint v) : value_(v) {}
  SdkBuildError(InvalidApiBaseUrl v) : value_(v) {}
  SdkBuildError(TlsConfig v) : value_(v) {}
  SdkBuildError(InvalidUserAgent v) : value_(v) {}

  [[nodiscard]] const Variant& value() const { return value_; }
  template <class V>
  [[nodiscard]] const V* get() const {
    return std::get_if<V>(&value_);
  }

  [[nodiscard]] std::string display() const;
  // InvalidHeader(InvalidHeaderValue) / InvalidApiBaseUrl(EmptyHost) / ...
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }

 private:
  Variant value_;
};

}  // namespace orvix_dev::client
