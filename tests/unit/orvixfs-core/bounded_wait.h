#pragma once
// Waits for another thread's progress with a deadline: a wait for something that never comes
// fails the test at the caller's line, naming what it waited for, instead of hanging until the
// test runner's timeout.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <source_location>
#include <string_view>
#include <thread>

namespace orvixfs_core::testing {

inline constexpr std::chrono::seconds kWaitLimit{30};

// Polls `done` until it holds: true, or false and a failure at `where` once kWaitLimit passed.
template <class P>
bool wait_until(P&& done, std::string_view what, std::source_location where = std::source_location::current()) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "never came: " << what;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether `future` settles within kWaitLimit; a failure at `where` naming `what` when not.
template <class T>
bool settles(const std::future<T>& future, std::string_view what, std::source_location where = std::source_location::current()) {
  if (future.wait_for(kWaitLimit) == std::future_status::ready) return true;
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "never settled: " << what;
  return false;
}

}  // namespace orvixfs_core::testing
