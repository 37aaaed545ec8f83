/*
 * Produces periodic ticks by sleeping until a stored due time, then deriving the next one from
 * when the sleep ended.
 */
#include "platform/timers/interval.h"

#include <algorithm>

namespace orvix::platform {

// At least 1 ns, or the Skip division could divide by zero.
Interval::Interval(std::chrono::nanoseconds period, MissedTickBehavior behavior, SteadyClock::time_point start)
    : period_(std::max(period, std::chrono::nanoseconds(1))), behavior_(behavior), next_(start) {}

std::expected<SteadyClock::time_point, Cancelled> Interval::tick(std::stop_token stop) {
  const auto due = next_;
  // A cancelled tick leaves next_ alone, so a later call waits for the same instant.
  if (auto slept = sleep_until(due, std::move(stop)); !slept) return std::unexpected(slept.error());
  next_ = next_after(due, SteadyClock::now(), period_, behavior_);
  return due;
}

void Interval::reset() { next_ = SteadyClock::now() + period_; }

SteadyClock::time_point Interval::next_after(SteadyClock::time_point due, SteadyClock::time_point now,
                                             std::chrono::nanoseconds period, MissedTickBehavior behavior) {
  const auto on_time = due + period;
  if (now <= due) return on_time;
  switch (behavior) {
    case MissedTickBehavior::Burst: return on_time;
    case MissedTickBehavior::Delay: return now + period;
    case MissedTickBehavior::Skip: {
      // With due 0, period 10 and now 25, behind is 2 and the next tick is 30.
      const auto behind = (now - due) / period;  // whole periods since `due`
      return due + (behind + 1) * period;
    }
  }
  return on_time;
}

}  // namespace orvix::platform
