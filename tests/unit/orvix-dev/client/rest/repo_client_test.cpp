// RepoClient::get_repo and map_rest_status against the fake service's REST lookup.

#include <gtest/gtest.h>

#include "orvix-dev/client/rest/repo_client.h"
#include "orvix-dev/client/rest/trace_context_injector.h"
#include "orvix-dev/rest_model/rest_body_error.h"
#include "tests/unit/orvix-dev/client_test_support.h"

namespace orvix_dev::client {
namespace {

using nlohmann::json;
using rest_model::Repo200ResponseRepo;

// Drives RepoClient against a fake HTTP service that records the requests it receives and can be
// scripted with answers. A lookup has two stages: get_repo makes the exchange, and map_rest_status
// turns its answer into a repository or an error. The fixture's lookup joins them and folds a
// failed exchange into the same RestError, while tests that care which stage fails call the two
// separately. Results are then checked against the journal, which shows what really went over the
// wire. SetUp seeds the "widgets" repository that most tests ask for under "acme".
class RepoClientTest : public orvix::testing::FakeServiceSuite {
 protected:
  void SetUp() override {
    FakeServiceSuite::SetUp();
    // The seed leaves out default_bookmark and head_change_id, so the values the first test
    // expects for them come from the service. The offset in created_at and the order of the
    // upstream keys are deliberate inputs to that test too.
    seed("widgets", {{"id", "repo-widgets"},
                     {"tags", {{"team", "core"}}},
                     {"upstream", {{"url", "git@example:w"}, {"mirror", true}}},
                     {"created_at", "2024-05-01T12:00:00+02:00"}});
  }

