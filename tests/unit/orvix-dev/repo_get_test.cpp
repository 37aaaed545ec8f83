// repo::get: the REST lookup under the retry loop, with its span and events.

#include <gtest/gtest.h>

#include <chrono>

#include "orvix-dev/client/repo.h"
#include "orvix-dev/client/sdk_client.h"
#include "platform/tracing.h"
#include "tests/unit/orvix-dev/client_test_support.h"
#include "tests/unit/platform/recording_subscriber.h"

namespace orvix_dev::client {
namespace {

using nlohmann::json;
using orvix::platform::testing::RecordedEvent;
using orvix::platform::testing::RecordingSubscriber;
using orvix::platform::tracing::Level;

// The service-client tests' fast retries with a 300 ms budget.
RetryConfig fast_retry() { return testing::fast_retry(std::chrono::milliseconds(300)); }

// Runs `repo::get` against the fake service, which holds the repository "repo-w", and records the
// tracing events of each lookup. Tests queue faults first, call `get`, then compare the returned
// result with the service's journal and the recorder's events.
class RepoGetTest : public orvix::testing::FakeServiceSuite {
 protected:
  void SetUp() override {
    FakeServiceSuite::SetUp();
    seed("widgets", {{"id", "repo-w"}});
    auto c = RepoClient::create(fake().base_url() + "/v1", fake().token(), "orvix-test/1", std::nullopt);
    // A fatal failure here keeps the test body from running, so tests may dereference `client_`
    // without checking it.
    ASSERT_TRUE(c.has_value());
    client_.emplace(std::move(*c));
  }

  // Runs the lookup with a recorder installed for this thread.
  std::expected<rest_model::Repo200ResponseRepo, RestError> get(std::string_view org = "acme",
                                                                std::string_view repo = "widgets") {
    // The recorder is active only during this call, so events from setup or from journal queries
    // do not enter the counts.
    orvix::platform::tracing::ScopedSubscriber scoped(recorder_);
    return repo::get(*client_, fast_retry(), org, repo);
  }

  // Copies the matching events in the order they were recorded.
  std::vector<RecordedEvent> events_at(Level level) {
    std::vector<RecordedEvent> out;
    for (auto& e : recorder_->events()) {
      if (e.level == level) out.push_back(e);
    }
    return out;
  }

