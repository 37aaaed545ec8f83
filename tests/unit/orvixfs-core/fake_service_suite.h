#pragma once
// Base of the suites that run against the fake service: one service per suite, reset before
// each test, and readings of its call journal.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/fake_service.h"

namespace orvixfs_core::testing {

class FakeServiceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fake_) fake_ = orvix::testing::FakeService::start();
  }
  static void TearDownTestSuite() { fake_.reset(); }

  void SetUp() override { fake().control("reset"); }

  static orvix::testing::FakeService& fake() { return *fake_; }

  // The journal's entries of `rpc`.
  static nlohmann::json journal(const std::string& rpc) { return fake().control("journal", {{"rpc", rpc}})["entries"]; }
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
  static inline std::unique_ptr<orvix::testing::FakeService> fake_;
};

}  // namespace orvixfs_core::testing
