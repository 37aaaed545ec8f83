/*
 * Supplies the non-template steps of the retry loops: the backoff is created once per call, then
 * each retry logs its delay and waits for it.
 */
#include "orvix-dev/client/transport/retry/retry.h"

#include "platform/debug_form.h"
#include "platform/timers/sleep.h"
#include "platform/tracing.h"

namespace orvix_dev::client::retry {

// The backoff must be created before the first attempt, since time spent in attempts is meant to
// count against max_elapsed_time.
orvix::platform::Backoff start_backoff(const RetryConfig& config) {
  orvix::platform::BackoffConfig backoff;
  backoff.initial_interval = config.initial_interval;
  backoff.multiplier = config.multiplier;
  backoff.randomization_factor = config.randomization_factor;
  backoff.max_interval = config.max_interval;
  backoff.max_elapsed_time = config.max_elapsed_time;
  return orvix::platform::Backoff(backoff);
}

bool wait_for(std::chrono::nanoseconds delay, const std::stop_token& stop) {
  // An empty result means the stop request ended the sleep, and the loops then return their last
  // error.
  return orvix::platform::sleep_for(delay, stop).has_value();
}

void log_grpc_retry(grpc::StatusCode code, std::chrono::nanoseconds delay) {
  ORVIX_WARN("orvix_dev::client::retry", "retrying gRPC call after transient error",
             {"grpc_code", std::string(grpc_code_description(code))}, {"retry_after", orvix::platform::debug_duration(delay)});
}

void log_rest_retry(std::string_view error_debug, std::chrono::nanoseconds delay) {
  ORVIX_WARN("orvix_dev::client::retry", "retrying REST call after transient error", {"error", std::string(error_debug)},
             {"retry_after", orvix::platform::debug_duration(delay)});
}

}  // namespace orvix_dev::client::retry
