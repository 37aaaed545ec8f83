#pragma once
// Timed waits without a parked thread: a registration runs its callback once, when its deadline
// is due or as soon as its stop token is triggered, whichever comes first, and tells it which.
// One thread per queue (started by the first registration) waits for the earliest deadline and
// runs the callbacks, so they must be short: a callback that has work to do hands it to a task
// pool. `shared()` is the process's queue, never destroyed.
//
// Locks: the queue's mutex is held only to file, take and count registrations; no callback runs
// under it, and a stop callback only moves its registration to the ready list.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

#include "platform/timers/sleep.h"

namespace orvix::platform {

class TimerQueue {
 public:
  // Called with true when due, false when stopped first.
  using Callback = std::move_only_function<void(bool due)>;

  TimerQueue();
  // Stops the thread; the registrations still pending run their callbacks with false, here.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  [[nodiscard]] static TimerQueue& shared();

  // A deadline already past, or a token already triggered, runs the callback at the next turn
  // of the queue's thread, never inside this call.
  void schedule(SteadyClock::time_point deadline, std::stop_token stop, Callback fire);

  // Registrations whose callback has not started yet.
  [[nodiscard]] size_t pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvix::platform
