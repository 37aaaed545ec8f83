// Building the service client: base URLs and their origins, the plain-text rule, header
// checks, defaults, the user agent and the lazy channel.
#include "orvix-dev/client/sdk_client.h"

#include <gtest/gtest.h>

#include <string>

#include "orvix-dev/client/transport/call/call.h"
#include "orvix-dev/client/transport/channel/client_tag.h"
#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "tests/unit/orvix-dev/client_test_support.h"
#include "vcs-proto/requests/read_requests.h"
#include "vcs-proto/replies/response_decoder.h"

namespace orvix_dev::client {
namespace {

// Builds service clients from different configurations and checks what is accepted, how the origin
// and user agent come out, and the exact error texts. Most tests go through this helper, which
// sets the base URL, token and agent and passes on the result of SdkClient::create. Building opens
// no connection, so made-up hosts work, and an unreachable service shows only at the first call.
// The recorded client tag is shared by the whole process, so it outlives the test that sets it.
std::expected<SdkClient, SdkBuildError> build(std::string base_url, std::optional<std::string> token = "t",
                                              std::optional<std::string> agent = std::nullopt) {
  SdkClientConfig config;
  config.base_url = std::move(base_url);
  config.access_token = std::move(token);
  config.user_agent = std::move(agent);
  return SdkClient::create(std::move(config));
}

TEST(SdkClientBuild, BaseUrlsAndTheirOrigins) {
  struct Case {
    const char* base_url;
    const char* origin;  // "" when the build fails
    const char* error;
  };
  // The origin is the scheme, host and port without the path. Scheme and host are lowercased, and
  // a port is dropped when it is the scheme's default: 443 goes for https, 8443 stays.
  const Case cases[] = {
      {"HTTPS://Example.COM:8443/v1", "https://example.com:8443", ""},
      {"https://api.example.com:443/v1", "https://api.example.com", ""},
      {"https://api.example.com/v1", "https://api.example.com", ""},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080", ""},
      {"http://localhost/v1", "http://localhost", ""},
      {"http://127.9.9.9:81/v1", "http://127.9.9.9:81", ""},
      {"http://[::1]:9000/v1", "http://[::1]:9000", ""},
      {"api.example.com/v1", "", "invalid API base URL: relative URL without a base"},
      {"", "", "invalid API base URL: relative URL without a base"},
      {"https://api.example.com:99999/v1", "", "invalid API base URL: invalid port number"},
      {"http://api.example.com/v1", "",
       "REST API client initialization failed: plain-text http is allowed only for loopback hosts (localhost, "
       "127.0.0.0/8, ::1); use https for api.example.com"},
      {"http://10.0.0.1:80/v1", "",
       "REST API client initialization failed: plain-text http is allowed only for loopback hosts (localhost, "
       "127.0.0.0/8, ::1); use https for 10.0.0.1"},
      {"http://localhost.example.com/v1", "",
       "REST API client initialization failed: plain-text http is allowed only for loopback hosts (localhost, "
       "127.0.0.0/8, ::1); use https for localhost.example.com"},
  };
  for (const auto& c : cases) {
    auto client = build(c.base_url);
    if (*c.error != '\0') {
      ASSERT_FALSE(client.has_value()) << c.base_url;
      // The full text is compared, including the host it names, because callers see it as it is.
      EXPECT_EQ(client.error().display(), c.error) << c.base_url;
      continue;
    }
    ASSERT_TRUE(client.has_value()) << c.base_url << ": " << client.error().display();
    EXPECT_EQ(client->origin(), c.origin) << c.base_url;
    // TLS follows from the scheme alone.
    EXPECT_EQ(client->uses_tls(), std::string_view(c.origin).starts_with("https")) << c.base_url;
    // The REST client keeps the /v1 path that the origin leaves out.
    EXPECT_TRUE(client->repo_client().base_url().ends_with("/v1")) << client->repo_client().base_url();
  }
}

// HTTP refuses control bytes; gRPC metadata takes printable ASCII only (an "authorization"
// value outside it aborts the process at the first call, a user agent outside it spoils the
// call's headers), so both are refused while the client is built.
TEST(SdkClientBuild, HeaderValuesAreCheckedBeforeAnythingElse) {
  const std::string invalid_header = "invalid HTTP header value: failed to parse header value";
  const std::string invalid_agent = "invalid gRPC user agent: user agent is not a valid header value";
  // An absent token and an empty one are different cases, hence the optionals; both build
  // successfully.
  struct Case {
    const char* what;
    std::optional<std::string> token;
    std::optional<std::string> agent;
    std::string error;  // "" when the build succeeds
  };
  // Two checks are told apart by their texts. 0x7F in an agent already fails the HTTP check,
  // whereas a tab or UTF-8 passes that one and is caught by the gRPC check. A token gets the HTTP
  // text for all of them. When token and agent are both bad, the HTTP text is the one reported.
  const Case cases[] = {
      {"token with a line feed", "line\nfeed", std::nullopt, invalid_header},
      {"token with a tab", "a\tb", std::nullopt, invalid_header},
      {"token with UTF-8", "caf\xc3\xa9", std::nullopt, invalid_header},
      {"token with 0x7F", "s3cret\x7f", std::nullopt, invalid_header},
      {"agent with 0x7F, REST check first", "s3cret-token", "agent\x7f", invalid_header},
      {"agent with 0x7F and a bad token", "a\nb", "agent\x7f", invalid_header},
      {"agent with a tab", "s3cret-token", "tab\tagent", invalid_agent},
      {"agent with UTF-8", "s3cret-token", "agent/\xc3\xa9", invalid_agent},
      {"empty token", "", "ok-agent/1", ""},
      {"no token", std::nullopt, "ok-agent/1 (x; y)", ""},
  };
  for (const auto& c : cases) {
    auto client = build("https://api.example.com/v1", c.token, c.agent);
    if (c.error.empty()) {
      EXPECT_TRUE(client.has_value()) << c.what << ": " << client.error().display();
      continue;
    }
    ASSERT_FALSE(client.has_value()) << c.what;
    EXPECT_EQ(client.error().display(), c.error) << c.what;
    // The token never reaches the error's texts.
    if (c.token && !c.token->empty()) {
      // The empty token is excluded above because searching for an empty string succeeds at
      // position 0 in any text, which would look like a leak.
      EXPECT_EQ(client.error().debug().find(*c.token), std::string::npos) << c.what;
      EXPECT_EQ(client.error().display().find(*c.token), std::string::npos) << c.what;
    }
  }
}

TEST(SdkClientBuild, DefaultsAndTheFileSystemClient) {
  // Passing nullopt overrides the helper's default token "t", so this client has none, and neither
  // has its REST client.
  auto plain = build("https://api.example.com/v1", std::nullopt);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->retry(), RetryConfig{});
  EXPECT_FALSE(plain->transport().has_value());
  EXPECT_FALSE(plain->access_token().has_value());
  EXPECT_FALSE(plain->repo_client().has_token());

