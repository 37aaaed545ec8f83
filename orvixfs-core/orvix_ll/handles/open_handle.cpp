/*
 * Pairs one increment of the inode's open count with one decrement; the token whose decrement
 * finds 1 releases the detached body.
 */
#include "orvixfs-core/orvix_ll/handles/open_handle.h"

#include <utility>

namespace orvixfs_core::orvix_ll {

OpenHandleToken::OpenHandleToken(std::shared_ptr<InodeShared> shared) : shared_(std::move(shared)) {
  shared_->open_count.fetch_add(1, std::memory_order_acq_rel);
}

OpenHandleToken::~OpenHandleToken() {
  if (shared_->open_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    release_detached_body(*shared_);
  }
}

}  // namespace orvixfs_core::orvix_ll
