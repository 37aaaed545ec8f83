#pragma once
// The threads that run the concurrent steps of a file system's construction.

#include <cstddef>

#include "platform/tasks/task_pool.h"

namespace orvixfs_core::orvix_ll {

// Realisations of the top level in flight at once.
inline constexpr std::size_t kStartupConcurrency = 8;

// The threads that run a construction's concurrent steps (repository resolution, the top-level
// realisations); the constructing task waits for them.
[[nodiscard]] orvix::platform::TaskPool& startup_pool();

}  // namespace orvixfs_core::orvix_ll
