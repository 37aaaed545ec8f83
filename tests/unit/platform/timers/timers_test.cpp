#include <gtest/gtest.h>

#include <thread>

#include "platform/timers/interval.h"
#include "platform/timers/sleep.h"

namespace orvix::platform {
namespace {

using namespace std::chrono_literals;

TEST(SleepTest, StopEndsSleepAndStoppedTokenReturnsAtOnce) {
  std::stop_source stop;
  std::thread t([&] { stop.request_stop(); });
  EXPECT_EQ(sleep_for(1h, stop.get_token()), std::unexpected(Cancelled{}));
  t.join();
  EXPECT_EQ(sleep_for(1h, stop.get_token()), std::unexpected(Cancelled{}));
  EXPECT_TRUE(sleep_for(0ns).has_value());
  EXPECT_TRUE(sleep_until(SteadyClock::now() - 1s, std::stop_source().get_token()).has_value());
}

TEST(IntervalTest, MissedTickPolicies) {
  const auto t0 = SteadyClock::time_point{} + 1h;
  const auto p = std::chrono::nanoseconds(100ms);
  struct Case {
    const char* what;
    MissedTickBehavior behavior;
    SteadyClock::duration taken_after_due;
    SteadyClock::duration next_after_due;
  };
  const Case cases[] = {
      {"on time, burst", MissedTickBehavior::Burst, 0ms, 100ms},
      {"on time, delay", MissedTickBehavior::Delay, 0ms, 100ms},
      {"on time, skip", MissedTickBehavior::Skip, 0ms, 100ms},
      {"3.5 periods late, burst keeps the schedule", MissedTickBehavior::Burst, 350ms, 100ms},
      {"3.5 periods late, delay restarts from now", MissedTickBehavior::Delay, 350ms, 450ms},
      {"3.5 periods late, skip to next multiple", MissedTickBehavior::Skip, 350ms, 400ms},
      {"slightly late, skip", MissedTickBehavior::Skip, 10ms, 100ms},
      {"exactly one period late, skip", MissedTickBehavior::Skip, 100ms, 200ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Interval::next_after(t0, t0 + c.taken_after_due, p, c.behavior), t0 + c.next_after_due) << c.what;
  }
}

TEST(IntervalTest, FirstTickAtOnceThenOnSchedule) {
  const auto start = SteadyClock::now();
  Interval interval(1ms, MissedTickBehavior::Burst, start);
  EXPECT_EQ(interval.tick(), start);
  EXPECT_EQ(interval.tick(), start + 1ms);
  EXPECT_EQ(interval.tick(), start + 2ms);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(interval.tick(stop.get_token()), std::unexpected(Cancelled{}));
  interval.reset();
  EXPECT_GT(interval.next_due(), start + 2ms);
}

}  // namespace
}  // namespace orvix::platform