  // std::nullopt and an empty string are different tokens: the first sends no authorization
  // header, the second still sends one.
  static RepoClient client(std::optional<std::string> token = "test-token", std::string user_agent = "orvix-test/1") {
    TransportOptions t;
    t.connect_timeout = std::chrono::seconds(5);
    t.request_timeout = std::chrono::seconds(10);
    auto c = RepoClient::create(fake().base_url() + "/v1", std::move(token), std::move(user_agent), t);
    // ASSERT_TRUE can only be used in a function returning void, so this helper has to check with
    // EXPECT_TRUE.
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  static std::expected<Repo200ResponseRepo, RestError> lookup(const RepoClient& c, std::string_view org, std::string_view repo) {
    auto attempt = c.get_repo(org, repo);
    // get_repo fails with a broader error type than map_rest_status, so it is converted here to
    // let callers inspect one type for both stages.
    if (!attempt) return std::unexpected(RestError::from_general_error(std::move(attempt.error())));
    return map_rest_status(std::move(*attempt));
  }
};

TEST_F(RepoClientTest, FindsTheRepositoryWithTheDefaultHeaders) {
  auto repo = lookup(client(), "acme", "widgets");
  ASSERT_TRUE(repo.has_value()) << repo.error().display();
  EXPECT_EQ(repo->id, "repo-widgets");
  EXPECT_EQ(repo->org, "acme");
  EXPECT_EQ(repo->name, "widgets");
  EXPECT_EQ(repo->default_bookmark, "main");
  // The id is not part of the seed, so only its length is pinned.
  EXPECT_EQ(repo->head_change_id.size(), 32u);
  EXPECT_EQ(repo->tags, (std::map<std::string, std::string>{{"team", "core"}}));
  ASSERT_TRUE(repo->upstream.has_value());
  // The dump lists keys in sorted order, so "mirror" comes first although the seed gave "url"
  // first.
  EXPECT_EQ(repo->upstream->dump(), R"({"mirror":true,"url":"git@example:w"})");
  // 12:00 at +02:00 is 10:00 UTC.
  EXPECT_EQ(repo->created_at,
            rest_model::UtcInstant::from(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(10)));

  const json entries = rest_journal();
  // Exactly one entry means that the lookup costs one request, with no probe or repeat.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["method"], "GET");
  // The "/v1" comes from the base URL passed in client(); get_repo appends only the two names.
  EXPECT_EQ(entries[0]["path"], "/v1/acme/widgets");
  EXPECT_EQ(entries[0]["headers"]["authorization"], "Bearer test-token");
  EXPECT_EQ(entries[0]["headers"]["user-agent"], "orvix-test/1");
}

TEST_F(RepoClientTest, WithoutATokenNoAuthorizationIsSent) {
  auto repo = lookup(client(std::nullopt), "acme", "widgets");
  ASSERT_FALSE(repo.has_value());
  ASSERT_NE(repo.error().get<RestError::ClientError>(), nullptr);
  EXPECT_EQ(repo.error().status(), 401);
  // The journal entry shows that the 401 is the service's answer to a request really sent, not a
  // refusal inside the client.
  const json entries = rest_journal();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0]["headers"].contains("authorization"));
}

TEST_F(RepoClientTest, NamesTravelAsOnePercentEncodedSegmentEach) {
  struct Case {
    const char* what;
    std::string name;
    std::string path;
  };
  // For example, in "a/b c%" the slash becomes %2F, the blank %20 and the percent sign %25, so the
  // name cannot add a path segment. In "%2e%2E" the percent signs themselves are encoded, giving
  // %252e%252E, so decoding once restores the name instead of producing "..".
  const Case cases[] = {
      {"slash, blank and percent", "a/b c%", "/v1/acme/a%2Fb%20c%25"},
      // http(s) URLs read a backslash as a path separator.
      {"backslash", "a\\..\\b", "/v1/acme/a%5C..%5Cb"},
      {"query, fragment and braces", "q?#{}", "/v1/acme/q%3F%23%7B%7D"},
      {"encoded dots stay literal", "%2e%2E", "/v1/acme/%252e%252E"},
  };
  const RepoClient c = client();
  for (const auto& tc : cases) {
    // The record is seeded under the raw name, so finding it shows that the encoded path decodes
    // to exactly that name.
    seed(tc.name);
    auto repo = lookup(c, "acme", tc.name);
    ASSERT_TRUE(repo.has_value()) << tc.what << ": " << repo.error().display();
    EXPECT_EQ(repo->name, tc.name) << tc.what;
    // The journal grows over the cases, so the last entry is the one that belongs to this lookup.
    EXPECT_EQ(rest_journal().back()["path"], tc.path) << tc.what;
  }
}

// Percent-encoding leaves dots as they are, so "." and ".." cannot be made harmless the way a
// slash can, and an empty name would leave an empty segment. Such names therefore end as
// InvalidRequest before anything is sent.
TEST_F(RepoClientTest, InvalidNamesAreRefusedWithoutARequest) {
  struct Case {
    const char* what;
    std::string org, repo;
    std::string text;
  };
  // Validation does not stop at the first bad parameter: with both names empty the text holds both
  // findings, path.org first, joined by "; ".
  const Case cases[] = {
      {"empty organisation", "", "widgets", "parameter validation: path.org: length (min: 1, value: \"\")"},
      {"both empty", "", "",
       "parameter validation: path.org: length (min: 1, value: \"\"); path.repo: length (min: "
       "1, value: \"\")"},
      {"dot-dot repository would address the organisation", "acme", "..",
       "parameter validation: path.repo: not_dot_segment (value: \"..\")"},
      {"dot organisation", ".", "widgets", "parameter validation: path.org: not_dot_segment (value: \".\")"},
  };
  const RepoClient c = client();
  for (const auto& tc : cases) {
    auto repo = lookup(c, tc.org, tc.repo);
    ASSERT_FALSE(repo.has_value()) << tc.what;
    EXPECT_NE(repo.error().get<RestError::InvalidRequest>(), nullptr) << tc.what;
    EXPECT_EQ(repo.error().display(), tc.text) << tc.what;
  }
  // This has to stay ahead of the final lookup, which does reach the service and adds an entry.
  EXPECT_TRUE(rest_journal().empty());

  // One character is enough, also a multi-byte one.
  fake().control("seed", {{"org", "\xC3\xA9"}, {"name", "x"}});
  EXPECT_TRUE(lookup(c, "\xC3\xA9", "x").has_value());
}

TEST_F(RepoClientTest, EveryStatusOfTheLookup) {
  // The table separates three groups. Statuses with a JSON error document are decoded, so HTML
  // under 404 or 500 is a decode failure, as it is under 200. Other statuses from 400 to 599 keep
  // their body as raw text. What remains, such as 204, 301 or 600, is an unexpected response whose
  // body is not shown.
  enum Expect { kClientError, kServerError, kUnexpected, kDecodeFailure };
  struct Case {
    int status;
    json body;  // a JSON value is sent as its text
    Expect expect;
  };
  const json doc = {{"error", {{"message", "nope"}, {"code", "x"}}}};
  // The document is decoded and written out again, so the expected text is not what was sent: the
  // keys have a fixed order, and details and trace_id appear as null although doc has neither.
  const std::string doc_text = R"({"error":{"code":"x","message":"nope","details":null,"trace_id":null}})";
  const std::string html = "<html><body>not here</body></html>";
  const Case cases[] = {
      {400, doc, kClientError},    {401, doc, kClientError},    {403, doc, kClientError},  {404, doc, kClientError},
      {406, doc, kClientError},    {409, doc, kClientError},    {500, doc, kServerError},  {404, html, kDecodeFailure},
      {500, html, kDecodeFailure}, {200, html, kDecodeFailure}, {402, html, kClientError}, {405, html, kClientError},
      {407, html, kClientError},   {408, html, kClientError},   {410, html, kClientError}, {429, html, kClientError},
      {499, "", kClientError},     {501, html, kServerError},   {502, html, kServerError}, {503, "", kServerError},
      {504, html, kServerError},   {505, html, kServerError},   {599, html, kServerError}, {204, "", kUnexpected},
      {201, html, kUnexpected},    {301, html, kUnexpected},    {304, "", kUnexpected},    {600, html, kUnexpected},
  };
  const RepoClient c = client();
  for (const auto& tc : cases) {
    // One answer is scripted per case and used up by the single request that follows, so the cases
    // do not affect each other.
    rest_fault(json::array({{{"status", tc.status}, {"body", tc.body}}}));
    auto attempt = c.get_repo("acme", "widgets");
    std::expected<Repo200ResponseRepo, RestError> result =
        attempt ? map_rest_status(std::move(*attempt))
                : std::unexpected(RestError::from_general_error(std::move(attempt.error())));
    ASSERT_FALSE(result.has_value()) << tc.status;
    const RestError& e = result.error();
    // String bodies are expected back unchanged; the JSON document is expected in its rewritten
    // form.
    const std::string raw = tc.body.is_string() ? tc.body.get<std::string>() : doc_text;
    switch (tc.expect) {
      case kClientError:
        ASSERT_NE(e.get<RestError::ClientError>(), nullptr) << tc.status << " " << e.debug();
        EXPECT_EQ(e.display(), "http " + std::to_string(tc.status) + ": " + raw);
        break;
      case kServerError:
        ASSERT_NE(e.get<RestError::ServerError>(), nullptr) << tc.status << " " << e.debug();
        EXPECT_EQ(e.display(), "http " + std::to_string(tc.status) + ": " + raw);
        break;
      case kUnexpected:
        EXPECT_NE(e.get<RestError::UnexpectedResponse>(), nullptr) << tc.status << " " << e.debug();
        EXPECT_EQ(e.display(), "unexpected REST response status");
        break;
      case kDecodeFailure:
        ASSERT_NE(e.get<RestError::Client>(), nullptr) << tc.status << " " << e.debug();
        // The path '.' is the root of the document, as HTML fails before any field is reached.
        // Only the prefix is compared because the parser's own wording follows it.
        EXPECT_TRUE(e.display().starts_with("JSON deserialization error at path '.': ")) << tc.status << " " << e.display();
        break;
    }
  }
  // One journal entry per case also shows that get_repo does not retry by itself, not even on 500
  // or 503.
  EXPECT_EQ(rest_journal().size(), std::size(cases));
}

TEST_F(RepoClientTest, RawBodiesAreReadAsTextWithReplacementCharacters) {
  // 0xFF inside a JSON string of a 200 body, and in the raw body of a 402.
  std::string record = R"({"id":"r","org":"acme","name":"w\xFFx","default_bookmark":"main",)"
                       R"("head_change_id":"h","created_at":"2024-01-01T00:00:00Z","tags":{}})";
  // Inside a raw string literal \xFF is four ordinary characters, not an escape, so they are
  // swapped here for the single byte 0xFF.
  record.replace(record.find("\\xFF"), 4, "\xFF");
  // The bodies travel as base64 because they are not valid UTF-8, which the JSON library refuses
  // to serialise. The answers are served in order: the 200 to the first request, the 402 to the
  // second.
  rest_fault(json::array({{{"status", 200}, {"body_base64", testing::base64(record)}},
                          {{"status", 402}, {"body_base64", testing::base64("pay\xFE up")}}}));
  const RepoClient c = client();
  auto found = c.get_repo("acme", "widgets");
  ASSERT_TRUE(found.has_value()) << found.error().full_text();
  auto repo = map_rest_status(std::move(*found));
  ASSERT_TRUE(repo.has_value()) << repo.error().display();
  // EF BF BD is U+FFFD in UTF-8. The one bad byte becomes one replacement character, its
  // neighbours survive, and the record still decodes.
  EXPECT_EQ(repo->name, "w\xEF\xBF\xBDx");

  auto other = c.get_repo("acme", "widgets");
  ASSERT_TRUE(other.has_value());
  auto e = map_rest_status(std::move(*other));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().display(), "http 402: pay\xEF\xBF\xBD up");
}

