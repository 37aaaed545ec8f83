/*
 * Computes retry delays that grow with each call until a time budget runs out. The argument-free
 * next_delay passes the clock reading and a random draw to the overload that does the arithmetic.
 */
#include "platform/timers/backoff.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace orvix::platform {
namespace {

std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

std::chrono::nanoseconds to_ns(double ns) {
  constexpr double max = static_cast<double>(std::chrono::nanoseconds::max().count());
  // Negated so that NaN gives zero too.
  if (!(ns > 0)) return std::chrono::nanoseconds(0);
  // The conversion rounds max up to 2^63, so >= keeps llround in range.
  if (ns >= max) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(std::llround(ns)));
}

}  // namespace

Backoff::Backoff(const BackoffConfig& config, Clock::time_point start)
    : config_(config), start_(start), current_(config.initial_interval) {}

std::optional<std::chrono::nanoseconds> Backoff::next_delay() {
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  return next_delay(Clock::now(), dist(thread_rng()));
}

std::optional<std::chrono::nanoseconds> Backoff::next_delay(Clock::time_point now, double unit) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_);
  if (elapsed > config_.max_elapsed_time) return std::nullopt;

  const double c = static_cast<double>(current_.count());
  const double r = std::clamp(config_.randomization_factor, 0.0, 1.0);
  const double low = c * (1.0 - r);
  const double high = c * (1.0 + r);
  const auto delay = to_ns(low + (high - low) * std::clamp(unit, 0.0, 1.0));

  const double max_interval = static_cast<double>(config_.max_interval.count());
  // With the defaults, 3.2 s doubles to 6.4 s; then 6.4 s is at least 10 s / 2 and becomes 10 s.
  if (config_.multiplier <= 0 || c >= max_interval / config_.multiplier) {
    current_ = config_.max_interval;
  } else {
    current_ = to_ns(c * config_.multiplier);
  }

  // Subtracting avoids the overflow that elapsed plus a saturated delay could cause.
  if (delay > config_.max_elapsed_time - elapsed) return std::nullopt;
  return delay;
}

}  // namespace orvix::platform
