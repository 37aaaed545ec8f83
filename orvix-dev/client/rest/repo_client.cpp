/*
 * Looks a repository up over HTTP with libcurl, one transfer per call. The factory checks the
 * header values, initialises curl once for the process and stores a normalised base URL with
 * ready-made header lines. A lookup then checks both names, builds the target as text, merges the
 * stored headers with the trace headers and runs a blocking transfer whose callbacks fill a
 * Transfer on the stack. A failed transfer is classified by how far it got; a completed one is
 * sorted by status into a RepoLookupResponse, which map_rest_status turns into the record or a
 * RestError.
 */
#include "orvix-dev/client/rest/repo_client.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "orvix-dev/client/transport/channel/tls_policy.h"
#include "orvix-dev/client/rest/trace_context_injector.h"
#include "orvix-dev/client/errors/validation_report.h"
#include "orvix-dev/rest_model/body_text.h"
#include "orvix-dev/rest_model/json_body.h"
#include "orvix-dev/rest_model/rest_body_error.h"

namespace orvix_dev::client {

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Strings that curl hands out must go back through curl_free, not delete or free.
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

// A byte below 0x20 other than tab, or 0x7F, cannot be sent in a header value.
bool valid_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b < 0x20 && b != 0x09) || b == 0x7f) return false;
  }
  return true;
}

// One header line for curl; an empty value needs the "name;" form to be sent at all.
std::string header_line(std::string_view name, std::string_view value) {
  if (value.empty()) return std::string(name) + ";";
  return std::string(name) + ": " + std::string(value);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

UrlError::Kind url_error_kind(CURLUcode rc) {
  switch (rc) {
    case CURLUE_BAD_PORT_NUMBER: return UrlError::Kind::InvalidPort;
    case CURLUE_NO_HOST: return UrlError::Kind::EmptyHost;
    case CURLUE_BAD_IPV6: return UrlError::Kind::InvalidIpv6Address;
    case CURLUE_BAD_HOSTNAME: return UrlError::Kind::InvalidDomainCharacter;
    case CURLUE_OUT_OF_MEMORY: return UrlError::Kind::Overflow;
    // Covers every other code too, such as the one for the missing scheme of "host/v1": parse_url
    // passes no flags, so curl does not guess one.
    default: return UrlError::Kind::RelativeUrlWithoutBase;
  }
}

std::expected<CurlUrl, CURLUcode> parse_url(const std::string& text) {
  CurlUrl url(curl_url());
  if (!url) return std::unexpected(CURLUE_OUT_OF_MEMORY);
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(rc);
  }
  return url;
}

// Returns one part as curl holds it, without decoding. A part that is absent, such as a query the
// URL does not have, gives nullopt.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(url, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  CurlString owned(out);
  return std::string(owned.get());
}

// Percent-encodes one path segment of an http(s) URL: C0 controls, space, non-ASCII bytes and
// " # < > ? ` { } / % are encoded, and "\", which these schemes read as a separator;
// everything else is kept.
std::string encode_segment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    // "%" is encoded too, so a name that already looks encoded stays literal: "a%2Fb" becomes
    // "a%252Fb", and "a/b" becomes "a%2Fb", still one segment.
    const bool encode = b <= 0x20 || b >= 0x7f || b == '"' || b == '#' || b == '<' || b == '>' || b == '?' || b == '`' ||
                        b == '{' || b == '}' || b == '/' || b == '%' || b == '\\';
    if (encode) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

