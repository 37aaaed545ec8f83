#pragma once
// The retry loops of the service client: an attempt that fails with a transient error is run
// again after an exponentially growing, randomised delay until it succeeds, fails permanently
// or the `RetryConfig` budget is spent. The error returned is always the last attempt's; the
// earlier ones only reach the WARN events (target orvix_dev::client::retry).
//
//   retry_transient       gRPC: attempts return std::expected<T, GrpcStatus>; the call names
//                         its transient codes (kTransient, or kTransientWithAborted)
//   retry_transient_rest  REST: attempts return std::expected<T, E> where E has is_transient()
//                         and debug() (RestError)
//
// Both block the calling task while they wait. A stop request (by default the running task's)
// ends the wait at once and the loop returns the last error without starting another attempt.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <grpcpp/support/status.h>

#include "orvix-dev/client/transport/retry/retry_config.h"
#include "orvix-dev/client/errors/vcs_error.h"
#include "platform/timers/backoff.h"
#include "platform/tasks/this_task.h"

namespace orvix_dev::client::retry {

// The gRPC codes 0..14 that count as transient for one RPC, as a bit mask; codes above 14 never do.
class TransientCodes {
 public:
  constexpr explicit TransientCodes(std::uint32_t mask) : mask_(mask & 0x7fffu) {}
  constexpr TransientCodes(std::initializer_list<grpc::StatusCode> codes) {
    for (auto code : codes) {
      const int c = static_cast<int>(code);
      if (c >= 0 && c <= 14) mask_ |= 1u << c;
    }
  }
  [[nodiscard]] constexpr bool contains(grpc::StatusCode code) const {
    const int c = static_cast<int>(code);
    return c >= 0 && c <= 14 && ((mask_ >> c) & 1u) != 0;
  }
  [[nodiscard]] constexpr std::uint32_t mask() const { return mask_; }

 private:
  std::uint32_t mask_ = 0;
};

// DeadlineExceeded, Internal, Unavailable: every RPC but two.
inline constexpr TransientCodes kTransient{0x6010};
// The same plus Aborted: OpenRepo and UpdateChangeMetadata.
inline constexpr TransientCodes kTransientWithAborted{0x6410};

// The backoff state of one call (platform backoff with jitter), started now.
[[nodiscard]] orvix::platform::Backoff start_backoff(const RetryConfig& config);

// Sleeps for `delay`; false when `stop` was requested before it passed.
[[nodiscard]] bool wait_for(std::chrono::nanoseconds delay, const std::stop_token& stop);

// The WARN events, emitted just before each wait.
void log_grpc_retry(grpc::StatusCode code, std::chrono::nanoseconds delay);
void log_rest_retry(std::string_view error_debug, std::chrono::nanoseconds delay);

namespace detail {
template <class R>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};
}  // namespace detail

template <class E>
concept RestRetryable = requires(const E& e) {
  { e.is_transient() } -> std::convertible_to<bool>;
  { e.debug() } -> std::convertible_to<std::string>;
};

// Runs `attempt` (a callable building a fresh request and sending it, returning
// std::expected<T, GrpcStatus>) until it succeeds, fails with a code outside `transient`, or the
// backoff gives up.
template <class Attempt>
requires detail::is_expected<std::invoke_result_t<Attempt&>>::value &&
    std::same_as<typename std::invoke_result_t<Attempt&>::error_type, GrpcStatus>
[[nodiscard]] std::invoke_result_t<Attempt&> retry_transient(const RetryConfig& config, TransientCodes transient,
                                                             Attempt&& attempt,
                                                             std::stop_token stop = orvix::platform::this_task::stop_token()) {
  auto backoff = start_backoff(config);
  while (true) {
    auto result = attempt();
    if (result.has_value()) return result;
    const grpc::StatusCode code = result.error().code;
    if (!transient.contains(code) || stop.stop_requested()) return result;
    const auto delay = backoff.next_delay();
    if (!delay) return result;
    log_grpc_retry(code, *delay);
    if (!wait_for(*delay, stop)) return result;
  }
}

// The REST loop: the same backoff, with the error's own transient rule.
template <class Attempt>
requires detail::is_expected<std::invoke_result_t<Attempt&>>::value &&
    RestRetryable<typename std::invoke_result_t<Attempt&>::error_type>
[[nodiscard]] std::invoke_result_t<Attempt&> retry_transient_rest(
    const RetryConfig& config, Attempt&& attempt, std::stop_token stop = orvix::platform::this_task::stop_token()) {
  auto backoff = start_backoff(config);
  while (true) {
    auto result = attempt();
    if (result.has_value()) return result;
    if (!result.error().is_transient() || stop.stop_requested()) return result;
    const auto delay = backoff.next_delay();
    if (!delay) return result;
    log_rest_retry(result.error().debug(), *delay);
    if (!wait_for(*delay, stop)) return result;
  }
}

}  // namespace orvix_dev::client::retry
