#pragma once
// Base of the suites that run against the fake service: one service per suite, reset before
// each test, and readings of its call journal.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "tests/support/fake_service.h"
#include "tests/support/scoped_env.h"

namespace orvix::testing {

class FakeServiceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_service(); }
  static void TearDownTestSuite() {
    fake_.reset();
    no_proxy_.reset();
    no_proxy_lower_.reset();
  }

  void SetUp() override { fake().control("reset"); }

  // Starts the suite's service unless it runs; a suite that wants TLS or another token calls
  // this from its own SetUpTestSuite.
  static void start_service(FakeServiceOptions options = {}) {
    if (fake_) return;
    if (options.tls) {
      // TLS clients follow the environment's proxy; the service is on loopback.
      no_proxy_.emplace("NO_PROXY", "127.0.0.1,localhost");
      no_proxy_lower_.emplace("no_proxy", "127.0.0.1,localhost");
    }
    fake_ = FakeService::start(std::move(options));
  }

  static FakeService& fake() { return *fake_; }

  // Seeds the repository "acme/<name>"; the seed's answer.
  static nlohmann::json seed(const std::string& name, nlohmann::json extra = nlohmann::json::object()) {
    extra["org"] = "acme";
    extra["name"] = name;
    return fake().control("seed", extra);
  }
  // Scripts the next calls of `rpc`.
  static void fault(const std::string& rpc, nlohmann::json steps) {
    fake().control("fault", {{"rpc", rpc}, {"steps", std::move(steps)}});
  }
  // Scripts the next REST requests.
  static void rest_fault(nlohmann::json steps) { fake().control("rest_fault", {{"steps", std::move(steps)}}); }

  // The journal's entries of `rpc`, and of the REST requests.
  static nlohmann::json journal(const std::string& rpc) { return fake().control("journal", {{"rpc", rpc}})["entries"]; }
  static nlohmann::json rest_journal() { return fake().control("journal", {{"kind", "rest"}})["entries"]; }
  static std::size_t calls(const std::string& rpc) { return journal(rpc).size(); }
  // Calls of `rpc` that met a fault step and have not answered.
  static std::size_t held_calls(const std::string& rpc) {
    std::size_t held = 0;
    for (const auto& entry : journal(rpc)) {
      if (entry.contains("fault") && entry["status"].is_null()) ++held;
    }
    return held;
  }
  // Open (not ended, not cancelled) calls of `rpc`; `held`: only those held by a fault.
  static std::size_t open_calls(const std::string& rpc, bool held = false) {
    std::size_t count = 0;
    for (const auto& entry : journal(rpc)) {
      if (entry["status"].is_null() && !entry.value("cancelled", false) && (!held || entry.contains("fault"))) ++count;
    }
    return count;
  }
  // Polls `condition` (a state the test waits to reach, not a timing) for at most 30 s.
  template <class F>
  static bool reaches(F&& condition) {
    for (int i = 0; i < 3000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

 private:
  static inline std::unique_ptr<FakeService> fake_;
  static inline std::optional<EnvVar> no_proxy_;
  static inline std::optional<EnvVar> no_proxy_lower_;
};

}  // namespace orvix::testing
