// The inode table: construction of the core, counted references and eviction, the repository
// queries every namespace mutation asks first.
#include <utility>

#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/inode/kernel_cache.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/overlay.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/prefetch/prefetch.h"
#include "orvixfs-core/orvix_data/cache/bundle.h"
#include "platform/tasks/task_pool.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_ll {

namespace {
// Hands out counted references to inodes, clears up after evicted records and tells which mount an
// inode lies under. The inode table does the counting, and an InodeRef carries the number and
// incarnation that release_inode later brings back. Records the table gives up pass through
// drop_evicted and drop_inode_leftovers, which remove the content and log entries kept beside
// them. The mount queries start at inode_mount, which goes from a record's repo_root to the
// layout's mount record, and the checks for writing and moving build on it.
constexpr const char* kTarget = "orvixfs_core::orvix_ll::inode_table";
}  // namespace

InodeRef InodeOps::root() {
  auto span = ORVIX_SPAN(orvix::platform::tracing::Level::Debug, kTarget, "root");
  auto entered = span.enter();
  return acquire_inode(ROOT_ADDR);
}

// Takes over a count that already exists and does not touch the table. Without that earlier count,
// dropping the reference would give back one that was never taken.
InodeRef InodeOps::counted_ref(std::uint64_t addr, std::uint64_t incarnation) {
  return InodeRef(core_.weak_from_this(), addr, true, incarnation);
}

InodeRef InodeOps::acquire_inode(std::uint64_t addr) {
  // The incarnation counted on, when a record is there.
  const std::optional<std::uint64_t> counted = parts_.inodes.count(addr);
  // Without a record the reference still carries the number, but is marked uncounted with
  // incarnation 0, so there is no count to give back.
  return InodeRef(core_.weak_from_this(), addr, counted.has_value(), counted.value_or(0));
}

void InodeOps::release_inode(std::uint64_t addr, std::uint64_t incarnation) {
  drop_evicted(parts_.inodes.release(addr, incarnation));
}

// Run this only after the table call that evicted the records has returned: the cleanup calls back
// into the table.
void InodeOps::drop_evicted(std::vector<InodeTable::Evicted> evicted) {
  for (auto& [addr, record] : evicted) {
    ORVIX_DEBUG(kTarget, "evicting inode (refcount → 0)", {"addr", addr});
    drop_inode_leftovers(addr, record.shared, true);
    // The record (name, backing, its reference to InodeShared) goes here, outside every lock.
  }
}

void InodeOps::set_kept_record_limit(std::size_t limit) { drop_evicted(parts_.inodes.set_kept_limit(limit)); }

void InodeOps::drop_kept_records() { drop_evicted(parts_.inodes.drop_kept()); }

void InodeOps::evict_if_unreferenced(std::uint64_t addr) {
  if (auto evicted = parts_.inodes.evict_if_unreferenced(addr)) {
    // Wrapped as a list of one so that this eviction gets the same cleanup as the others.
    std::vector<InodeTable::Evicted> one;
    one.push_back(std::move(*evicted));
    drop_evicted(std::move(one));
  }
}

// `shared` must not be null. Its incarnation limits the cleanup to the evicted record: if number 7
// has been given to a newer inode, that inode's side content and log entries have another
// incarnation and stay.
void InodeOps::drop_inode_leftovers(std::uint64_t addr, const std::shared_ptr<InodeShared>& shared, bool with_wal) {
  (void)parts_.inodes.take_side(addr, shared->incarnation);
  const FileWalKey key{addr, shared->incarnation, shared->repo_id};
  if (with_wal) {
    if (const std::shared_ptr<FileWal> wal = core_.staging_ops().file_wal_if_set(); wal != nullptr) {
      wal->remove_key(key);
    }
  }
}

bool InodeOps::insert_inode(InodeRecord record) { return parts_.inodes.insert(std::move(record)); }

std::optional<LookupReply> InodeOps::live_child(std::uint64_t parent, std::string_view name) {
  auto counted = parts_.inodes.count_live_child(parent, name);
  if (!counted) {
    return std::nullopt;
  }
  // count_live_child has already counted this reference. Going through acquire_inode here would
  // count a second time, and the record could never fall back to zero.
  return LookupReply{InodeRef(core_.weak_from_this(), counted->addr, true, counted->incarnation), counted->attr};
}

