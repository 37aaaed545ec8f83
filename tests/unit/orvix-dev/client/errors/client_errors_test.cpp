/*
 * Pins down how the client's error types print, classify and copy, with most tests driven by
 * tables of cases. The checks follow an error's path through the layers: an HTTP failure or
 * validation report is wrapped in a GeneralError, from_general_error sorts it into a RestError
 * variant, and SdkError then holds either that or a VcsError around a gRPC status. Two texts are
 * compared throughout: display(), a readable sentence, and debug(), which spells out the nested
 * structure. The expected strings are exact, so a change of punctuation, quoting or wording fails
 * here. The tests share only the report_error() helper and no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "orvix-dev/client/errors/error.h"
#include "orvix-dev/client/errors/revision_selector.h"

namespace orvix_dev::client {
namespace {

using grpc::StatusCode;

// With an empty message the text stops after the code's description: there is no trailing comma
// and no empty message part.
TEST(GrpcStatusText, EveryCodeWithoutMessage) {
  struct Case {
    StatusCode code;
    const char* text;
  };
  const Case cases[] = {
      {StatusCode::OK, "code: 'The operation completed successfully'"},
      {StatusCode::CANCELLED, "code: 'The operation was cancelled'"},
      {StatusCode::UNKNOWN, "code: 'Unknown error'"},
      {StatusCode::INVALID_ARGUMENT, "code: 'Client specified an invalid argument'"},
      {StatusCode::DEADLINE_EXCEEDED, "code: 'Deadline expired before operation could complete'"},
      {StatusCode::NOT_FOUND, "code: 'Some requested entity was not found'"},
      {StatusCode::ALREADY_EXISTS, "code: 'Some entity that we attempted to create already exists'"},
      {StatusCode::PERMISSION_DENIED, "code: 'The caller does not have permission to execute the specified operation'"},
      {StatusCode::RESOURCE_EXHAUSTED, "code: 'Some resource has been exhausted'"},
      {StatusCode::FAILED_PRECONDITION, "code: 'The system is not in a state required for the operation's execution'"},
      {StatusCode::ABORTED, "code: 'The operation was aborted'"},
      {StatusCode::OUT_OF_RANGE, "code: 'Operation was attempted past the valid range'"},
      {StatusCode::UNIMPLEMENTED, "code: 'Operation is not implemented or not supported'"},
      {StatusCode::INTERNAL, "code: 'Internal error'"},
      {StatusCode::UNAVAILABLE, "code: 'The service is currently unavailable'"},
      {StatusCode::DATA_LOSS, "code: 'Unrecoverable data loss or corruption'"},
      {StatusCode::UNAUTHENTICATED, "code: 'The request does not have valid authentication credentials'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VcsError::grpc(GrpcStatus::local(c.code, "")).display(), c.text) << int(c.code);
  }
}

TEST(GrpcStatusText, MessageSourceAndEscapes) {
  struct Case {
    const char* what;
    // Held by value, so the status that the first row reads through status_error(...).status() is
    // copied while the temporary error that owns it is still alive.
    GrpcStatus status;
    const char* text;
  };
  // The source is set afterwards because local() is given just a code and a message here. In the
  // text it comes last and unquoted, after the quoted message.
  GrpcStatus with_source = GrpcStatus::local(StatusCode::UNAVAILABLE, "down");
  with_source.source = GeneralError::msg("connection reset");
  const Case cases[] = {
      {"status_error message in quotes",
       *status_error(StatusCode::INTERNAL, "change has no current commit (unexpected server state)").status(),
       "code: 'Internal error', message: \"change has no current commit (unexpected server "
       "state)\""},
      {"quote, backslash and control characters escaped", GrpcStatus::local(StatusCode::NOT_FOUND, "a\"b\\c\nd\x01"),
       "code: 'Some requested entity was not found', message: \"a\\\"b\\\\c\\nd\\u{1}\""},
      {"source after message", with_source,
       "code: 'The service is currently unavailable', message: \"down\", source: connection "
       "reset"},
      {"out-of-range code is unknown", GrpcStatus::from_grpc(grpc::Status(StatusCode(20), "")), "code: 'Unknown error'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.display(), c.text) << c.what;
}

TEST(VcsErrorTest, StatusErrorAndPayloadTooLarge) {
  VcsError e = status_error(StatusCode::FAILED_PRECONDITION, "ref does not point to a commit");
  // ASSERT rather than EXPECT, since the lines below dereference the pointer and must not run when
  // it is null.
  ASSERT_NE(e.status(), nullptr);
  EXPECT_EQ(e.status()->code, StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(e.status()->message, "ref does not point to a commit");
  EXPECT_TRUE(e.status()->details.empty());
  EXPECT_TRUE(e.status()->metadata.empty());
  EXPECT_FALSE(e.status()->source.has_value());

  // The prefix stays as it is when the detail is empty, so the text ends in a colon and a space.
  EXPECT_EQ(VcsError::payload_too_large("").display(), "request exceeds VCS apply-ops limits: ");
  EXPECT_EQ(VcsError::payload_too_large("too many ops").display(), "request exceeds VCS apply-ops limits: too many ops");

  // Copies are deep: the boxed status is not shared.
  VcsError copy = e;
  // Different addresses show two separate status objects; the equal text on the next line shows
  // that the content came along.
  EXPECT_NE(copy.status(), e.status());
  EXPECT_EQ(copy.display(), e.display());
}

// Builds one failed length rule on path.org under a context layer. The value parameter is already
// the two quote characters, so it prints as value: "" without further quoting. The full text is:
// parameter validation: path.org: length (min: 1, value: "").
GeneralError report_error() {
  ValidationReport report;
  report.add({"path.org", "length", {{"min", "1"}, {"value", "\"\""}}});
  return GeneralError::wrap(report).context("parameter validation");
}

TEST(RestErrorText, Variants) {
  struct Case {
    const char* what;
    RestError error;
    const char* text;
  };
  // Variants differ in how much of a wrapped error they show. InvalidRequest prints the whole
  // chain, so the user sees which parameter failed, while Client prints just the outermost
  // context, "outer", and drops "inner". Transport prints a phrase that follows the curl code; the
  // detail with the address and port is left out.
  const Case cases[] = {
      {"client error", RestError::ClientError{404, "{\"error\":{}}"}, "http 404: {\"error\":{}}"},
      {"server error with empty body", RestError::ServerError{503, ""}, "http 503: "},
      {"unexpected response", RestError::UnexpectedResponse{}, "unexpected REST response status"},
      {"invalid request: full text", RestError::InvalidRequest{report_error()},
       "parameter validation: path.org: length (min: 1, value: \"\")"},
      {"client: context message only", RestError::Client{GeneralError::msg("inner").context("outer")}, "outer"},
      {"transport: the HTTP error's own text",
       RestError::Transport{HttpError(HttpError::Kind::Request, CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 9")},
       "error sending request: Couldn't connect to server"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text) << c.what;
}

// Bodies are quoted and escaped in debug text. A Client holding a plain message prints as that
// quoted string alone, and adding a context turns it into an Error with context and source fields.
TEST(RestErrorDebug, Variants) {
  EXPECT_EQ(RestError(RestError::ServerError{503, "busy"}).debug(), "ServerError { status: 503, body: \"busy\" }");
  EXPECT_EQ(RestError(RestError::ClientError{404, "a\"b"}).debug(), "ClientError { status: 404, body: \"a\\\"b\" }");
  EXPECT_EQ(RestError(RestError::UnexpectedResponse{}).debug(), "UnexpectedResponse");
  EXPECT_EQ(RestError(RestError::Client{GeneralError::msg("URL cannot be a base")}).debug(), "Client(\"URL cannot be a base\")");
  EXPECT_EQ(RestError(RestError::Client{GeneralError::msg("x").context("y")}).debug(),
            "Client(Error { context: \"y\", source: \"x\" })");
}

// Classification looks at what the GeneralError carries. A validation report becomes
// InvalidRequest, HTTP errors of the Request and Body kinds become Transport, and builder errors,
// decode errors and everything else tried here become Client.
TEST(RestErrorClassify, FromGeneralError) {
  enum Expect { kInvalidRequest, kClient, kTransport };
  struct Case {
    const char* what;
    GeneralError error;
    Expect expect;
    const char* text;
  };
  // Used both directly and inside a RequestHookError. Both rows expect the same variant and text,
  // so a hook layer must not hide the HTTP error it carries.
  HttpError refused(HttpError::Kind::Request, CURLE_COULDNT_CONNECT, "refused");
  // The decode row has curl code 0 and shows its own detail, "bad gzip". The Request and Body rows
  // carry a real curl code and show the phrase for that code, even where the detail is "refused"
  // or empty.
  const Case cases[] = {
      {"validation report", report_error(), kInvalidRequest, "parameter validation: path.org: length (min: 1, value: \"\")"},
      {"builder kind", GeneralError::wrap(HttpError::builder("URL has no host")), kClient, "builder error: URL has no host"},
      {"decode kind", GeneralError::wrap(HttpError(HttpError::Kind::Decode, 0, "bad gzip")), kClient,
       "error decoding response body: bad gzip"},
      {"request kind", GeneralError::wrap(refused), kTransport, "error sending request: Couldn't connect to server"},
      {"body kind", GeneralError::wrap(HttpError(HttpError::Kind::Body, CURLE_RECV_ERROR, "")), kTransport,
       "error reading response body: Failure when receiving data from the peer"},
      {"hook layer carrying an HTTP error", GeneralError::wrap(RequestHookError(refused)), kTransport,
       "error sending request: Couldn't connect to server"},
      {"hook layer carrying a general error", GeneralError::wrap(RequestHookError(GeneralError::msg("hook failed"))), kClient,
       "hook failed"},
      {"anything else", GeneralError::msg("URL cannot be a base"), kClient, "URL cannot be a base"},
  };
  for (const auto& c : cases) {
    RestError e = RestError::from_general_error(c.error);
    // get<T>() gives null unless the error holds that variant, so a non-null result identifies the
    // class chosen. The text is compared separately below because two variants could print alike.
    switch (c.expect) {
      case kInvalidRequest: EXPECT_NE(e.get<RestError::InvalidRequest>(), nullptr) << c.what; break;
      case kClient: EXPECT_NE(e.get<RestError::Client>(), nullptr) << c.what; break;
      case kTransport: EXPECT_NE(e.get<RestError::Transport>(), nullptr) << c.what; break;
    }
    EXPECT_EQ(e.display(), c.text) << c.what;
  }
}

// Among the statuses listed, 408, 429, 502, 503 and 504 count as transient. A plain 500 does not,
// so being a server error is not enough by itself.
TEST(RestErrorClassify, TransientRule) {
  struct Case {
    RestError error;
    bool transient;
  };
  // The kind stays Request and the detail empty, so only the curl code can make the transport rows
  // differ: failing to connect, failing to resolve the host and timing out are transient, while a
  // receive error or too many redirects is not.
  auto transport = [](int code) { return RestError::Transport{HttpError(HttpError::Kind::Request, code, "")}; };
  const Case cases[] = {
      {RestError::ClientError{408, ""}, true},
      {RestError::ClientError{429, ""}, true},
      {RestError::ClientError{400, ""}, false},
      {RestError::ClientError{404, ""}, false},
      {RestError::ServerError{500, ""}, false},
      {RestError::ServerError{501, ""}, false},
      {RestError::ServerError{502, ""}, true},
      {RestError::ServerError{503, ""}, true},
      {RestError::ServerError{504, ""}, true},
      {RestError::ServerError{505, ""}, false},
      {transport(CURLE_COULDNT_CONNECT), true},
      {transport(CURLE_COULDNT_RESOLVE_HOST), true},
      {transport(CURLE_OPERATION_TIMEDOUT), true},
      {transport(CURLE_RECV_ERROR), false},
      {transport(CURLE_TOO_MANY_REDIRECTS), false},
      {RestError::UnexpectedResponse{}, false},
      {RestError::InvalidRequest{report_error()}, false},
      {RestError::Client{GeneralError::msg("x")}, false},
  };
  // Rows have no name column, so the debug text identifies the failing one.
  for (const auto& c : cases) EXPECT_EQ(c.error.is_transient(), c.transient) << c.error.debug();
}

TEST(GeneralErrorTest, TextsCausesAndTakingOut) {
  HttpError http(HttpError::Kind::Request, CURLE_COULDNT_CONNECT, "Failed to connect");
  // Each context() call adds an outer layer: display() shows the newest one alone, while
  // full_text() joins them from the outside in and ends with the HTTP error's detail, "Failed to
  // connect", which its display text omits.
  GeneralError e = GeneralError::wrap(http).context("middle").context("top");
  EXPECT_EQ(e.display(), "top");
  EXPECT_EQ(e.full_text(), "top: middle: error sending request: Couldn't connect to server: Failed to connect");
  // The type lookup reaches through both context layers to the wrapped HttpError.
  EXPECT_TRUE(e.is<HttpError>());
  EXPECT_FALSE(e.is<ValidationReport>());
  ASSERT_NE(e.get<HttpError>(), nullptr);
  // take() is called on an rvalue and moves the error out, so e is not used again; the checks
  // below work on the taken value and on a fresh error.
  std::optional<HttpError> taken = std::move(e).take<HttpError>();
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->is_connect());

  GeneralError m = GeneralError::msg("plain");
  EXPECT_EQ(m.full_text(), "plain");
  ASSERT_NE(m.message(), nullptr);
  EXPECT_EQ(*m.message(), "plain");
  EXPECT_EQ(m.debug(), "\"plain\"");
}

TEST(SdkBuildErrorText, Variants) {
  struct Case {
    SdkBuildError error;
    const char* text;
    // Null in rows where only display() is checked.
    const char* debug;
  };
  const Case cases[] = {
      {SdkBuildError::ApiClient{GeneralError::wrap(UrlError{UrlError::Kind::EmptyHost}).context("parsing base url")},
       "REST API client initialization failed: parsing base url",
       "ApiClient(Error { context: \"parsing base url\", source: EmptyHost })"},
      {SdkBuildError::HttpClient{HttpError::builder("no TLS backend")},
       "HTTP client initialization failed: builder error: no TLS backend", nullptr},
      {SdkBuildError::InvalidHeader{}, "invalid HTTP header value: failed to parse header value",
       "InvalidHeader(InvalidHeaderValue)"},
      {SdkBuildError::InvalidGrpcEndpoint{UriError{UriError::Kind::InvalidPort}}, "invalid gRPC endpoint: invalid port",
       "InvalidGrpcEndpoint(InvalidUri(InvalidPort))"},
      {SdkBuildError::InvalidApiBaseUrl{UrlError{UrlError::Kind::RelativeUrlWithoutBase}},
       "invalid API base URL: relative URL without a base", "InvalidApiBaseUrl(RelativeUrlWithoutBase)"},
      {SdkBuildError::InvalidApiBaseUrl{UrlError{UrlError::Kind::SetHostOnCannotBeABaseUrl}},
       "invalid API base URL: a cannot-be-a-base URL doesn\u2019t have a host to set", nullptr},
      {SdkBuildError::InvalidApiBaseUrl{UrlError{UrlError::Kind::Overflow}},
       "invalid API base URL: URLs more than 4 GB are not supported", nullptr},
      {SdkBuildError::TlsConfig{GrpcTransportError{GrpcTransportError::Kind::UnixSocketTls}},
       "gRPC TLS configuration failed: cannot apply TLS config for unix domain socket", nullptr},
      {SdkBuildError::InvalidUserAgent{GrpcTransportError{GrpcTransportError::Kind::InvalidUserAgent}},
       "invalid gRPC user agent: user agent is not a valid header value",
       "InvalidUserAgent(GrpcTransportError { kind: InvalidUserAgent })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    if (c.debug) {
      EXPECT_EQ(c.error.debug(), c.debug);
    }
  }
  // These kinds have no row above, so their texts are checked directly, without the prefix a build
  // error puts in front.
  EXPECT_EQ(UriError{UriError::Kind::SchemeTooLong}.display(), "scheme too long");
  EXPECT_EQ(UriError{UriError::Kind::PathNotStartingWithSlash}.display(), "path does not start with slash");
  EXPECT_EQ(UrlError{UrlError::Kind::IdnaError}.display(), "invalid international domain name");
}

// Display passes the inner error's text through unchanged, while debug adds a Vcs(...) or
// Rest(...) wrapper naming the side. Debug also prints the empty message and the None source that
// display leaves out.
TEST(SdkErrorTest, TextAndDebugOfBothSides) {
  SdkError vcs = status_error(StatusCode::UNAVAILABLE, "");
  EXPECT_EQ(vcs.display(), "code: 'The service is currently unavailable'");
  EXPECT_EQ(vcs.debug(), "Vcs(Grpc(Status { code: Unavailable, message: \"\", source: None }))");
  SdkError rest = RestError(RestError::ClientError{404, "nope"});
  EXPECT_EQ(rest.display(), "http 404: nope");
  EXPECT_EQ(rest.debug(), "Rest(ClientError { status: 404, body: \"nope\" })");
  EXPECT_EQ(SdkError(VcsError::payload_too_large("x")).debug(), "Vcs(PayloadTooLarge(\"x\"))");
}

TEST(SdkContextTest, TextAndDebug) {
  SdkContext ctx{"list_bookmarks", "acme/widgets"};
  EXPECT_EQ(ctx.display(), "list_bookmarks on acme/widgets");
  EXPECT_EQ(ctx.debug(), "SdkContext { op: \"list_bookmarks\", resource: \"acme/widgets\" }");
}

TEST(RevisionSelectorTest, TextAndDebug) {
  vcs_proto::ChangeId::Raw raw{};
  // Bytes 0 to 15 run through all sixteen low digits. Display writes hex with the letters z down
  // to k standing for 0 to 15, so byte 0 gives zz, byte 1 gives zy and byte 15 gives zk. Debug
  // lists the same bytes in decimal.
  for (int i = 0; i < 16; ++i) raw[i] = static_cast<std::uint8_t>(i);
  const vcs_proto::ChangeId id(raw);
  struct Case {
    RevisionSelector rev;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {RevisionSelector::bookmark("main"), "main", "Bookmark(\"main\")"},
      {RevisionSelector::change(id), "zzzyzxzwzvzuztzszrzqzpzoznzmzlzk",
       "Change(ChangeId([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]))"},
      {RevisionSelector::empty_root(), "<empty-root>", "EmptyRoot"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rev.display(), c.text);
    EXPECT_EQ(c.rev.debug(), c.debug);
  }
}

}  // namespace
}  // namespace orvix_dev::client
