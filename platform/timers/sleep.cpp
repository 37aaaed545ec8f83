/*
 * Sleeps until a steady-clock deadline, with a plain thread sleep or, when a stop can arrive, a
 * condition variable wait that the stop token ends early.
 */
#include "platform/timers/sleep.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/tasks/this_task.h"

namespace orvix::platform {

std::expected<void, Cancelled> sleep_until(SteadyClock::time_point deadline, std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(Cancelled{});
  const this_task::BlockingWait blocking;
  if (!stop.stop_possible()) {
    std::this_thread::sleep_until(deadline);
    return {};
  }
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  while (SteadyClock::now() < deadline) {
    // Nothing notifies cv; the false predicate leaves only a stop or the deadline to end the wait.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    if (stop.stop_requested()) return std::unexpected(Cancelled{});
  }
  return {};
}

std::expected<void, Cancelled> sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
  return sleep_until(SteadyClock::now() + duration, std::move(stop));
}

}  // namespace orvix::platform