std::optional<InodeSnapshot> InodeOps::inode_snapshot(std::uint64_t addr) const {
  return parts_.inodes.with(addr, [](const InodeRecord* record) -> std::optional<InodeSnapshot> {
    if (record == nullptr) {
      return std::nullopt;
    }
    // Filled by position, so the order must follow InodeSnapshot. The values belong together
    // because they are copied in one table access, but they may be out of date once it ends.
    return InodeSnapshot{record->attr,     record->repo_root, record->name,     record->backing, record->shared,
                         record->refcount, record->read_only, record->detached, record->pinned};
  });
}

// Null when the record is absent or has no repo_root. The layout is asked after the table access
// has ended, so the two lookups are not one atomic step.
std::shared_ptr<const MountRecord> InodeOps::inode_mount(std::uint64_t addr) const {
  const auto repo_root =
      parts_.inodes.with(addr, [](const InodeRecord* r) { return r ? r->repo_root : std::optional<std::uint64_t>(); });
  if (!repo_root) {
    return nullptr;
  }
  return parts_.layout.mount_at(*repo_root);
}

std::optional<std::string> InodeOps::inode_org(std::uint64_t addr) const {
  if (auto mount = inode_mount(addr)) {
    return mount->org;
  }
  return std::nullopt;
}

std::optional<std::string> InodeOps::inode_repo(std::uint64_t addr) const {
  if (auto mount = inode_mount(addr)) {
    return mount->repo;
  }
  return std::nullopt;
}

std::expected<void, LlError> InodeOps::ensure_writable(std::uint64_t addr) const {
  auto mount = inode_mount(addr);
  // Inodes outside a mount, and a core without a data layer, have no read-only set to consult and
  // pass.
  if (mount == nullptr || parts_.data == nullptr) {
    return {};
  }
  const std::string repo_id = mount->repo_id ? *mount->repo_id : std::string();
  // The repository may be listed by its id or by its names; either match refuses the write.
  if (parts_.data->read_only_contains(orvix_data::RepoKey{orvix_data::RepoKey::ById{repo_id}}) ||
      parts_.data->is_read_only(mount->org, mount->repo)) {
    return std::unexpected(LlError(orvix_data::DataError(orvix_data::DataError::ReadOnly{})));
  }
  return {};
}

std::expected<void, LlError> InodeOps::ensure_same_mount(std::uint64_t source, std::uint64_t target) const {
  auto source_mount = inode_mount(source);
  if (source_mount == nullptr) {
    return std::unexpected(LlError(LlError::OutsideRepoInterior{source}));
  }
  auto target_mount = inode_mount(target);
  if (target_mount == nullptr) {
    return std::unexpected(LlError(LlError::OutsideRepoInterior{target}));
  }
  // Mounts are compared by id, not by repository: a move between mounts 3 and 5 fails with
  // CrossDevice even when both show the same repository.
  if (source_mount->mount_id != target_mount->mount_id) {
    return std::unexpected(LlError(LlError::CrossDevice{source_mount->mount_id, target_mount->mount_id}));
  }
  return {};
}

bool InodeOps::is_layout_only(std::uint64_t addr) const {
  if (!parts_.layout.is_scaffolding(addr)) {
    return false;
  }
  // Scaffolding takes entries only directly below a read-write mount endpoint, where its record
  // is the one writable scaffolding record.
  const bool writable =
      parts_.inodes.with(addr, [](const InodeRecord* r) { return r != nullptr && r->repo_root && !r->read_only; });
  // A missing record also counts as not writable, and a writable one still needs a mount that the
  // layout knows.
  return !writable || inode_mount(addr) == nullptr;
}

void InodeOps::set_kernel_cache_hook(std::shared_ptr<KernelCacheInvalidator> hook) {
  // Declared outside the locked block so that the replaced hook, if this was its last owner, is
  // destroyed after the lock is released.
  std::shared_ptr<KernelCacheInvalidator> old;
  {
    auto guard = kernel_cache_hook_.lock();
    old = std::exchange(*guard, std::move(hook));
  }
}

bool InodeOps::set_side_content(std::uint64_t addr, std::vector<std::uint8_t> content) {
  return parts_.inodes.set_side(addr, std::move(content));
}

std::optional<std::vector<std::uint8_t>> InodeOps::side_content(std::uint64_t addr) const { return parts_.inodes.side(addr); }

std::optional<std::vector<std::uint8_t>> InodeOps::side_content(std::uint64_t addr, std::uint64_t incarnation) const {
  return parts_.inodes.side(addr, incarnation);
}

}  // namespace orvixfs_core::orvix_ll
