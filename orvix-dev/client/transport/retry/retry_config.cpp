/*
 * Deducts time already spent from a retry budget: with 30 s allowed and 12 s gone, the copy gets
 * 18 s; after 40 s it gets zero, never a negative budget.
 */
#include "orvix-dev/client/transport/retry/retry_config.h"

namespace orvix_dev::client {

RetryConfig RetryConfig::with_remaining_budget(std::chrono::steady_clock::time_point started) const {
  RetryConfig copy = *this;
  const auto now = std::chrono::steady_clock::now();
  const auto elapsed =
      now > started ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - started) : std::chrono::nanoseconds::zero();
  copy.max_elapsed_time = elapsed >= max_elapsed_time ? std::chrono::nanoseconds::zero() : max_elapsed_time - elapsed;
  return copy;
}

}  // namespace orvix_dev::client
