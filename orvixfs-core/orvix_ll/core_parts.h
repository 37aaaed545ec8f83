#pragma once
// The parts every operation family of the core works over, and the base of the families.
//
// There is no lock over the whole core. Each map of the parts is sharded, each shard under its
// own read-write lock; every step holds at most one shard lock, only for the step, and never
// across a wait. The locks that are held longer, and their order, are on ARCHITECTURE.md's
// "Locks" page ("Inode core: the locks in the order they are taken").

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "orvix-dev/client/errors/revision_selector.h"
#include "orvixfs-core/layout/layout_tree.h"
#include "orvixfs-core/orvix_data/repo_state.h"
#include "orvixfs-core/orvix_data/write_base.h"
#include "orvixfs-core/orvix_ll/handles/dir_handle.h"
#include "orvixfs-core/orvix_ll/handles/open_flags.h"
#include "orvixfs-core/orvix_ll/handles/open_handle.h"
#include "orvixfs-core/orvix_ll/inode/conflict_cache.h"
#include "orvixfs-core/orvix_ll/inode/file_wal_key.h"
#include "orvixfs-core/orvix_ll/inode/inode_record.h"
#include "orvixfs-core/orvix_ll/inode/inode_ref.h"
#include "orvixfs-core/orvix_ll/inode/layout_index.h"
#include "orvixfs-core/orvix_ll/inode/layout_node.h"
#include "orvixfs-core/orvix_ll/inode/ll_error.h"
#include "orvixfs-core/orvix_ll/inode/repo_location.h"
#include "orvixfs-core/orvix_ll/parts/inode_table.h"
#include "orvixfs-core/orvix_ll/parts/layout_state.h"
#include "orvixfs-core/orvix_ll/parts/repo_gates.h"
#include "orvixfs-core/orvix_ll/staging/staged_write.h"
#include "orvixfs-core/orvix_ll/staging/stored_state.h"
#include "orvixfs-core/orvix_ll/staging/sweeper.h"
#include "orvixfs-core/orvix_ll/sync/realtime.h"
#include "orvixfs-core/orvix_ll/sync/realtime_state.h"
#include "orvixfs-core/orvix_ll/sync/startup.h"
#include "orvixfs-core/runtime_options.h"
#include "platform/channels/broadcast.h"
#include "platform/sync/fifo_mutex.h"
#include "platform/sync/mutex.h"
#include "platform/sync/once_cell.h"
#include "platform/sync/plain_mutex.h"
#include "platform/sync/rw_lock.h"
#include "platform/sync/service_call_free.h"
#include "platform/sync/sharded_map.h"
#include "platform/tracing.h"
#include "vcs-proto/replies/history_replies.h"
#include "vcs-proto/replies/tree_item.h"

namespace orvixfs_core::prefetch {
class Prefetcher;
}  // namespace orvixfs_core::prefetch

namespace orvixfs_core::orvix_data {
class OrvixData;
struct OpenedRepo;
struct CheckoutTransitionGuard;
struct CheckoutRecord;
class RepoState;
namespace cache {
class CacheBundle;
}
}  // namespace orvixfs_core::orvix_data
namespace orvix::platform {
class TaskPool;
}

namespace orvixfs_core::orvix_ll {

class OrvixLL;
class FileWal;
struct WalUndo;
enum class WalRollBack : std::uint8_t;
class KernelCacheInvalidator;
class WalError;
class Overlay;
class PublicationGate;
class PublicationGuard;
class RepoGuard;

// One invalidated path, as the change channel carries it to watchers.
using Invalidation = WatchEvent;

// One inode a reset takes out of the tree: its name in its parent, its number, its parent.
struct EvictCandidate {
  std::string name;
  std::uint64_t ino = 0;
  std::uint64_t parent = 0;
  bool operator==(const EvictCandidate&) const = default;
};

// (repository-relative directory path, its tree) known for a new commit.
using TreeHint = std::pair<std::string, vcs_proto::TreeOid>;

// What a move of the working copy hands to finish_checkout_switch: the repository state, the
// checkout's write lock when the data layer still holds it (readers of the checkout wait until
// the switch is finished), the new change and checkout, and the root tree to show.
struct CheckoutTransition {
  std::shared_ptr<orvix_data::RepoState> state;
  std::optional<orvix_data::CheckoutWriteGuard> checkout_lock;
  vcs_proto::ChangeId change_id;
  orvix_data::CheckoutState checkout;
  vcs_proto::TreeOid root_tree_oid;
};

// A revision of a repository: a bookmark, a change, or the empty root.
using Revision = orvix_dev::client::RevisionSelector;
// The revision that a parsed bookmark or change-ID text names.
[[nodiscard]] Revision to_rev(const layout::RevisionSpec& spec);

// A bookmark (name without "refs/heads/") and the commit it points at.
struct BookmarkAt {
  std::string name;
  vcs_proto::CommitOid target;
};

// One change of a listing: its ID in reverse hex and its commit in lower-case hex.
struct ChangeListEntry {
  std::string change_id;
  std::string commit_oid;
};

// A looked-up child: the caller's counted reference and the attributes at the end of the lookup.
struct LookupReply {
  InodeRef inode;
  InodeAttr attr;
};

// A copy of an inode record's fields for readers outside the core.
struct InodeSnapshot {
  InodeAttr attr;
  std::optional<std::uint64_t> repo_root;
  std::string name;
  InodeBacking backing;
  std::shared_ptr<InodeShared> shared;
  std::uint64_t refcount = 0;
  bool read_only = false;
  bool detached = false;
  bool pinned = false;
};

// The state of one file system that every family shares: the parts (each with its own locks)
// and what the file system was built with. Owned by OrvixLL; the families hold a reference.
struct CoreParts {
  InodeTable inodes;
  ConflictCache conflict_cache;
  RepoGates gates;
  LayoutState layout;
  RealtimeState realtime;
  std::shared_ptr<orvix_data::OrvixData> data;
  std::shared_ptr<Overlay> overlay;  // conflict views of detached conflicted files
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  // The options the file system was built from (empty for a bare core).
  RuntimeOptions options;
  std::shared_ptr<EphemeralHeap> ephemeral;                  // local-only entries; none: no local entries
  std::shared_ptr<orvix::platform::TaskPool> prefetch_pool;  // outlives the prefetcher
  std::shared_ptr<prefetch::Prefetcher> prefetcher;          // none: prefetch off
  std::shared_ptr<orvix_data::cache::CacheBundle> caches;
  // The gauges of the trees and blobs caches; none for a core built without caches.
  std::shared_ptr<orvix_data::cache::CacheMetricsStore> cache_metrics;
  std::shared_ptr<void> scratch_keepalive;
  std::chrono::steady_clock::time_point started_at{};
  TaskSpawner spawner;
  std::shared_ptr<InodeObserver> observer;
};

// The base of an operation family: the core it belongs to (to reach the other families through
// their faces) and the parts it works over.
class CoreFamily {
 public:
  CoreFamily(OrvixLL& core, CoreParts& parts) : core_(core), parts_(parts) {}
  CoreFamily(const CoreFamily&) = delete;
  CoreFamily& operator=(const CoreFamily&) = delete;

 protected:
  ~CoreFamily() = default;

  OrvixLL& core_;
  CoreParts& parts_;
};

}  // namespace orvixfs_core::orvix_ll
