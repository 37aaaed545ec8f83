/*
 * Gives the errors of client construction their plain and debug texts. The URI, URL and gRPC
 * transport errors carry only a kind, which lookup uses as an index into a constant table of names
 * and sentences. SdkBuildError sits on top: it visits the error it holds, asks that error for its
 * own text and puts a prefix or the alternative's name around it.
 */
#include "orvix-dev/client/errors/sdk_build_error.h"

#include <array>

#include "orvix-dev/client/errors/debug_text.h"
#include "platform/overloaded.h"

namespace orvix_dev::client {

namespace {

using orvix::platform::Overloaded;

// One table row: name goes into debug output, text into display output. Both view string literals,
// so they stay valid for the whole program.
struct KindText {
  std::string_view name;
  std::string_view text;
};

// Rows follow the order of UriError::Kind, since the enumerator's value is the row index: TooLong
// is 9 and must stay the tenth row.
constexpr std::array<KindText, 12> kUriKinds{{
    {"InvalidUriChar", "invalid uri character"},
    {"InvalidScheme", "invalid scheme"},
    {"InvalidAuthority", "invalid authority"},
    {"InvalidPort", "invalid port"},
    {"InvalidFormat", "invalid format"},
    {"SchemeMissing", "scheme missing"},
    {"AuthorityMissing", "authority missing"},
    {"PathMissing", "path missing"},
    {"PathNotStartingWithSlash", "path does not start with slash"},
    {"TooLong", "uri too long"},
    {"Empty", "empty string"},
    {"SchemeTooLong", "scheme too long"},
}};

// Same rule for UrlError::Kind. A new enumerator needs a row at the same position and a larger
// array size; a size raised without a row still compiles and leaves empty texts.
constexpr std::array<KindText, 10> kUrlKinds{{
    {"EmptyHost", "empty host"},
    {"IdnaError", "invalid international domain name"},
    {"InvalidPort", "invalid port number"},
    {"InvalidIpv4Address", "invalid IPv4 address"},
    {"InvalidIpv6Address", "invalid IPv6 address"},
    {"InvalidDomainCharacter", "invalid domain character"},
    {"RelativeUrlWithoutBase", "relative URL without a base"},
    {"RelativeUrlWithCannotBeABaseBase", "relative URL with a cannot-be-a-base base"},
    {"SetHostOnCannotBeABaseUrl", "a cannot-be-a-base URL doesn\u2019t have a host to set"},
    {"Overflow", "URLs more than 4 GB are not supported"},
}};

// In the order of GrpcTransportError::Kind.
constexpr std::array<KindText, 4> kTransportKinds{{
    {"Transport", "transport error"},
    {"InvalidUri", "invalid URI"},
    {"InvalidUserAgent", "user agent is not a valid header value"},
    {"UnixSocketTls", "cannot apply TLS config for unix domain socket"},
}};

// There is no bounds check, so kind must be a declared enumerator of the enum that the table
// belongs to. The compiler does not tie table and enum together, because K is deduced freely.
template <std::size_t N, class K>
const KindText& lookup(const std::array<KindText, N>& table, K kind) {
  return table[static_cast<std::size_t>(kind)];
}

}  // namespace

std::string UriError::display() const { return std::string(lookup(kUriKinds, kind).text); }
// The extra layer shows up when nested: a bad endpoint prints as
// InvalidGrpcEndpoint(InvalidUri(TooLong)), whereas a URL error adds only its bare name.
std::string UriError::debug() const { return debug_text::debug_tuple("InvalidUri", lookup(kUriKinds, kind).name); }

std::string UrlError::display() const { return std::string(lookup(kUrlKinds, kind).text); }
std::string UrlError::debug() const { return std::string(lookup(kUrlKinds, kind).name); }

std::string GrpcTransportError::display() const { return std::string(lookup(kTransportKinds, kind).text); }
std::string GrpcTransportError::debug() const {
  return debug_text::DebugRecord("GrpcTransportError").field("kind", lookup(kTransportKinds, kind).name).finish();
}

// TlsConfig and InvalidUserAgent hold the same error type, so only the alternative, and with it
// the prefix, tells them apart.
std::string SdkBuildError::display() const {
  return std::visit(Overloaded{
                        [](const ApiClient& e) { return "REST API client initialization failed: " + e.error.display(); },
                        [](const HttpClient& e) { return "HTTP client initialization failed: " + e.error.display(); },
                        [](const InvalidHeader& e) { return "invalid HTTP header value: " + e.error.display(); },
                        [](const InvalidGrpcEndpoint& e) { return "invalid gRPC endpoint: " + e.error.display(); },
                        [](const InvalidApiBaseUrl& e) { return "invalid API base URL: " + e.error.display(); },
                        [](const TlsConfig& e) { return "gRPC TLS configuration failed: " + e.error.display(); },
                        [](const InvalidUserAgent& e) { return "invalid gRPC user agent: " + e.error.display(); },
                    },
                    value_);
}

std::string SdkBuildError::debug() const {
  using debug_text::debug_tuple;
  return std::visit(Overloaded{
                        [](const ApiClient& e) { return debug_tuple("ApiClient", e.error.debug()); },
                        [](const HttpClient& e) { return debug_tuple("HttpClient", e.error.debug()); },
                        [](const InvalidHeader& e) { return debug_tuple("InvalidHeader", e.error.debug()); },
                        [](const InvalidGrpcEndpoint& e) { return debug_tuple("InvalidGrpcEndpoint", e.error.debug()); },
                        [](const InvalidApiBaseUrl& e) { return debug_tuple("InvalidApiBaseUrl", e.error.debug()); },
                        [](const TlsConfig& e) { return debug_tuple("TlsConfig", e.error.debug()); },
                        [](const InvalidUserAgent& e) { return debug_tuple("InvalidUserAgent", e.error.debug()); },
                    },
                    value_);
}

}  // namespace orvix_dev::client
