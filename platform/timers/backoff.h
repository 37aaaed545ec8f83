#pragma once
// Exponential backoff with jitter. One `Backoff` per retried call, never shared.
//
// next_delay(): with c the current interval and r the randomisation factor,
//   1. give up when the elapsed time since start exceeds max_elapsed_time;
//   2. draw the delay uniformly in [c * (1 - r), c * (1 + r)];
//   3. c becomes max_interval when c >= max_interval / multiplier, else c * multiplier;
//   4. give up when elapsed + delay exceeds max_elapsed_time, else return the delay.

#include <chrono>
#include <optional>

namespace orvix::platform {

struct BackoffConfig {
  std::chrono::nanoseconds initial_interval = std::chrono::milliseconds(100);
  double multiplier = 2.0;
  double randomization_factor = 0.25;
  std::chrono::nanoseconds max_interval = std::chrono::seconds(10);
  std::chrono::nanoseconds max_elapsed_time = std::chrono::seconds(30);
};

class Backoff {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the elapsed-time budget now (or at `start`).
  explicit Backoff(const BackoffConfig& config, Clock::time_point start = Clock::now());

  // The next delay, or nullopt to give up. Uses a per-thread random generator.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> next_delay();
  // Same with the clock reading and the random draw given: `unit` in [0, 1] picks the delay
  // within the jitter range (0 the low end, 1 the high end).
  [[nodiscard]] std::optional<std::chrono::nanoseconds> next_delay(Clock::time_point now, double unit);

  [[nodiscard]] std::chrono::nanoseconds current_interval() const noexcept { return current_; }
  [[nodiscard]] Clock::time_point start() const noexcept { return start_; }

 private:
  BackoffConfig config_;
  Clock::time_point start_;
  std::chrono::nanoseconds current_;
};

}  // namespace orvix::platform
