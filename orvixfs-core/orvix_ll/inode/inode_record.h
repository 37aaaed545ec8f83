#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvixfs-core/orvix_ll/inode/inode_attr.h"
#include "orvixfs-core/orvix_ll/inode/inode_backing.h"
#include "orvixfs-core/orvix_ll/inode/inode_shared.h"
#include "vcs-proto/ids/repo_id.h"

namespace orvixfs_core::orvix_ll {

// A counter changed atomically under a shared lock; copied (a record is moved into and out of
// the table under the write lock) by value.
class RefCount {
 public:
  RefCount() = default;
  RefCount(const RefCount& other) noexcept : value_(other.load()) {}
  RefCount& operator=(const RefCount& other) noexcept {
    value_.store(other.load(), std::memory_order_relaxed);
    return *this;
  }
  [[nodiscard]] std::uint64_t load() const noexcept { return value_.load(std::memory_order_relaxed); }
  operator std::uint64_t() const noexcept { return load(); }
  void add() const noexcept { value_.fetch_add(1, std::memory_order_relaxed); }
  // Lowers the count unless that would leave fewer than `floor`; false (unchanged) then.
  bool sub_above(std::uint64_t floor) const noexcept {
    std::uint64_t now = load();
    while (now > floor) {
      if (value_.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }

 private:
  mutable std::atomic<std::uint64_t> value_{0};
};

// One entry of the inode table.
struct InodeRecord {
  InodeAttr attr;
  // The repository root whose tree holds the inode: itself for a mount root, the parent's value
  // for a child made inside a repository, none for the root and layout scaffolding.
  std::optional<std::uint64_t> repo_root;
  std::string name;  // name in the parent; empty for the root
  InodeBacking backing;
  std::shared_ptr<InodeShared> shared;
  // The incarnation counted references name: the first `shared`'s. A re-attach swaps in a new
  // `shared` and keeps this, so references counted before it still release against the record.
  std::uint64_t counted_incarnation = 0;
  // Live counted references (InodeRef). Raised, and lowered while it stays above zero (or the
  // record is pinned), under the shard's shared lock; lowered to zero, and read for eviction,
  // under its write lock.
  RefCount refcount;
  bool read_only = false;
  // Left the tree while still referenced; readers treat it as absent. Cleared again only when an
  // open re-attaches it to the path its name still binds, or a mount endpoint is realised anew.
  bool detached = false;
  // Never evicted (layout inodes). Only goes false -> true.
  bool pinned = false;
  // In the core's queue of kept records: stays in the table at a count of zero until it leaves
  // the queue. Changed under the shard's write lock.
  bool kept = false;

  // A record with the next incarnation and a fresh InodeShared; not inserted anywhere.
  [[nodiscard]] static InodeRecord make(std::string_view name, const InodeAttr& attr, const InodeBacking& backing,
                                        std::optional<std::uint64_t> repo_root, bool read_only, vcs_proto::RepoId repo_id);
};

// The next value of the process-wide incarnation counter (starts at 1).
[[nodiscard]] std::uint64_t next_incarnation();

}  // namespace orvixfs_core::orvix_ll
