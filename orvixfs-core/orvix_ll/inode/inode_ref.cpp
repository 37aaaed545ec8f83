/*
 * Hands one unit of an inode's refcount from owner to owner and gives it back once. A move clears
 * the source's counted_ flag, so whichever object still has the flag set owes the release.
 */
#include "orvixfs-core/orvix_ll/inode/inode_ref.h"

#include <utility>

namespace orvixfs_core::orvix_ll {

InodeRef::InodeRef(std::weak_ptr<InodeCounts> ll, std::uint64_t addr, bool counted, std::uint64_t incarnation)
    : ll_(std::move(ll)), addr_(addr), counted_(counted), incarnation_(incarnation) {}

InodeRef InodeRef::from_weak(std::weak_ptr<InodeCounts> ll, std::uint64_t addr) {
  if (auto strong = ll.lock()) {
    return strong->acquire_inode(addr);
  }
  // With the file system gone there is nothing to count on; the reference still carries its
  // address, and its destructor does nothing.
  return InodeRef(std::move(ll), addr, false);
}

InodeRef::InodeRef(InodeRef&& other) noexcept
    : ll_(std::move(other.ll_)),
      addr_(other.addr_),
      counted_(std::exchange(other.counted_, false)),
      incarnation_(other.incarnation_) {}

InodeRef& InodeRef::operator=(InodeRef&& other) noexcept {
  if (this != &other) {
    // Must come before the assignments: release() reads ll_, addr_ and incarnation_, which still
    // name the old record here.
    release();
    ll_ = std::move(other.ll_);
    addr_ = other.addr_;
    counted_ = std::exchange(other.counted_, false);
    incarnation_ = other.incarnation_;
  }
  return *this;
}

InodeRef::~InodeRef() { release(); }

void InodeRef::release() {
  // The flag is cleared before the call, so a second release finds false and cannot lower the
  // count twice.
  if (!std::exchange(counted_, false)) {
    return;  // counted nothing, releases nothing
  }
  if (auto ll = ll_.lock()) {
    ll->release_inode(addr_, incarnation_);
  }
}

}  // namespace orvixfs_core::orvix_ll