// Only the time limit bounded how much was read: a body is read up to 4 MiB, and one byte more
// fails the attempt with the body error, whatever the status.
TEST_F(RepoClientTest, BodiesAreCappedAtFourMebibytes) {
  std::string record = R"({"id":"r","org":"acme","name":"widgets","default_bookmark":"main",)"
                       R"("head_change_id":"h","created_at":"2024-01-01T00:00:00Z","tags":{}})";
  // Padding brings the body to exactly 4194304 bytes while the JSON stays valid, since blanks may
  // follow the value.
  record.resize(kMaxRestBodyBytes, ' ');  // trailing blanks are not examined
  // One more blank makes 4194305 bytes, the smallest body that must fail.
  const std::string over = record + " ";
  rest_fault(
      json::array({{{"status", 200}, {"body", record}}, {{"status", 200}, {"body", over}}, {{"status", 418}, {"body", over}}}));
  const RepoClient c = client();
  auto at_cap = lookup(c, "acme", "widgets");
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error().display();
  EXPECT_EQ(at_cap->name, "widgets");

  // The two passes use up the remaining answers in their scripted order, 200 and then 418. Without
  // the cap taking precedence, the 418 would be reported as a client error carrying its body.
  for (const char* what : {"record status", "other status"}) {
    auto e = lookup(c, "acme", "widgets");
    ASSERT_FALSE(e.has_value()) << what;
    EXPECT_EQ(e.error().display(), "error reading response body: response body exceeds 4194304 bytes (4 MiB)") << what;
    // Unlike a refused connection or a timeout, an oversized body is not reported as worth another
    // try.
    EXPECT_FALSE(e.error().is_transient()) << what;
  }
}