  std::optional<RepoClient> client_;
  // Tests that loop over cases put a new recorder here for each round, so that the counts start
  // from zero.
  std::shared_ptr<RecordingSubscriber> recorder_ = std::make_shared<RecordingSubscriber>();
};

TEST_F(RepoGetTest, TransientStatusesAreRetriedUntilTheRecordArrives) {
  // 408 and 429 are client errors but still count as transient, like the three gateway statuses.
  for (const int status : {408, 429, 502, 503, 504}) {
    fake().control("clear_journal");
    recorder_ = std::make_shared<RecordingSubscriber>();
    // Each entry answers one request. The first two attempts get the fault and the third reaches
    // the repository, hence three journal entries and two warnings below.
    rest_fault(json::array({{{"status", status}, {"body", "busy"}}, {{"status", status}, {"body", "busy"}}}));
    auto repo = get();
    ASSERT_TRUE(repo.has_value()) << status << ": " << repo.error().display();
    EXPECT_EQ(repo->id, "repo-w");

    const json entries = rest_journal();
    ASSERT_EQ(entries.size(), 3u) << status;
    for (const auto& e : entries) {
      // Every attempt carries the credentials and the user agent.
      EXPECT_EQ(e["headers"]["authorization"], "Bearer " + fake().token());
      EXPECT_EQ(e["headers"]["user-agent"], "orvix-test/1");
      EXPECT_EQ(e["path"], "/v1/acme/widgets");
    }
    const auto warns = events_at(Level::Warn);
    ASSERT_EQ(warns.size(), 2u) << status;
    // The error kind follows the status class: 429 is logged as a ClientError, 503 as a
    // ServerError.
    const std::string kind = status < 500 ? "ClientError" : "ServerError";
    EXPECT_EQ(warns[0].target, "orvix_dev::client::retry");
    EXPECT_EQ(warns[0].message, "retrying REST call after transient error");
    EXPECT_EQ(warns[0].field("error"), kind + " { status: " + std::to_string(status) + ", body: \"busy\" }");
    EXPECT_TRUE(warns[0].has_field("retry_after"));
    EXPECT_EQ(warns[0].span(), "get");
    EXPECT_TRUE(events_at(Level::Debug).empty()) << "no failure event on success";
  }
}

TEST_F(RepoGetTest, PermanentFailuresAreReturnedAfterOneAttempt) {
  struct Case {
    const char* what;
    json step;
    std::string debug;
  };
  // A 500 is not retried, unlike 502, 503 and 504. Its body is logged as the parsed error document
  // written out again, which is why `details` and `trace_id` appear as null though the reply lacks
  // them. A 204 is a success status but brings no record, so it is an error as well.
  const Case cases[] = {
      {"500 with an error document",
       json{{"status", 500}, {"body", json::parse(R"({"error":{"code":"internal","message":"boom"}})")}},
       "ServerError { status: 500, body: "
       "\"{\\\"error\\\":{\\\"code\\\":\\\"internal\\\",\\\"message\\\":\\\"boom\\\",\\\"details\\\":"
       "null,\\\"trace_id\\\":null}}\" }"},
      {"404 for an unknown repository", json{{"pass", true}}, ""},
      {"501", json{{"status", 501}, {"body", "no"}}, "ServerError { status: 501, body: \"no\" }"},
      {"204", json{{"status", 204}}, "UnexpectedResponse"},
  };
  for (const auto& c : cases) {
    fake().control("clear_journal");
    recorder_ = std::make_shared<RecordingSubscriber>();
    rest_fault(json::array({c.step}));
    // An empty `debug` marks the 404 case: its step lets the request through, and the service
    // itself answers for a name it does not know.
    auto repo = get("acme", c.debug.empty() ? "missing" : "widgets");
    ASSERT_FALSE(repo.has_value()) << c.what;
    EXPECT_EQ(rest_journal().size(), 1u) << c.what;
    EXPECT_TRUE(events_at(Level::Warn).empty()) << c.what;
    const auto debug = events_at(Level::Debug);
    ASSERT_EQ(debug.size(), 1u) << c.what;
    EXPECT_EQ(debug[0].target, "orvix_dev::client::repo");
    EXPECT_EQ(debug[0].span(), "get");
    EXPECT_EQ(debug[0].fields.size(), 1u);
    // The event has to carry the same text as the returned error. This also covers the 404, whose
    // exact text is not fixed in the table.
    EXPECT_EQ(debug[0].field("error"), repo.error().debug()) << c.what;
    if (!c.debug.empty()) {
      EXPECT_EQ(repo.error().debug(), c.debug) << c.what;
    }
  }
}

// Validation fails before a request is sent, so the journal stays empty, yet the failure is still
// reported by one debug event.
TEST_F(RepoGetTest, InvalidNamesFailAtOnceWithoutRetry) {
  auto repo = get("", "widgets");
  ASSERT_FALSE(repo.has_value());
  EXPECT_NE(repo.error().get<RestError::InvalidRequest>(), nullptr);
  EXPECT_TRUE(repo.error().display().starts_with("parameter validation: "));
  EXPECT_TRUE(rest_journal().empty());
  EXPECT_TRUE(events_at(Level::Warn).empty());
  EXPECT_EQ(events_at(Level::Debug).size(), 1u);
}

TEST_F(RepoGetTest, RefusedConnectionsAreRetriedUntilTheBudgetIsSpent) {
  // Port 1 on loopback is expected to have no listener, so connecting is refused at once. The
  // token is a distinctive word that can be searched for in the output.
  auto refused = RepoClient::create("http://127.0.0.1:1/v1", "secret-token", "ua", std::nullopt);
  ASSERT_TRUE(refused.has_value());
  std::expected<rest_model::Repo200ResponseRepo, RestError> repo;
  {
    // The `get` helper is tied to `client_`, so the recorder is installed by hand for this other
    // client.
    orvix::platform::tracing::ScopedSubscriber scoped(recorder_);
    repo = repo::get(*refused, fast_retry(), "acme", "widgets");
  }
  ASSERT_FALSE(repo.has_value());
  ASSERT_NE(repo.error().get<RestError::Transport>(), nullptr) << repo.error().debug();
  // The number of retries depends on how many fit into the 300 ms budget, so only a minimum is
  // checked. The final failure is logged once, however many attempts came before it.
  EXPECT_GE(events_at(Level::Warn).size(), 1u);
  EXPECT_EQ(events_at(Level::Debug).size(), 1u);
  // The token appears in no event and no error text.
  for (const auto& e : recorder_->events()) {
    EXPECT_EQ(e.fields_json().dump().find("secret-token"), std::string::npos) << e.fields_json().dump();
  }
  EXPECT_EQ(repo.error().display().find("secret-token"), std::string::npos);
  EXPECT_EQ(repo.error().debug().find("secret-token"), std::string::npos);
}

TEST_F(RepoGetTest, AStopRequestEndsTheLookup) {
  rest_fault(json::array({{{"hang", true}}}));
  std::stop_source stop;
  // The stop is requested before the call, which keeps the test free of timing: the lookup has to
  // end although the queued fault would leave a request hanging.
  stop.request_stop();
  auto repo = repo::get(*client_, fast_retry(), "acme", "widgets", stop.get_token());
  ASSERT_FALSE(repo.has_value());
  EXPECT_NE(repo.error().get<RestError::Transport>(), nullptr) << repo.error().debug();
}

TEST_F(RepoGetTest, TakesTheClientAndRetrySettingsOfAServiceClient) {
  // Shows that `repo::get` accepts a type unrelated to the SDK client, as long as it offers
  // `repo_client()` and `retry()`. It only points at the fixture's client, which outlives the
  // call.
  struct ServiceClient {
    const RepoClient* rest;
    RetryConfig settings;
    const RepoClient& repo_client() const { return *rest; }
    const RetryConfig& retry() const { return settings; }
  };
  rest_fault(json::array({{{"status", 503}, {"body", ""}}}));
  auto repo = repo::get(ServiceClient{&*client_, fast_retry()}, "acme", "widgets");
  ASSERT_TRUE(repo.has_value()) << repo.error().display();
  // One 503 and one success make two requests, so the retry settings of the passed object were
  // applied.
  EXPECT_EQ(rest_journal().size(), 2u);
}

TEST_F(RepoGetTest, LooksUpThroughTheFileSystemsServiceClient) {
  // The base URL is given without "/v1"; the journal paths below show that the client adds it.
  auto sdk = build_vcs_client(fake().token(), fake().base_url());
  ASSERT_TRUE(sdk.has_value()) << sdk.error().display();
  auto repo = repo::get(*sdk, "acme", "widgets");
  ASSERT_TRUE(repo.has_value()) << repo.error().display();
  EXPECT_EQ(repo->id, "repo-w");
  auto missing = repo::get(*sdk, "acme", "nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status(), 404);

  const json entries = rest_journal();
  // One request per lookup: the 404 was not retried.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["path"], "/v1/acme/widgets");
  EXPECT_EQ(entries[0]["headers"]["authorization"], "Bearer " + fake().token());
  EXPECT_EQ(entries[0]["headers"]["user-agent"], sdk->user_agent());
}

}  // namespace
}  // namespace orvix_dev::client
