#pragma once
// Shared pieces of the service-client tests: a tracing subscriber that keeps spans and events,
// fast retry settings, and a fixture with one fake service per suite.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvix-dev/client/transport/retry_config.h"
#include "orvix-dev/client/sdk_client.h"
#include "orvix-dev/client/transport/vcs_client.h"
#include "platform/tracing.h"
#include "tests/support/fake_service.h"

namespace orvix_dev::client::testing {

namespace tracing = orvix::platform::tracing;

struct SeenSpan {
  std::string name;
  nlohmann::ordered_json fields;  // name -> value
};

struct SeenEvent {
  tracing::Level level;
  std::string target;
  std::string message;
  nlohmann::ordered_json fields;
  std::string span;  // innermost enclosing span, "" at the root
};

class Recorder : public tracing::Subscriber {
 public:
  void on_new_span(tracing::SpanData& span) override {
    SeenSpan seen{span.name, nlohmann::ordered_json::object()};
    for (const auto& field : span.fields) seen.fields[field.name] = field.value;
    std::lock_guard lock(mu_);
    spans_.push_back(std::move(seen));
  }
  void on_event(const tracing::Event& event) override {
    SeenEvent seen{event.level, std::string(event.target), std::string(event.message), nlohmann::ordered_json::object(),
                   event.parent != nullptr ? event.parent->name : ""};
    for (const auto& field : event.fields) seen.fields[field.name] = field.value;
    std::lock_guard lock(mu_);
    events_.push_back(std::move(seen));
  }
  std::vector<SeenSpan> spans(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<SeenSpan> out;
    for (const auto& span : spans_) {
      if (span.name == name) out.push_back(span);
    }
    return out;
  }
  std::vector<SeenEvent> events(std::string_view message) {
    std::lock_guard lock(mu_);
    std::vector<SeenEvent> out;
    for (const auto& event : events_) {
      if (event.message == message) out.push_back(event);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<SeenSpan> spans_;
  std::vector<SeenEvent> events_;
};

// Installs a Recorder on this thread for the scope.
struct RecordScope {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  tracing::ScopedSubscriber scoped{recorder};
};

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