TEST_F(RepoClientTest, ConnectionFailuresAreTransportErrors) {
  // Creating the client opens no connection, so it succeeds even though nothing is expected to
  // listen on this port; the failure shows up in get_repo.
  auto refused = RepoClient::create("http://127.0.0.1:1/v1", "tok", "ua", std::nullopt);
  ASSERT_TRUE(refused.has_value());
  auto attempt = refused->get_repo("acme", "widgets");
  ASSERT_FALSE(attempt.has_value());
  const RestError e = RestError::from_general_error(std::move(attempt.error()));
  ASSERT_NE(e.get<RestError::Transport>(), nullptr) << e.debug();
  EXPECT_TRUE(e.get<RestError::Transport>()->error.is_connect());
  EXPECT_TRUE(e.is_transient());
  // The bearer token must not leak into the text shown to users.
  EXPECT_EQ(e.display().find("tok"), std::string::npos);
}

TEST_F(RepoClientTest, ConstructionChecksHeaderValuesAndTheBaseUrl) {
  struct Case {
    const char* what;
    std::string base;
    std::optional<std::string> token;
    std::string user_agent;
    std::string text;  // empty: builds
  };
  // Line feed and 0x7F are control characters that a header value may not hold, while a tab is
  // permitted. Port 99999 is above the maximum of 65535. The header errors do not repeat the
  // offending value, which matters when it is a token.
  const Case cases[] = {
      {"line feed in the token", "http://127.0.0.1:1/v1", "a\nb", "ua",
       "invalid HTTP header value: failed to parse header value"},
      {"0x7F in the user agent", "http://127.0.0.1:1/v1", "t", "ua\x7f",
       "invalid HTTP header value: failed to parse header value"},
      {"tab is allowed", "http://127.0.0.1:1/v1", "a\tb", "u\ta", ""},
      {"empty token", "http://127.0.0.1:1/v1", "", "ua", ""},
      {"invalid port", "http://127.0.0.1:99999/v1", "t", "ua", "REST API client initialization failed: parsing base url"},
      {"no scheme or host", "/v1", "t", "ua", "REST API client initialization failed: parsing base url"},
  };
  for (const auto& tc : cases) {
    auto c = RepoClient::create(tc.base, tc.token, tc.user_agent, std::nullopt);
    if (tc.text.empty()) {
      EXPECT_TRUE(c.has_value()) << tc.what;
    } else {
      ASSERT_FALSE(c.has_value()) << tc.what;
      EXPECT_EQ(c.error().display(), tc.text) << tc.what;
    }
  }
}

TEST_F(RepoClientTest, AnEmptyTokenStillSendsTheBearerPrefix) {
  // A scripted status is used so that the outcome does not depend on how the service judges an
  // empty token.
  rest_fault(json::array({{{"status", 402}, {"body", "x"}}}));
  auto attempt = client("", "").get_repo("acme", "widgets");
  ASSERT_TRUE(attempt.has_value()) << attempt.error().full_text();
  const json entries = rest_journal();
  ASSERT_EQ(entries.size(), 1u);
  // Only six characters are compared because whitespace at the end of a header value may be
  // stripped in transit, so "Bearer " can arrive as "Bearer".
  EXPECT_EQ(entries[0]["headers"]["authorization"].get<std::string>().substr(0, 6), "Bearer");
  EXPECT_EQ(entries[0]["headers"]["user-agent"], "");
}

