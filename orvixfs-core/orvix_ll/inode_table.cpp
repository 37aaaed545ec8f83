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
constexpr const char* kTarget = "orvixfs_core::orvix_ll::inode_table";
}  // namespace

std::size_t ChildKeyHash::operator()(const ChildKeyView& key) const noexcept {
  std::size_t h = std::hash<std::uint64_t>{}(key.parent);
  return h ^ (std::hash<std::string_view>{}(key.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::size_t SideKeyHash::operator()(const SideKey& key) const noexcept {
  const std::size_t h = std::hash<std::uint64_t>{}(key.addr);
  return h ^ (std::hash<std::uint64_t>{}(key.incarnation) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

OrvixLL::OrvixLL(CoreOptions options)
    : data_(std::move(options.data)),
      overlay_(std::move(options.overlay)),
      uid_(options.uid),
      gid_(options.gid),
      ephemeral_(std::move(options.ephemeral)),
      prefetcher_(std::move(options.prefetcher)),
      started_at_(std::chrono::steady_clock::now()) {}

OrvixLL::~OrvixLL() { report_unpublished_on_drop(); }

std::expected<std::shared_ptr<OrvixLL>, LlError> OrvixLL::new_core(CoreOptions options) {
  std::shared_ptr<OrvixLL> ll(new OrvixLL(std::move(options)));
  const Timestamp now = Timestamp::now();
  InodeAttr attr;
  attr.addr = ll->next_addr_.fetch_add(1);  // the root is inode 1
  attr.created = now;
  attr.modified = now;
  attr.uid = ll->uid_;
  attr.gid = ll->gid_;
  attr.mode = MODE_DIRECTORY;
  attr.kind = InodeKind::Directory;
  auto root = InodeRecord::make("", attr, backing::Synthetic{}, std::nullopt, false, vcs_proto::RepoId(0));
  // Nothing makes the root again: it must outlive its last reference.
  root.pinned = true;
  if (!ll->insert_inode(std::move(root))) {
    return std::unexpected(LlError::internal("failed to insert root inode into itable"));
  }
  return ll;
}

InodeRef OrvixLL::root() {
  auto span = ORVIX_SPAN(orvix::platform::tracing::Level::Debug, kTarget, "root");
  auto entered = span.enter();
  return acquire_inode(ROOT_ADDR);
}

InodeRef OrvixLL::acquire_inode(std::uint64_t addr) {
  // The incarnation counted on, when a record is there.
  // Under the shard's shared lock: an eviction, which needs the write lock, sees the new count.
  const std::optional<std::uint64_t> counted = itable_.with(addr, [](const InodeRecord* record) -> std::optional<std::uint64_t> {
    if (record == nullptr) {
      return std::nullopt;
    }
    record->refcount.add();
    return record->shared->incarnation;
  });
  return InodeRef(weak_from_this(), addr, counted.has_value(), counted.value_or(0));
}

void OrvixLL::release_inode(std::uint64_t addr, std::uint64_t incarnation) {
  // A count that stays above zero (or a pinned or kept record's) is lowered under the shared lock.
  const bool lowered = itable_.with(addr, [&](const InodeRecord* record) {
    return record != nullptr && record->shared->incarnation == incarnation &&
           record->refcount.sub_above(record->pinned || (record->kept && !record->detached) ? 0 : 1);
  });
  if (lowered) {
    return;
  }
  // Decrement, test for zero and removal are one critical section under the shard's write lock.
  bool underflow = false;
  bool queue = false;
  const bool keep = kept_limit_.load(std::memory_order_relaxed) != 0;
  std::optional<InodeRecord> evicted = itable_.entry(addr, [&](ITable::Entry& entry) -> std::optional<InodeRecord> {
    // The counted record is gone; a later record under the number holds none of this count.
    if (entry.vacant() || entry.value().shared->incarnation != incarnation) {
      return std::nullopt;
    }
    InodeRecord& record = entry.value();
    if (record.refcount == 0) {
      underflow = true;
      return std::nullopt;
    }
    (void)record.refcount.sub_above(0);
    if (record.refcount > 0 || record.pinned) {
      return std::nullopt;
    }
    // A tracked record in the tree stays for the next lookup (a kept one is queued already).
    if (!record.detached && std::holds_alternative<backing::Tracked>(record.backing)) {
      if (record.kept) {
        return std::nullopt;
      }
      if (keep) {
        record.kept = true;
        queue = true;
        return std::nullopt;
      }
    }
    return entry.remove();
  });
  if (underflow) {
    ORVIX_ERROR(kTarget, "inode refcount underflow — invariant violated, skipping decrement", {"addr", addr});
    return;
  }
  if (queue) {
    queue_kept_inode(addr);
  }
  if (!evicted) {
    return;
  }
  ORVIX_DEBUG(kTarget, "evicting inode (refcount → 0)", {"addr", addr});
  drop_inode_leftovers(addr, evicted->shared, true);
  // The record (name, backing, its reference to InodeShared) goes here, outside every lock.
}

void OrvixLL::queue_kept_inode(std::uint64_t addr) {
  std::vector<std::uint64_t> out;
  {
    auto kept = kept_.lock();
    kept->push_back(addr);
    const std::size_t limit = kept_limit_.load(std::memory_order_relaxed);
    while (kept->size() > limit) {
      out.push_back(kept->front());
      kept->pop_front();
    }
  }
  for (const std::uint64_t old : out) {
    unkeep_inode(old);
  }
}

void OrvixLL::unkeep_inode(std::uint64_t addr) {
  std::optional<InodeRecord> evicted = itable_.entry(addr, [&](ITable::Entry& entry) -> std::optional<InodeRecord> {
    if (entry.vacant() || !entry.value().kept) {
      return std::nullopt;
    }
    InodeRecord& record = entry.value();
    // A referenced one is queued again by its last release.
    record.kept = false;
    if (record.refcount > 0 || record.pinned) {
      return std::nullopt;
    }
    return entry.remove();
  });
  if (evicted) {
    ORVIX_DEBUG(kTarget, "evicting inode (refcount → 0)", {"addr", addr});
    drop_inode_leftovers(addr, evicted->shared, true);
  }
}

void OrvixLL::set_kept_record_limit(std::size_t limit) {
  kept_limit_.store(limit, std::memory_order_relaxed);
  std::vector<std::uint64_t> out;
  {
    auto kept = kept_.lock();
    while (kept->size() > limit) {
      out.push_back(kept->front());
      kept->pop_front();
    }
  }
  for (const std::uint64_t old : out) {
    unkeep_inode(old);
  }
}

void OrvixLL::drop_kept_records() {
  std::deque<std::uint64_t> out;
  {
    auto kept = kept_.lock();
    out.swap(*kept);
  }
  for (const std::uint64_t old : out) {
    unkeep_inode(old);
  }
}

void OrvixLL::evict_if_unreferenced(std::uint64_t addr) {
  std::optional<InodeRecord> evicted = itable_.entry(addr, [](ITable::Entry& entry) -> std::optional<InodeRecord> {
    const InodeRecord* record = entry.vacant() ? nullptr : &entry.value();
    if (record == nullptr || !record->kept || !record->detached || record->refcount > 0 || record->pinned) {
      return std::nullopt;
    }
    return entry.remove();
  });
  if (evicted) {
    ORVIX_DEBUG(kTarget, "evicting inode (refcount → 0)", {"addr", addr});
    drop_inode_leftovers(addr, evicted->shared, true);
  }
}

void OrvixLL::drop_inode_leftovers(std::uint64_t addr, const std::shared_ptr<InodeShared>& shared, bool with_wal) {
  (void)side_map_.remove(SideKey{addr, shared->incarnation});
  const FileWalKey key{addr, shared->incarnation, shared->repo_id};
  if (with_wal) {
    if (const auto* wal = file_wal_.get(); wal != nullptr && *wal != nullptr) {
      (*wal)->remove_key(key);
    }
  }
}

bool OrvixLL::insert_inode(InodeRecord record) {
  const std::uint64_t addr = record.attr.addr;
  return itable_.insert_if_absent(addr, std::move(record));
}

std::optional<LookupReply> OrvixLL::live_child(std::uint64_t parent, std::string_view name) {
  const auto addr = child_index_.get(ChildKeyView{parent, name});
  if (!addr) {
    return std::nullopt;
  }
  struct Counted {
    InodeAttr attr;
    std::uint64_t incarnation = 0;
  };
  auto counted = itable_.with(*addr, [](const InodeRecord* record) -> std::optional<Counted> {
    if (record == nullptr || record->detached) {
      return std::nullopt;
    }
    record->refcount.add();
    return Counted{record->attr, record->shared->incarnation};
  });
  if (!counted) {
    return std::nullopt;
  }
  return LookupReply{InodeRef(weak_from_this(), *addr, true, counted->incarnation), counted->attr};
}

std::optional<InodeSnapshot> OrvixLL::inode_snapshot(std::uint64_t addr) const {
  return itable_.with(addr, [](const InodeRecord* record) -> std::optional<InodeSnapshot> {
    if (record == nullptr) {
      return std::nullopt;
    }
    return InodeSnapshot{record->attr,     record->repo_root, record->name,     record->backing, record->shared,
                         record->refcount, record->read_only, record->detached, record->pinned};
  });
}

std::shared_ptr<const MountRecord> OrvixLL::inode_mount(std::uint64_t addr) const {
  const auto repo_root =
      itable_.with(addr, [](const InodeRecord* r) { return r ? r->repo_root : std::optional<std::uint64_t>(); });
  if (!repo_root) {
    return nullptr;
  }
  return layout_.mount_at(*repo_root);
}

std::optional<std::string> OrvixLL::inode_org(std::uint64_t addr) const {
  if (auto mount = inode_mount(addr)) {
    return mount->org;
  }
  return std::nullopt;
}

std::optional<std::string> OrvixLL::inode_repo(std::uint64_t addr) const {
  if (auto mount = inode_mount(addr)) {
    return mount->repo;
  }
  return std::nullopt;
}

std::expected<void, LlError> OrvixLL::ensure_writable(std::uint64_t addr) const {
  auto mount = inode_mount(addr);
  if (mount == nullptr || data_ == nullptr) {
    return {};
  }
  const std::string repo_id = mount->repo_id ? *mount->repo_id : std::string();
  if (data_->read_only_contains(orvix_data::RepoKey{orvix_data::RepoKey::ById{repo_id}}) ||
      data_->is_read_only(mount->org, mount->repo)) {
    return std::unexpected(LlError(orvix_data::DataError(orvix_data::DataError::ReadOnly{})));
  }
  return {};
}

std::expected<void, LlError> OrvixLL::ensure_same_mount(std::uint64_t source, std::uint64_t target) const {
  auto source_mount = inode_mount(source);
  if (source_mount == nullptr) {
    return std::unexpected(LlError(LlError::OutsideRepoInterior{source}));
  }
  auto target_mount = inode_mount(target);
  if (target_mount == nullptr) {
    return std::unexpected(LlError(LlError::OutsideRepoInterior{target}));
  }
  if (source_mount->mount_id != target_mount->mount_id) {
    return std::unexpected(LlError(LlError::CrossDevice{source_mount->mount_id, target_mount->mount_id}));
  }
  return {};
}

bool OrvixLL::is_layout_only(std::uint64_t addr) const {
  return layout_.is_scaffolding(addr) && inode_mount(addr) == nullptr;
}

std::expected<void, LlError> OrvixLL::set_file_wal(std::shared_ptr<FileWal> wal) {
  if (!file_wal_.set(std::move(wal))) {
    return std::unexpected(LlError::internal("file_wal already initialized"));
  }
  return {};
}

std::expected<std::shared_ptr<FileWal>, LlError> OrvixLL::file_wal(std::source_location loc) const {
  if (const auto* wal = file_wal_.get(); wal != nullptr && *wal != nullptr) {
    return *wal;
  }
  return std::unexpected(LlError::internal("file_wal must be initialized in OrvixLL::new", loc));
}

void OrvixLL::set_kernel_cache_hook(std::shared_ptr<KernelCacheInvalidator> hook) {
  std::shared_ptr<KernelCacheInvalidator> old;
  {
    auto guard = kernel_cache_hook_.lock();
    old = std::exchange(*guard, std::move(hook));
  }
}

std::optional<std::uint64_t> OrvixLL::current_incarnation(std::uint64_t addr) const {
  return itable_.with(addr, [](const InodeRecord* record) -> std::optional<std::uint64_t> {
    return record ? std::optional(record->shared->incarnation) : std::nullopt;
  });
}

bool OrvixLL::set_side_content(std::uint64_t addr, std::vector<std::uint8_t> content) {
  const auto incarnation = current_incarnation(addr);
  if (!incarnation) {
    return false;
  }
  const SideKey key{addr, *incarnation};
  (void)side_map_.insert(key, std::move(content));
  // Eviction removes the record, then this key. A record that is gone now may have been
  // evicted before the insert: take the entry back so that it cannot outlive its inode.
  if (current_incarnation(addr) != incarnation) {
    (void)side_map_.remove(key);
    return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> OrvixLL::side_content(std::uint64_t addr) const {
  const auto incarnation = current_incarnation(addr);
  if (!incarnation) {
    return std::nullopt;
  }
  return side_content(addr, *incarnation);
}

std::optional<std::vector<std::uint8_t>> OrvixLL::side_content(std::uint64_t addr, std::uint64_t incarnation) const {
  return side_map_.get(SideKey{addr, incarnation});
}

std::vector<std::uint8_t> OrvixLL::take_side_content(std::uint64_t addr, std::uint64_t incarnation) {
  return side_map_.remove(SideKey{addr, incarnation}).value_or(std::vector<std::uint8_t>());
}

}  // namespace orvixfs_core::orvix_ll
