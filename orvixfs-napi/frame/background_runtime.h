#pragma once
// The process-wide background runtime: the task pool on which every file system's background
// tasks run (the write-ahead-log sweeps, the watch steps), shared by all environments. Built by
// the first call, with one worker per CPU at least (elastic above that, like every pool here),
// threads named "orvix-napi-background"; never shut down. A failed build is kept and its text
// returned to every later call.

#include <expected>
#include <string>

#include "platform/tasks/task_pool.h"

namespace orvixfs_napi {

inline constexpr char kBackgroundThreadName[] = "orvix-napi-background";

[[nodiscard]] std::expected<orvix::platform::TaskPool*, std::string> background_runtime();

}  // namespace orvixfs_napi