TEST_F(RepoClientTest, InjectedTraceHeadersAreMergedIntoEveryRequest) {
  // Injected headers replace those of the same name regardless of case: "User-Agent" here
  // overrides the configured agent instead of adding a second one, while authorization is left
  // alone.
  set_text_map_propagator(std::make_shared<const TextMapPropagator>([](HeaderList& headers) {
    headers.emplace_back("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
    headers.emplace_back("User-Agent", "replaced");
  }));
  auto repo = lookup(client(), "acme", "widgets");
  // The propagator is global, so it is removed before the first ASSERT: a failing one returns from
  // the test and would leave it installed for later tests.
  set_text_map_propagator(nullptr);
  ASSERT_TRUE(repo.has_value()) << repo.error().display();
  const json headers = rest_journal().back()["headers"];
  EXPECT_EQ(headers["traceparent"], "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  EXPECT_EQ(headers["user-agent"], "replaced");
  EXPECT_EQ(headers["authorization"], "Bearer test-token");

  // The default propagator adds nothing.
  ASSERT_TRUE(lookup(client(), "acme", "widgets").has_value());
  EXPECT_FALSE(rest_journal().back()["headers"].contains("traceparent"));
}

TEST_F(RepoClientTest, AStalledServerEndsInATransientTimeout) {
  rest_fault(json::array({{{"hang", true}}}));
  TransportOptions t;
  // The short limit applies to the whole request and ends the hanging exchange, since the service
  // accepts it but does not answer.
  t.request_timeout = std::chrono::milliseconds(200);
  auto c = RepoClient::create(fake().base_url() + "/v1", "test-token", "ua", t);
  ASSERT_TRUE(c.has_value());
  auto attempt = c->get_repo("acme", "widgets");
  ASSERT_FALSE(attempt.has_value());
  const RestError e = RestError::from_general_error(std::move(attempt.error()));
  ASSERT_NE(e.get<RestError::Transport>(), nullptr) << e.debug();
  EXPECT_TRUE(e.get<RestError::Transport>()->error.is_timeout());
  EXPECT_TRUE(e.is_transient());
}

// A suite of one fake service under TLS.
class RepoClientTls : public orvix::testing::FakeServiceSuite {
 protected:
  // GoogleTest calls this once before the first test of the suite; defining it here hides the base
  // version, so the service starts with TLS.
  static void SetUpTestSuite() { start_service({.tls = true}); }
};

TEST_F(RepoClientTls, VerifiesTheServerAgainstSslCertFile) {
  // Cleared for the whole test so that the directory variable cannot supply roots and blur what
  // SSL_CERT_FILE does.
  testing::EnvVar cert_dir("SSL_CERT_DIR", std::nullopt);
  seed("widgets", {{"id", "repo-tls"}});
  // The client is built before SSL_CERT_FILE is set, and the same client serves both blocks below.
  // The test therefore relies on the roots being looked up for each request: if they were fixed at
  // creation, or the first verified connection were reused, one of the two outcomes would change.
  auto c = RepoClient::create(fake().base_url() + "/v1", fake().token(), "ua", std::nullopt);
  ASSERT_TRUE(c.has_value());
  {
    testing::EnvVar cert_file("SSL_CERT_FILE", fake().cert_pem_path());
    auto attempt = c->get_repo("acme", "widgets");
    ASSERT_TRUE(attempt.has_value()) << attempt.error().full_text();
    auto repo = map_rest_status(std::move(*attempt));
    ASSERT_TRUE(repo.has_value()) << repo.error().display();
    EXPECT_EQ(repo->id, "repo-tls");
  }
  {
    // The system roots do not know the fake's self-signed certificate.
    testing::EnvVar cert_file("SSL_CERT_FILE", std::nullopt);
    auto attempt = c->get_repo("acme", "widgets");
    ASSERT_FALSE(attempt.has_value());
    const RestError e = RestError::from_general_error(std::move(attempt.error()));
    ASSERT_NE(e.get<RestError::Transport>(), nullptr) << e.debug();
    // A certificate that cannot be verified is a transport error like a refused connection, but
    // trying again is not expected to help.
    EXPECT_FALSE(e.is_transient()) << e.debug();
  }
}

}  // namespace
}  // namespace orvix_dev::client
