/*
 * Ties one count on an inode record to the lifetime of a handle. The counted_ flag says whether
 * the handle owes a release, and a move passes that debt on, so it is paid at most once. The core
 * is held weakly: handles do not keep it alive, and releasing after it is gone does nothing.
 */
#include "orvixfs-core/orvix_ll/inode_ref.h"

#include <utility>

#include "orvixfs-core/orvix_ll/orvix_ll.h"

namespace orvixfs_core::orvix_ll {

InodeRef::InodeRef(std::weak_ptr<OrvixLL> ll, std::uint64_t addr, bool counted)
    : ll_(std::move(ll)), addr_(addr), counted_(counted) {}

InodeRef InodeRef::from_weak(std::weak_ptr<OrvixLL> ll, std::uint64_t addr) {
    if (auto strong = ll.lock()) {
        return strong->acquire_inode(addr);
    }
    // With the core gone, the handle keeps its address but counts nothing.
    return InodeRef(std::move(ll), addr, false);
}

InodeRef::InodeRef(InodeRef&& other) noexcept
    : ll_(std::move(other.ll_)), addr_(other.addr_), counted_(std::exchange(other.counted_, false)) {}

InodeRef& InodeRef::operator=(InodeRef&& other) noexcept {
    if (this != &other) {
        // The old reference must go first, while ll_ and addr_ still name it.
        release();
        ll_ = std::move(other.ll_);
        addr_ = other.addr_;
        counted_ = std::exchange(other.counted_, false);
    }
    return *this;
}

InodeRef::~InodeRef() { release(); }

void InodeRef::release() {
    if (!std::exchange(counted_, false)) {
        return;  // counted nothing, releases nothing
    }
    if (auto ll = ll_.lock()) {
        ll->release_inode(addr_);
    }
}

}  // namespace orvixfs_core::orvix_ll
