#pragma once
// Cancellable sleeps. By default they stop with the running task (this_task::stop_token()).

#include <chrono>
#include <expected>
#include <stop_token>

#include "platform/cancelled.h"
#include "platform/tasks/this_task.h"

namespace orvix::platform {

using SteadyClock = std::chrono::steady_clock;

// Err(Cancelled) when `stop` is triggered before the deadline.
[[nodiscard]] std::expected<void, Cancelled> sleep_until(SteadyClock::time_point deadline,
                                                         std::stop_token stop = this_task::stop_token());
[[nodiscard]] std::expected<void, Cancelled> sleep_for(std::chrono::nanoseconds duration,
                                                       std::stop_token stop = this_task::stop_token());

}  // namespace orvix::platform
