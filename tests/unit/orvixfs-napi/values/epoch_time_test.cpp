/*
 * Tests system_time_from_epoch_millis, which splits a double of milliseconds into whole seconds
 * and nanoseconds. One table pins the rounding; the other pins the refusal of values that are
 * negative, not finite or too large.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvixfs-core/orvix_ll/inode/inode_attr.h"
#include "orvixfs-napi/values/epoch_time.h"

namespace orvixfs_napi {
namespace {

TEST(EpochMillis, ConvertsExactlyWithTiesToEven) {
  struct Case {
    double millis;
    std::int64_t secs;
    std::uint32_t nanos;
  };
  // 999.9999999996 ms is 999999999.9996 ns, which rounds to 1000000000, so it becomes one second
  // and nanos stays below a billion. 9.2e21 ms is 9.2e18 s, just under 2^63.
  const Case cases[] = {
      {0.0, 0, 0},
      {-0.0, 0, 0},
      {1.5, 0, 1'500'000},
      {1000.0, 1, 0},
      {0.9765625, 0, 976'562},    // 2^-10 s: 976562.5 ns, ties to the even neighbour
      {2.9296875, 0, 2'929'688},  // 3 * 2^-10 s: 2929687.5 ns
      {999.9999999996, 1, 0},     // rounding carries into the seconds
      {1.7e12, 1'700'000'000, 0},
      {9.2e21, 9'200'000'000'000'000'000, 0},
  };
  for (const auto& c : cases) {
    auto time = system_time_from_epoch_millis(c.millis);
    ASSERT_TRUE(time) << c.millis << ": " << time.error().message;
    EXPECT_EQ(time->secs, c.secs) << c.millis;
    EXPECT_EQ(time->nanos, c.nanos) << c.millis;
  }
}

TEST(EpochMillis, RefusesWhatNoTimePointHolds) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double millis;
    const char* message;
  };
  // Negative infinity gets the message for negative values, not the one for size. 2e22 ms is 2e19
  // s, above 2^64, which is about 1.84e19.
  const Case cases[] = {
      {-1.0, "invalid epoch_millis -1: cannot convert float seconds to Duration: value is negative"},
      {-0.5, "invalid epoch_millis -0.5: cannot convert float seconds to Duration: value is negative"},
      {-inf, "invalid epoch_millis -inf: cannot convert float seconds to Duration: value is negative"},
      {inf, "invalid epoch_millis inf: cannot convert float seconds to Duration: value is either too big or NaN"},
      {std::nan(""), "invalid epoch_millis NaN: cannot convert float seconds to Duration: value is either too big or NaN"},
      {2e22,
       "invalid epoch_millis 20000000000000000000000: cannot convert float seconds to Duration: value is either "
       "too big or NaN"},
  };
  for (const auto& c : cases) {
    auto time = system_time_from_epoch_millis(c.millis);
    ASSERT_FALSE(time) << c.millis;
    EXPECT_EQ(time.error().message, c.message);
    EXPECT_EQ(time.error().status, napi_invalid_arg);
    EXPECT_EQ(time.error().error_class, ErrorClass::BadInput);
  }
  // From 2^63 seconds up to 2^64 the value passes the range test but fits no time point.
  for (double millis : {9.3e21, 1.8e22}) {
    // 9.3e21 ms is 9.3e18 s, a little above 2^63 (about 9.22e18), and 1.8e22 ms is 1.8e19 s, still
    // below 2^64.
    auto time = system_time_from_epoch_millis(millis);
    ASSERT_FALSE(time) << millis;
    EXPECT_EQ(time.error().status, napi_invalid_arg);
  }
}

}  // namespace
}  // namespace orvixfs_napi