// Gives the value as a quoted JSON string. Invalid UTF-8 becomes the replacement character; the
// default handler would throw instead.
std::string json_text(std::string_view value) {
  return nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Adds at most one finding per name. The dot names have to be refused here because encode_segment
// leaves "." as it is.
void check_name(ValidationReport& report, std::string_view field, std::string_view value) {
  if (value.empty()) {
    report.add({std::string(field), "length", {{"min", "1"}, {"value", json_text(value)}}});
  } else if (value == "." || value == "..") {
    // A dot segment would address another endpoint instead of naming the repository.
    report.add({std::string(field), "not_dot_segment", {{"value", json_text(value)}}});
  }
}

// These statuses carry a body that is decoded as an ErrorResponse. Both read_response and
// transfer_failure ask here, so a change to the set moves the decoding and the kind of read error
// together.
bool documented_error_status(long status) {
  switch (status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 406:
    case 409:
    case 500: return true;
    default: return false;
  }
}

// A stop request before the response head arrives here as curl's aborted-by-callback code and so
// becomes Request through the default.
HttpError::Kind send_error_kind(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN: return HttpError::Kind::Builder;
    case CURLE_TOO_MANY_REDIRECTS: return HttpError::Kind::Redirect;
    default: return HttpError::Kind::Request;
  }
}

// State shared between one curl transfer and its callbacks, which get it as their user pointer. It
// has to stay in place until the transfer returns.
struct Transfer {
  std::string body;
  bool head_done = false;
  bool too_large = false;  // the body passed kMaxRestBodyBytes: the transfer was stopped
  std::stop_token stop;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The room left is compared, not the sum, so a large n cannot wrap. The body never passes the
  // limit, so the subtraction does not wrap either. With 4194300 bytes held, 4 more are taken and
  // 5 are refused.
  if (n > kMaxRestBodyBytes - t->body.size()) {
    t->too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  t->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // The blank line closes the head. From then on transfer_failure counts an error as one of the
  // body.
  if (line == "\r\n" || line == "\n") t->head_done = true;
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return makes curl abort the transfer, so a stop takes effect when curl next calls
  // this, not at once.
  return t->stop.stop_requested() ? 1 : 0;
}

// The lookup's URL: the base URL's path, then one segment per name. Built as text so that the
// segments keep their encoding exactly.
std::expected<std::string, GeneralError> lookup_url(const std::string& base_url, std::string_view org, std::string_view repo) {
  auto url = parse_url(base_url);
  if (!url) return std::unexpected(GeneralError::wrap(HttpError::builder("invalid base URL")));
  std::string path = url_part(url->get(), CURLUPART_PATH).value_or("/");
  for (const std::string_view name : {org, repo}) {
    // A base path of "/" already supplies the first separator; "/v1" with "a b" and "c" gives
    // "/v1/a%20b/c".
    if (path != "/") path += '/';
    path += encode_segment(name);
  }
  const std::size_t scheme_end = base_url.find("://");
  if (scheme_end == std::string::npos) return std::unexpected(GeneralError::wrap(HttpError::builder("URL has no host")));
  // Keeps scheme, host and port: the search starts after "://", whose own slashes would otherwise
  // end it. The path and query of the base are added back separately and a fragment is dropped.
  std::string target = base_url.substr(0, base_url.find_first_of("/?#", scheme_end + 3));
  target += path;
  if (auto query = url_part(url->get(), CURLUPART_QUERY)) target += "?" + *query;
  return target;
}

// The default headers, each unless an injected trace header has its name, then the trace
// headers whose values can be sent.
CurlSlist request_headers(const std::vector<std::string>& default_headers) {
  HeaderList trace = TraceContextInjector::inject();
  CurlSlist headers;
  auto append = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    // curl_slist_append returns the head of the list, which is the old pointer once the list has
    // an entry. Releasing before the reset keeps the deleter from freeing the list that was just
    // extended.
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const std::string& line : default_headers) {
    // The name ends at ":" or, in the form header_line uses for an empty value, at ";". Names are
    // compared in lower case because header names ignore case.
    const std::string name = lower(line.substr(0, line.find_first_of(":;")));
    bool replaced = false;
    for (const auto& [k, v] : trace) replaced = replaced || lower(k) == name;
    if (!replaced) append(line);
  }
  for (const auto& [k, v] : trace) {
    if (valid_header_value(v)) append(header_line(k, v));
  }
  return headers;
}

