/*
 * Frees what a detached inode still holds once its last handle has closed, leaving the snapshot's
 * cell in place with a Released body.
 */
#include "orvixfs-core/orvix_ll/inode/inode_shared.h"

#include <utility>

namespace orvixfs_core::orvix_ll {

InodeShared::InodeShared(std::uint64_t incarnation_value, vcs_proto::RepoId repo)
    : incarnation(incarnation_value), repo_id(repo) {}

void release_detached_body(InodeShared& shared) {
  if (shared.open_count.load(std::memory_order_acquire) != 0) {
    return;
  }
  const auto* cell = shared.detached_body.get();
  if (cell == nullptr) {
    return;
  }
  DetachedSnapshot::Body taken;
  {
    auto snapshot = (*cell)->lock();
    // Read again under the mutex, because a handle may have been counted since the first check;
    // its snapshot body must then stay.
    if (shared.open_count.load(std::memory_order_acquire) == 0) {
      taken = std::exchange(snapshot->body, DetachedSnapshot::Released{});
    }
  }
  // `taken` (buffer, node or repository state) is dropped here, outside the mutex.
}

}  // namespace orvixfs_core::orvix_ll
