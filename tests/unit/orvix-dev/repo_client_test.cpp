// RepoClient::get_repo and map_rest_status against the fake service's REST lookup.

#include <gtest/gtest.h>

#include <cstdlib>

#include "orvix-dev/client/repo_client.h"
#include "orvix-dev/generated/rest_body_error.h"
#include "tests/support/fake_service.h"

namespace orvix_dev::client {
namespace {

using generated::Repo200ResponseRepo;
using nlohmann::json;
using orvix::testing::FakeService;

// One fake service is shared by the whole suite, because starting it per test would be slow. The
// tests stay independent since `SetUp` resets it and seeds the same repository again.
class RepoClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Loopback requests must not go through a proxy from the environment.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    // Both spellings are set because programs differ in which one they read.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    // The raw static pointer takes over ownership from the smart pointer; `TearDownTestSuite`
    // deletes it.
    fake_ = FakeService::start().release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  // The reset comes first so that the seed survives it and the journal starts empty. Tests rely on
  // this when they expect an exact number of REST entries; control calls such as the seed do not
  // add to those.
  void SetUp() override {
    fake_->control("reset");
    fake_->control("seed", {{"org", "acme"},
                            {"name", "widgets"},
                            {"id", "repo-widgets"},
                            {"tags", {{"team", "core"}}},
                            {"upstream", {{"url", "git@example:w"}, {"mirror", true}}},
                            {"created_at", "2024-05-01T12:00:00+02:00"}});
  }

  // Passing `std::nullopt` as the token builds a client without credentials. The success check is
  // an EXPECT because the fatal ASSERT form cannot be used in a function that returns a value.
  static RepoClient client(std::optional<std::string> token = "test-token",
                           std::string user_agent = "orvix-test/1") {
    TransportOptions t;
    t.connect_timeout = std::chrono::seconds(5);
    t.request_timeout = std::chrono::seconds(10);
    auto c = RepoClient::create(fake_->base_url() + "/v1", std::move(token), std::move(user_agent), t);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  static json rest_journal() { return fake_->control("journal", {{"kind", "rest"}})["entries"]; }

  // Joins the two stages of a lookup into one result. An error from `get_repo` means there is no
  // response to judge and is converted to a `RestError`; otherwise `map_rest_status` turns the
  // response into a record or an error.
  static std::expected<Repo200ResponseRepo, RestError> lookup(const RepoClient& c,
                                                              std::string_view org,
                                                              std::string_view repo) {
    auto attempt = c.get_repo(org, repo);
    if (!attempt) return std::unexpected(RestError::from_general_error(std::move(attempt.error())));
    return map_rest_status(std::move(*attempt));
  }

  static FakeService* fake_;
};

FakeService* RepoClientTest::fake_ = nullptr;

TEST_F(RepoClientTest, FindsTheRepositoryWithTheDefaultHeaders) {
  auto repo = lookup(client(), "acme", "widgets");
  ASSERT_TRUE(repo.has_value()) << repo.error().display();
  EXPECT_EQ(repo->id, "repo-widgets");
  EXPECT_EQ(repo->org, "acme");
  EXPECT_EQ(repo->name, "widgets");
  EXPECT_EQ(repo->default_bookmark, "main");
  // The service generates this ID, so only its length can be checked.
  EXPECT_EQ(repo->head_change_id.size(), 32u);
  EXPECT_EQ(repo->tags, (std::map<std::string, std::string>{{"team", "core"}}));
  ASSERT_TRUE(repo->upstream.has_value());
  // The JSON library keeps object keys sorted, so "mirror" precedes "url" although the seed names
  // them the other way round.
  EXPECT_EQ(repo->upstream->dump(), R"({"mirror":true,"url":"git@example:w"})");
  // 12:00 at +02:00 is 10:00 UTC.
  EXPECT_EQ(repo->created_at, std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(10));

  const json entries = rest_journal();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["method"], "GET");
  EXPECT_EQ(entries[0]["path"], "/v1/acme/widgets");
  EXPECT_EQ(entries[0]["headers"]["authorization"], "Bearer test-token");
  EXPECT_EQ(entries[0]["headers"]["user-agent"], "orvix-test/1");
}

// The 401 alone could also come from a wrong token; the journal shows that the header was missing
// altogether.
TEST_F(RepoClientTest, WithoutATokenNoAuthorizationIsSent) {
  auto repo = lookup(client(std::nullopt), "acme", "widgets");
  ASSERT_FALSE(repo.has_value());
  ASSERT_NE(repo.error().get<RestError::ClientError>(), nullptr);
  EXPECT_EQ(repo.error().status(), 401);
  const json entries = rest_journal();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0]["headers"].contains("authorization"));
}

// The name holds the characters that could break a path: "/" travels as %2F, the space as %20 and
// "%" as %25. An unescaped slash would split the name into two segments and address something
// else.
TEST_F(RepoClientTest, NamesTravelAsOnePercentEncodedSegmentEach) {
  fake_->control("seed", {{"org", "acme"}, {"name", "a/b c%"}});
  auto repo = lookup(client(), "acme", "a/b c%");
  ASSERT_TRUE(repo.has_value()) << repo.error().display();
  EXPECT_EQ(repo->name, "a/b c%");
  EXPECT_EQ(rest_journal().back()["path"], "/v1/acme/a%2Fb%20c%25");
}

TEST_F(RepoClientTest, InvalidNamesAreRefusedWithoutARequest) {
  struct Case {
    const char* what;
    std::string org, repo;
    std::string text;
  };
  // Each text is compared in full. With both names empty, the two violations are reported
  // together, organisation first, joined by "; ".
  const Case cases[] = {
      {"empty organisation", "", "widgets",
       "parameter validation: path.org: length (min: 1, value: \"\")"},
      {"both empty", "", "",
       "parameter validation: path.org: length (min: 1, value: \"\"); path.repo: length (min: "
       "1, value: \"\")"},
      {"dot-dot repository would address the organisation", "acme", "..",
       "parameter validation: path.repo: not_dot_segment (value: \"..\")"},
      {"dot organisation", ".", "widgets",
       "parameter validation: path.org: not_dot_segment (value: \".\")"},
  };
  const RepoClient c = client();
  for (const auto& tc : cases) {
    auto repo = lookup(c, tc.org, tc.repo);
    ASSERT_FALSE(repo.has_value()) << tc.what;
    EXPECT_NE(repo.error().get<RestError::InvalidRequest>(), nullptr) << tc.what;
    EXPECT_EQ(repo.error().display(), tc.text) << tc.what;
  }
  // Has to be checked before the lookup below, which does send a request.
  EXPECT_TRUE(rest_journal().empty());

  // One character is enough, also a multi-byte one.
  fake_->control("seed", {{"org", "\xC3\xA9"}, {"name", "x"}});
  // C3 A9 is the UTF-8 form of a single character.
  EXPECT_TRUE(lookup(c, "\xC3\xA9", "x").has_value());
}

}  // namespace
}  // namespace orvix_dev::client