// GET of `target` into `transfer`, with the process's TLS policy and root certificates.
void set_request(CURL* h, const std::string& target, curl_slist* headers, Transfer& transfer, char* error_buffer) {
  // curl copies the URL and the other strings set here, but not the header list, the error buffer
  // or the Transfer. Those three must outlive the transfer, and get_repo keeps them as locals for
  // that.
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  // curl calls the progress function only when this is set to 0, and without those calls a stop
  // request would go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  if (const TlsPolicy* tls = installed_tls_policy()) {
    curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, tls->tls12_ciphers.c_str());
    curl_easy_setopt(h, CURLOPT_TLS13_CIPHERS, tls->tls13_ciphers.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, tls->groups.c_str());
  }
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  }
}

// Proxies (a plain-text request, its "authorization" header included, goes to none) and the
// transport's limits and keep-alive.
void set_connection(CURL* h, bool tls, const std::optional<TransportOptions>& transport) {
  if (!tls) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (!transport) return;
  if (transport->connect_timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transport->connect_timeout->count()));
  }
  if (transport->request_timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(transport->request_timeout->count()));
  }
  if (transport->keep_alive_interval) {
    // curl takes whole seconds here: 1500 ms rounds up to 2, and zero becomes 1.
    const long secs =
        std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(*transport->keep_alive_interval).count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, secs);
  }
}

// A transfer that failed: before the response head a send error, after it a body error (of
// the REST body when the status has a body the lookup decodes).
GeneralError transfer_failure(CURLcode rc, long status, const Transfer& transfer, const char* error_buffer) {
  if (!transfer.head_done || status == 0) {
    return GeneralError::wrap(RequestHookError(HttpError(send_error_kind(rc), rc, error_buffer)));
  }
  // The curl code for an oversized body is only a write error, caused by on_body's short count, so
  // the fixed text replaces it. At 404 the result is wrapped as a RestBodyError, at 503 it stays a
  // plain HttpError.
  HttpError body_error = transfer.too_large ? HttpError(HttpError::Kind::Body, 0, std::string(kRestBodyTooLarge))
                                            : HttpError(HttpError::Kind::Body, rc, error_buffer);
  if (status == 200 || documented_error_status(status)) {
    return GeneralError::wrap(rest_model::RestBodyError(rest_model::RestBodyError::Read{std::move(body_error)}));
  }
  return GeneralError::wrap(std::move(body_error));
}

// The status decides how the body is read.
std::expected<RepoLookupResponse, GeneralError> read_response(long status, const std::string& body) {
  const auto code = static_cast<std::uint16_t>(status);
  if (status == 200) {
    auto record = rest_model::decode_json_body<rest_model::Repo200ResponseRepo>(body);
    if (!record) return std::unexpected(GeneralError::wrap(std::move(record.error())));
    return RepoLookupResponse{RepoLookupResponse::Found{std::move(*record)}};
  }
  if (documented_error_status(status)) {
    // A documented status whose body does not decode gives a general error instead of a
    // RepoLookupResponse; a 503 with the same body keeps its status and its text.
    auto decoded = rest_model::decode_json_body<rest_model::ErrorResponse>(body);
    if (!decoded) return std::unexpected(GeneralError::wrap(std::move(decoded.error())));
    return RepoLookupResponse{RepoLookupResponse::DocumentedError{code, std::move(*decoded)}};
  }
  if (status >= 400 && status <= 599) {
    return RepoLookupResponse{RepoLookupResponse::OtherStatus{code, rest_model::utf8_lossy(body)}};
  }
  return RepoLookupResponse{RepoLookupResponse::Unexpected{code}};
}

std::once_flag curl_init_once;
// Written once under curl_init_once and kept, so that after a failed initialisation each later
// create reports the same error.
CURLcode curl_init_result = CURLE_OK;

}  // namespace

