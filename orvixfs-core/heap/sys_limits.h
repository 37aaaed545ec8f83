#pragma once
// The process's open-file limit. Every chunk file of the heaps stays open for the heap's life,
// and the content caches size their on-disk pool by the limit, so start-up raises the soft limit
// once, as far as the hard limit allows and at most to kOpenFileCeiling. Never fails: what
// happened is logged (target "orvixfs_core::sys_limits").

#include <cstdint>
#include <functional>
#include <sys/resource.h>

namespace orvixfs_core::heap {

inline constexpr std::uint64_t kOpenFileCeiling = 1'048'576;

void raise_open_file_limit();

// The same over other system calls (tests). Each returns 0 or an errno.
struct RlimitCalls {
  std::function<int(rlimit&)> get;
  std::function<int(const rlimit&)> set;
};
void raise_open_file_limit_with(const RlimitCalls& calls);

}  // namespace orvixfs_core::heap
