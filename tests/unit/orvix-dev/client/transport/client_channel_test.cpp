// The channel's transport against the fake service: TLS verified through SSL_CERT_FILE /
// SSL_CERT_DIR with the fake's self-signed certificate, refusal with the wrong one, and an idle
// connection kept by its keep-alive pings.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "orvix-dev/client/sdk_client.h"
#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "tests/unit/orvix-dev/client_test_support.h"

namespace orvix_dev::client {
namespace {

using testing::call_once;
using testing::client_for;
using testing::EnvVar;

// Only the variables a test sets reach the client.
struct CleanTlsEnv {
  EnvVar file{"SSL_CERT_FILE", std::nullopt};
  EnvVar dir{"SSL_CERT_DIR", std::nullopt};
  EnvVar grpc_roots{"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", std::nullopt};
};

// A suite of one fake service under TLS.
class ChannelTls : public orvix::testing::FakeServiceSuite {
 protected:
  static void SetUpTestSuite() { start_service({.tls = true}); }
  static std::expected<SdkClient, SdkBuildError> tls_client() { return client_for(fake().base_url() + "/v1", fake().token()); }
};

using ChannelKeepAlive = orvix::testing::FakeServiceSuite;

TEST_F(ChannelTls, VerifiesTheServerAgainstTheRootsOfSslCertFileOrDir) {
  ASSERT_TRUE(fake().base_url().starts_with("https://"));
  const std::string repo_id = seed("web")["repo_id"];
  CleanTlsEnv env;
  {
    EnvVar file("SSL_CERT_FILE", fake().cert_pem_path());
    auto sdk = tls_client();
    ASSERT_TRUE(sdk.has_value()) << sdk.error().display();
    EXPECT_TRUE(sdk->uses_tls());
    auto reply = call_once(*sdk, repo_id);
    EXPECT_TRUE(reply.has_value()) << reply.error().display();
  }
  {
    const auto dir = std::filesystem::temp_directory_path() / ("orvix-roots-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(fake().cert_pem_path(), dir / "fake.pem", std::filesystem::copy_options::overwrite_existing);
    EnvVar roots("SSL_CERT_DIR", dir.string());
    auto sdk = tls_client();
    ASSERT_TRUE(sdk.has_value()) << sdk.error().display();
    auto reply = call_once(*sdk, repo_id);
    EXPECT_TRUE(reply.has_value()) << reply.error().display();
    std::filesystem::remove_all(dir);
  }
}

TEST_F(ChannelTls, RefusesAServerItCannotVerify) {
  CleanTlsEnv env;
  {
    // Real roots, none of which signed the fake's certificate.
    EnvVar file("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
    auto sdk = tls_client();
    ASSERT_TRUE(sdk.has_value()) << sdk.error().display();
    auto reply = call_once(*sdk);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().status()->code, grpc::StatusCode::UNAVAILABLE);
  }
  EXPECT_EQ(journal("GetApplyOpsPolicy").size(), 0u);
  {
    EnvVar file("SSL_CERT_FILE", "/nonexistent/roots.pem");
    auto sdk = tls_client();
    ASSERT_FALSE(sdk.has_value());
    EXPECT_EQ(sdk.error().display(), "gRPC TLS configuration failed: transport error");
  }
}

// The file system's transport settings keep an idle connection that the network would drop:
// with their keep-alive interval shortened to a second, the fake (which drops a connection that
// carries nothing for 3 s) sees the pings, keeps the connection, and the next call uses it.
TEST_F(ChannelKeepAlive, PingsKeepAnIdleConnectionThatWouldBeDropped) {
  const std::string repo_id = seed("web")["repo_id"];
  fake().control("set_options", {{"idle_timeout_ms", 3000}});
  auto settings = build_vcs_client(fake().token(), fake().base_url());
  ASSERT_TRUE(settings.has_value()) << settings.error().display();
  ASSERT_TRUE(settings->transport().has_value());
  SdkClientConfig config;
  config.base_url = fake().base_url() + "/v1";
  config.access_token = fake().token();
  config.transport = *settings->transport();
  config.transport->keep_alive_interval = std::chrono::seconds(1);
  auto sdk = SdkClient::create(std::move(config));
  ASSERT_TRUE(sdk.has_value()) << sdk.error().display();
  ASSERT_TRUE(call_once(*sdk, repo_id).has_value());

  // Until the connection has carried nothing but pings for longer than the idle limit, or was
  // dropped.
  nlohmann::json connection;
  for (;;) {
    const auto connections = fake().control("connections")["connections"];
    ASSERT_EQ(connections.size(), 1u) << connections.dump();
    connection = connections[0];
    if (!connection["open"].get<bool>() || connection["pings"].get<int>() >= 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(connection["open"].get<bool>()) << connection.dump();
  EXPECT_EQ(sdk->channel().grpc->GetState(false), GRPC_CHANNEL_READY);
  auto reply = call_once(*sdk, repo_id);
  EXPECT_TRUE(reply.has_value()) << reply.error().display();
  const auto after = fake().control("connections")["connections"];
  ASSERT_EQ(after.size(), 1u) << after.dump();
  EXPECT_EQ(after[0]["streams"], 2);
}

}  // namespace
}  // namespace orvix_dev::client
