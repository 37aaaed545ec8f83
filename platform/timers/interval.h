#pragma once
// Periodic ticks. The first tick is due at once (or at `start`), then one every `period`.
// When a tick is taken late, MissedTickBehavior says when the next one is due:
//   Burst  the missed ticks follow immediately, one per tick() call, until caught up;
//   Delay  the next tick is one period after the late one was taken;
//   Skip   the missed ticks are dropped; the next is the first multiple of `period` (from the
//          start) after the moment the late one was taken.

#include <chrono>
#include <expected>
#include <stop_token>

#include "platform/cancelled.h"
#include "platform/timers/sleep.h"

namespace orvix::platform {

enum class MissedTickBehavior { Burst, Delay, Skip };

class Interval {
 public:
  explicit Interval(std::chrono::nanoseconds period, MissedTickBehavior behavior = MissedTickBehavior::Burst,
                    SteadyClock::time_point start = SteadyClock::now());

  // Waits for the next tick; returns the instant it was due.
  [[nodiscard]] std::expected<SteadyClock::time_point, Cancelled> tick(std::stop_token stop = this_task::stop_token());

  // Makes the next tick due one period from now.
  void reset();

  [[nodiscard]] SteadyClock::time_point next_due() const noexcept { return next_; }
  [[nodiscard]] std::chrono::nanoseconds period() const noexcept { return period_; }

  // The tick after one due at `due` and taken at `now` (pure; the policy above).
  [[nodiscard]] static SteadyClock::time_point next_after(SteadyClock::time_point due, SteadyClock::time_point now,
                                                          std::chrono::nanoseconds period, MissedTickBehavior behavior);

 private:
  std::chrono::nanoseconds period_;
  MissedTickBehavior behavior_;
  SteadyClock::time_point next_;
};

}  // namespace orvix::platform
