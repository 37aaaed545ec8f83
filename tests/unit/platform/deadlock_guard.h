#pragma once
// Runs a step that must not deadlock on its own thread; a step still blocked after a generous
// limit fails the test and ends the process, since its locks can never be released.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

namespace orvix::platform::testing {

template <class F>
void finishes_without_deadlock(F&& step, const char* what) {
  std::packaged_task<void()> task(std::forward<F>(step));
  auto done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "%s deadlocked\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
  done.get();
}

}  // namespace orvix::platform::testing
