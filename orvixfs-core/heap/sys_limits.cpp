/*
 * Raises the soft open-file limit towards a target and logs the outcome, with the system calls
 * passed in as callables so the decision can run without touching the process.
 */
#include "orvixfs-core/heap/sys_limits.h"

#include <algorithm>
#include <cerrno>

#include "orvixfs-core/errors/fault.h"
#include "platform/tracing.h"

namespace orvixfs_core::heap {

namespace {
constexpr const char* kTarget = "orvixfs_core::sys_limits";
}

void raise_open_file_limit_with(const RlimitCalls& calls) {
  rlimit limit{};
  if (const int error = calls.get(limit); error != 0) {
    ORVIX_WARN(kTarget, "could not read open-file limit", {"error", errors::OsError{error}.display()});
    return;
  }
  // An unlimited hard limit counts as the ceiling. With hard 4096 and soft 1024 the target is
  // 4096.
  const std::uint64_t hard = limit.rlim_max == RLIM_INFINITY ? kOpenFileCeiling : static_cast<std::uint64_t>(limit.rlim_max);
  const std::uint64_t target = std::min(hard, kOpenFileCeiling);
  // The limit is never lowered: a soft value at or above the target stays.
  if (limit.rlim_cur == RLIM_INFINITY || static_cast<std::uint64_t>(limit.rlim_cur) >= target) {
    return;
  }
  const std::uint64_t from = limit.rlim_cur;
  // Starts from the values read, so rlim_max is passed back unchanged.
  rlimit raised = limit;
  raised.rlim_cur = static_cast<rlim_t>(target);
  if (const int error = calls.set(raised); error != 0) {
    ORVIX_WARN(kTarget, "could not raise open-file limit; raise it with `ulimit -n`",
               {"error", errors::OsError{error}.display()});
    return;
  }
  ORVIX_INFO(kTarget, "raised open-file descriptor limit", {"from", from}, {"to", target});
}

void raise_open_file_limit() {
  raise_open_file_limit_with(RlimitCalls{
      [](rlimit& out) { return ::getrlimit(RLIMIT_NOFILE, &out) == 0 ? 0 : errno; },
      [](const rlimit& in) { return ::setrlimit(RLIMIT_NOFILE, &in) == 0 ? 0 : errno; },
  });
}

}  // namespace orvixfs_core::heap
