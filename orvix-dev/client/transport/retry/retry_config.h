#pragma once
// RetryConfig: the settings of the exponential backoff that every service call retries under.

#include <chrono>

namespace orvix_dev::client {

struct RetryConfig {
  std::chrono::nanoseconds initial_interval = std::chrono::milliseconds(100);
  double multiplier = 2.0;
  double randomization_factor = 0.25;
  std::chrono::nanoseconds max_interval = std::chrono::seconds(10);
  // Total budget of one call with its retries, measured from its first attempt.
  std::chrono::nanoseconds max_elapsed_time = std::chrono::seconds(30);

  // A copy whose `max_elapsed_time` is what is left of it since `started` (zero when more has
  // passed; a clock reading before `started` counts as no time passed). A zero budget still
  // allows one attempt.
  [[nodiscard]] RetryConfig with_remaining_budget(std::chrono::steady_clock::time_point started) const;

  friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
};

}  // namespace orvix_dev::client