  // The URL is given without a path here, and build_vcs_client adds /v1.
  auto fs = build_vcs_client("secret", "https://api.example.com");
  ASSERT_TRUE(fs.has_value());
  EXPECT_EQ(fs->base_url(), "https://api.example.com/v1");
  EXPECT_EQ(fs->access_token(), "secret");
  ASSERT_TRUE(fs->transport().has_value());
  // Unlike the plain client, which has no transport options, this one sets them. They are compared
  // as a whole, so a change to any compared option fails the test.
  TransportOptions expected;
  expected.connect_timeout = std::chrono::seconds(5);
  expected.request_timeout = std::chrono::seconds(10);
  expected.keep_alive_interval = std::chrono::seconds(15);
  expected.keep_alive_timeout = std::chrono::seconds(5);
  expected.keep_alive_while_idle = true;
  EXPECT_EQ(*fs->transport(), expected);

  // With nothing configured, the default base URL is used, and it is an https one.
  auto absent = SdkClient::create(SdkClientConfig{});
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->base_url(), kDefaultBaseUrl);
  EXPECT_TRUE(absent->uses_tls());
}

TEST(SdkClientBuild, DefaultUserAgentTakesTheClientTagOnceRecorded) {
  const std::string product = std::string(kProductToken) + " (";
  // The tag can be recorded only once per process, so the untagged form is checked only if nothing
  // has recorded a tag yet, for instance when the test is repeated in the same process.
  if (!client_tag()) {
    EXPECT_TRUE(default_user_agent().starts_with(product)) << default_user_agent();
  }
  record_client_tag(kNapiClientTag);
  // The first recorded tag wins; this second one has no effect.
  record_client_tag("another/1.0");
  EXPECT_EQ(client_tag(), kNapiClientTag);
  const std::string agent = default_user_agent();
  // The tag goes in front of the product token, which follows with its details in parentheses.
  EXPECT_TRUE(agent.starts_with("orvix-napi/0.50.0 orvix-dev/0.50.0 (")) << agent;
  EXPECT_TRUE(agent.ends_with(")")) << agent;
  // The client is built after the tag is recorded, and both it and its REST client must report the
  // same default agent.
  auto client = build("https://api.example.com/v1");
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->user_agent(), agent);
  EXPECT_EQ(client->repo_client().user_agent(), agent);
}

TEST(SdkClientBuild, UnreachableServiceBuildsAndFailsOnTheFirstCall) {
  SdkClientConfig config;
  // Nothing is expected to listen on port 1, and plain http is allowed because the host is
  // loopback.
  config.base_url = "http://127.0.0.1:1/v1";
  config.access_token = "t";
  config.retry = testing::fast_retry(std::chrono::milliseconds(200));
  auto client = SdkClient::create(config);
  // Building succeeds because the channel connects lazily; the connection error appears only in
  // the call below.
  ASSERT_TRUE(client.has_value());
  VcsClient vcs(client->channel(), client->access_token(), "repo", client->retry());
  auto reply = vcs::unary_call<vcs_proto::ResponseDecoder<vcs_proto::GetApplyOpsPolicyResponse>>(
      vcs, vcs::rpc::kGetApplyOpsPolicy, [&] { return vcs_proto::GetApplyOpsPolicyRequest{vcs.repo_id()}; });
  ASSERT_FALSE(reply.has_value());
  // The failure carries a gRPC status, so a caller can recognize an unreachable service by its
  // code.
  EXPECT_EQ(reply.error().status()->code, grpc::StatusCode::UNAVAILABLE);
}

TEST(AuthInterceptorTest, ValueIsBearerAndTokenOrEmpty) {
  EXPECT_EQ(AuthInterceptor("abc").value(), "Bearer abc");
  // An empty token still gives the scheme and a space, while no token gives an empty value.
  EXPECT_EQ(AuthInterceptor("").value(), "Bearer ");
  EXPECT_EQ(AuthInterceptor(std::nullopt).value(), "");
  // A carriage return could end the header line early, so the whole value becomes empty instead of
  // being sent with that byte removed.
  EXPECT_EQ(AuthInterceptor("bad\rtoken").value(), "");
  // What gRPC would refuse (and abort on) is never sent.
  EXPECT_EQ(AuthInterceptor("tab\ttoken").value(), "");
  EXPECT_EQ(AuthInterceptor("caf\xc3\xa9").value(), "");
}

}  // namespace
}  // namespace orvix_dev::client
