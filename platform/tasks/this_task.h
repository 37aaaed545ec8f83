#pragma once
// What code running inside a pool task can ask about its task and thread.

#include <stop_token>
#include <string_view>

namespace orvix::platform::this_task {

// The running task's stop token; a token that never stops outside a task.
[[nodiscard]] std::stop_token stop_token() noexcept;

// Whether the running task has been asked to stop.
[[nodiscard]] inline bool stop_requested() noexcept { return stop_token().stop_requested(); }

// Full name of the pool thread running this code ("" off the pools). The operating system sees
// it cut to 15 bytes.
[[nodiscard]] std::string_view thread_name() noexcept;

}  // namespace orvix::platform::this_task
