#pragma once
// Shared pieces of the service-client tests: fast retry settings and a fixture with one fake
// service per suite.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvix-dev/client/transport/retry/retry_config.h"
#include "orvix-dev/client/sdk_client.h"
#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "platform/tracing.h"
#include "tests/support/fake_service.h"
#include "tests/unit/platform/recording_subscriber.h"
#include "vcs-proto/wire/wire_writer.h"

namespace orvix_dev::client::testing {

namespace tracing = orvix::platform::tracing;

// Sets (or clears) an environment variable for the scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// One GetBlob stream message: a chunk of `data`, the last when `eof`.
inline std::string blob_chunk(std::string_view data, bool eof) {
  vcs_proto::Bytes out;
  vcs_proto::BufferSink sink(out);
  vcs_proto::put_plain_bytes(sink, 1, vcs_proto::as_bytes(data));
  vcs_proto::put_plain_bool(sink, 2, eof);
  return std::string(out.begin(), out.end());
}

inline constexpr std::string_view kGrpcRetryMessage = "retrying gRPC call after transient error";

// Millisecond delays and a two-second budget.
inline RetryConfig fast_retry(std::chrono::milliseconds budget = std::chrono::seconds(2)) {
  RetryConfig config;
  config.initial_interval = std::chrono::milliseconds(1);
  config.max_interval = std::chrono::milliseconds(5);
  config.max_elapsed_time = budget;
  return config;
}

// One fake service for the whole suite, reset before every test.
class FakeServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = orvix::testing::FakeService::start().release(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->control("reset"); }

  static nlohmann::json seed(nlohmann::json files = {{"a.txt", "hello"}}) {
    return fake_->control("seed", {{"org", "acme"}, {"name", "web"}, {"files", std::move(files)}});
  }

  // A client of the fake with fast retries unless the config says otherwise.
  static SdkClient sdk(SdkClientConfig config = {}) {
    if (!config.base_url) config.base_url = fake_->base_url() + "/v1";
    if (!config.access_token) config.access_token = fake_->token();
    if (!config.retry) config.retry = fast_retry();
    auto built = SdkClient::create(std::move(config));
    if (!built) throw std::runtime_error(built.error().display());
    return std::move(*built);
  }

  static std::unique_ptr<VcsClient> vcs_client(const SdkClient& sdk, std::string repo_id) {
    return std::make_unique<VcsClient>(sdk.channel(), sdk.access_token(), std::move(repo_id), sdk.retry());
  }

  static nlohmann::json journal(const std::string& rpc) { return fake_->control("journal", {{"rpc", rpc}})["entries"]; }

  static void fault(const std::string& rpc, nlohmann::json steps) {
    fake_->control("fault", {{"rpc", rpc}, {"steps", std::move(steps)}});
  }

  static orvix::testing::FakeService* fake_;
};

inline orvix::testing::FakeService* FakeServiceTest::fake_ = nullptr;

}  // namespace orvix_dev::client::testing
