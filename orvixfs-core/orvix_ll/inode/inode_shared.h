#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/sync/mutex.h"
#include "platform/sync/once_cell.h"

#include "orvixfs-core/orvix_ll/inode/detached_snapshot.h"
#include "vcs-proto/ids/repo_id.h"

namespace orvixfs_core::orvix_ll {

// detach_mark values.
inline constexpr std::uint8_t DETACH_MARK_LIVE = 0;
inline constexpr std::uint8_t DETACH_MARK_LEFT_TREE = 1;
inline constexpr std::uint8_t DETACH_MARK_RESET = 2;

// The per-incarnation state of an inode, shared by its record and its open handles.
//
// Lifecycle: live (detach_mark 0, no snapshot) -> detached (mark 1 or 2, record detached,
// snapshot stored when handles were open) -> released (last handle closed, snapshot body
// dropped). There is no way back: a re-created file gets a new InodeShared.
class InodeShared {
 public:
  InodeShared(std::uint64_t incarnation, vcs_proto::RepoId repo_id);

  const std::uint64_t incarnation;
  const vcs_proto::RepoId repo_id;  // 0 for the root and layout scaffolding

  // Live OpenHandleTokens.
  std::atomic<std::uint64_t> open_count{0};

  // Serialises ReadOps::register_open_handle and ReadOps::detach_open_file on this inode;
  // detaching holds it across its waits. Never taken while holding a map shard lock.
  orvix::platform::Mutex<> open_lock;

  // Set once by detaching; compare-and-set from 0 so the first detach decides.
  std::atomic<std::uint8_t> detach_mark{DETACH_MARK_LIVE};
  std::atomic<bool> detached_while_open{false};

  // The frozen snapshot, set at most once by detaching (the first store wins) and guarded by
  // its own mutex. Never taken while holding a map shard lock.
  orvix::platform::OnceCell<std::unique_ptr<orvix::platform::Mutex<DetachedSnapshot>>> detached_body;

  InodeShared(const InodeShared&) = delete;
  InodeShared& operator=(const InodeShared&) = delete;
};

// The release on last close: when no handle is open and a snapshot is stored, takes the body out
// under the snapshot's mutex and drops it after the mutex is released.
void release_detached_body(InodeShared& shared);

}  // namespace orvixfs_core::orvix_ll