std::expected<rest_model::Repo200ResponseRepo, RestError> map_rest_status(RepoLookupResponse response) {
  using R = RepoLookupResponse;
  if (auto* found = std::get_if<R::Found>(&response.value)) return std::move(found->repo);
  if (auto* doc = std::get_if<R::DocumentedError>(&response.value)) {
    return std::unexpected(rest_model::error_response_into_rest_error(doc->status, std::move(doc->body)));
  }
  if (auto* other = std::get_if<R::OtherStatus>(&response.value)) {
    // 429 becomes a ClientError and 503 a ServerError; both keep the body text.
    if (other->status < 500) {
      return std::unexpected(RestError(RestError::ClientError{other->status, std::move(other->body)}));
    }
    return std::unexpected(RestError(RestError::ServerError{other->status, std::move(other->body)}));
  }
  return std::unexpected(RestError(RestError::UnexpectedResponse{}));
}

std::expected<RepoClient, SdkBuildError> RepoClient::create(std::string_view base_url, std::optional<std::string> access_token,
                                                            std::string user_agent, std::optional<TransportOptions> transport) {
  if (!valid_header_value(user_agent)) return std::unexpected(SdkBuildError::InvalidHeader{});
  std::string authorization;
  if (access_token) {
    authorization = "Bearer " + *access_token;
    if (!valid_header_value(authorization)) return std::unexpected(SdkBuildError::InvalidHeader{});
  }

  std::call_once(curl_init_once, [] { curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (curl_init_result != CURLE_OK) {
    return std::unexpected(
        SdkBuildError::HttpClient{HttpError(HttpError::Kind::Builder, curl_init_result, "libcurl initialisation failed")});
  }

  auto url = parse_url(std::string(base_url));
  if (!url) {
    return std::unexpected(
        SdkBuildError::ApiClient{GeneralError::wrap(UrlError{url_error_kind(url.error())}).context("parsing base url")});
  }
  // Stored in curl's normalised form, so lookup_url works on text that has parsed once and holds a
  // "://".
  auto normalised = url_part(url->get(), CURLUPART_URL);
  if (!normalised) {
    return std::unexpected(
        SdkBuildError::ApiClient{GeneralError::wrap(UrlError{UrlError::Kind::EmptyHost}).context("parsing base url")});
  }

  RepoClient client;
  client.tls_ = url_part(url->get(), CURLUPART_SCHEME) == std::optional<std::string>("https");
  client.base_url_ = std::move(*normalised);
  client.user_agent_ = std::move(user_agent);
  client.has_token_ = access_token.has_value();
  // Reads the member, since the parameter was moved from above. An empty user agent gives
  // "user-agent;", which sends the header with no value.
  client.default_headers_.push_back(header_line("user-agent", client.user_agent_));
  if (access_token) client.default_headers_.push_back(header_line("authorization", authorization));
  client.transport_ = std::move(transport);
  return client;
}

std::expected<RepoLookupResponse, GeneralError> RepoClient::get_repo(std::string_view org, std::string_view repo,
                                                                     std::stop_token stop) const {
  ValidationReport report;
  check_name(report, "path.org", org);
  check_name(report, "path.repo", repo);
  if (!report.empty()) return std::unexpected(GeneralError::wrap(std::move(report)).context("parameter validation"));
  auto target = lookup_url(base_url_, org, repo);
  if (!target) return std::unexpected(std::move(target.error()));

  CurlEasy easy(curl_easy_init());
  if (!easy) return std::unexpected(GeneralError::wrap(HttpError::builder("cannot create a request")));
  const CurlSlist headers = request_headers(default_headers_);
  Transfer transfer;
  transfer.stop = std::move(stop);
  char error_buffer[CURL_ERROR_SIZE] = {0};
  set_request(easy.get(), *target, headers.get(), transfer, error_buffer);
  set_connection(easy.get(), tls_, transport_);

  const CURLcode rc = curl_easy_perform(easy.get());
  long status = 0;
  // Read before rc is examined, because a failed transfer may still have a status; it stays 0 when
  // no response arrived.
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) return std::unexpected(transfer_failure(rc, status, transfer, error_buffer));
  return read_response(status, transfer.body);
}

}  // namespace orvix_dev::client
