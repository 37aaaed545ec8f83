/*
 * Drives Backoff with fixed time points and a fixed jitter value, so every expected delay can be
 * worked out by hand without sleeping. Each Backoff keeps its current interval and start time, so
 * the order of next_delay calls matters within a test.
 */
#include "platform/timers/backoff.h"

#include <gtest/gtest.h>

namespace orvix::platform {
namespace {

using namespace std::chrono;
using Clock = Backoff::Clock;

TEST(BackoffTest, DefaultsGrowThenCapAtMaxInterval) {
  // The hour offset keeps t0 away from the clock's epoch; only differences from t0 count here.
  const auto t0 = Clock::time_point{} + hours(1);
  Backoff backoff(BackoffConfig{}, t0);
  // Middle of the jitter range: the interval itself.
  const milliseconds expected[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 10s, 10s};
  for (auto e : expected) EXPECT_EQ(backoff.next_delay(t0, 0.5), e);
}

TEST(BackoffTest, JitterBoundsAreTheRandomisationRange) {
  const auto t0 = Clock::now();
  Backoff low(BackoffConfig{}, t0);
  Backoff high(BackoffConfig{}, t0);
  EXPECT_EQ(low.next_delay(t0, 0.0), 75ms);
  EXPECT_EQ(high.next_delay(t0, 1.0), 125ms);
  // The overload without arguments draws its own jitter, so only the range can be checked.
  for (int i = 0; i < 50; ++i) {
    Backoff b(BackoffConfig{}, Clock::now());
    auto d = b.next_delay();
    ASSERT_TRUE(d);
    EXPECT_GE(*d, 75ms);
    EXPECT_LE(*d, 125ms);
  }
}

TEST(BackoffTest, GivesUpWhenBudgetSpent) {
  const auto t0 = Clock::time_point{} + hours(1);
  Backoff backoff(BackoffConfig{}, t0);
  // 29 s + 100 ms fits in 30 s. The interval then doubles, so 29.9 s + 200 ms = 30.1 s does not.
  EXPECT_EQ(backoff.next_delay(t0 + seconds(29), 0.5), 100ms);
  // elapsed + delay would pass 30 s
  EXPECT_EQ(backoff.next_delay(t0 + milliseconds(29'900), 0.5), std::nullopt);
  Backoff late(BackoffConfig{}, t0);
  EXPECT_EQ(late.next_delay(t0 + seconds(31), 0.5), std::nullopt);
}

TEST(BackoffTest, ZeroBudgetGivesNoDelay) {
  BackoffConfig config;
  config.max_elapsed_time = nanoseconds(0);
  const auto t0 = Clock::now();
  Backoff backoff(config, t0);
  EXPECT_EQ(backoff.next_delay(t0, 0.5), std::nullopt);
}

TEST(BackoffTest, MaxIntervalBelowInitialIntervalTakesOverFromSecondDelay) {
  BackoffConfig config;
  config.initial_interval = 500ms;
  config.max_interval = 50ms;
  const auto t0 = Clock::now();
  Backoff backoff(config, t0);
  // The cap applies when the interval grows, so the first delay is still the full 500 ms.
  EXPECT_EQ(backoff.next_delay(t0, 0.5), 500ms);
  EXPECT_EQ(backoff.next_delay(t0, 0.5), 50ms);
  EXPECT_EQ(backoff.next_delay(t0, 0.5), 50ms);
}

}  // namespace
}  // namespace orvix::platform
