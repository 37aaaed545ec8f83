#pragma once

#include <cstdint>

namespace orvixfs_core::orvix_ll {

// A front end that mirrors the tree into the kernel's FUSE cache; told which inode numbers are
// no longer valid.
class KernelCacheInvalidator {
 public:
  virtual ~KernelCacheInvalidator() = default;
  virtual void invalidate_inode(std::uint64_t addr) = 0;
};

}  // namespace orvixfs_core::orvix_ll
