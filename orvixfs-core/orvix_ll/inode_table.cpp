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

OrvixLL::OrvixLL(CoreOptions options)
    : data_(std::move(options.data)),
      overlay_(std::move(options.overlay)),
      uid_(options.uid),
      gid_(options.gid),
      ephemeral_(std::move(options.ephemeral)),
      prefetcher_(std::move(options.prefetcher)),
      started_at_(std::chrono::steady_clock::now()) {}

// Runs in the destructor body, while the members the report may need still exist.
OrvixLL::~OrvixLL() { report_unpublished_on_drop(); }

std::expected<std::shared_ptr<OrvixLL>, LlError> OrvixLL::new_core(CoreOptions options) {
  // The core has to be owned by a shared_ptr before it hands out references: acquire_inode and
  // live_child call weak_from_this(), which yields an empty pointer otherwise.
  std::shared_ptr<OrvixLL> ll(new OrvixLL(std::move(options)));
  const Timestamp now = Timestamp::now();
  InodeAttr attr;
  // Must be the first address taken from the fresh table, because root() acquires the fixed
  // ROOT_ADDR.
  attr.addr = ll->inodes_.allocate_addr();  // the root is inode 1
  attr.created = now;
  attr.modified = now;
  attr.uid = ll->uid_;
  attr.gid = ll->gid_;
  attr.mode = MODE_DIRECTORY;
  attr.kind = InodeKind::Directory;
  // The root has no repository root, so inode_mount answers null for it: ensure_writable lets it
  // pass, while ensure_same_mount refuses it as outside any repository.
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

// Never fails: without a record the handle comes back uncounted, and its destructor then releases
// nothing. Callers that need a live inode test counted(), as lookup does before it answers Stale.
InodeRef OrvixLL::acquire_inode(std::uint64_t addr) {
  // The incarnation counted on, when a record is there.
  const std::optional<std::uint64_t> counted = inodes_.count(addr);
  return InodeRef(weak_from_this(), addr, counted.has_value(), counted.value_or(0));
}

// Names the incarnation the reference was counted on, so the table can tell it from a later record
// at the same address. Records the table gives up are cleaned up after its call has returned.
void OrvixLL::release_inode(std::uint64_t addr, std::uint64_t incarnation) { drop_evicted(inodes_.release(addr, incarnation)); }

// Takes the records by value: each one's InodeShared stays alive while its leftovers are removed,
// since the log key is built from it.
void OrvixLL::drop_evicted(std::vector<InodeTable::Evicted> evicted) {
  for (auto& [addr, record] : evicted) {
    ORVIX_DEBUG(kTarget, "evicting inode (refcount → 0)", {"addr", addr});
    drop_inode_leftovers(addr, record.shared, true);
    // The record (name, backing, its reference to InodeShared) goes here, outside every lock.
  }
}

// Records pushed out by a lower limit get the same cleanup as those dropped by a last release.
void OrvixLL::set_kept_record_limit(std::size_t limit) { drop_evicted(inodes_.set_kept_limit(limit)); }

void OrvixLL::drop_kept_records() { drop_evicted(inodes_.drop_kept()); }

// Does nothing when the table hands back no record; otherwise the single record takes the common
// cleanup path.
void OrvixLL::evict_if_unreferenced(std::uint64_t addr) {
  if (auto evicted = inodes_.evict_if_unreferenced(addr)) {
    std::vector<InodeTable::Evicted> one;
    one.push_back(std::move(*evicted));
    drop_evicted(std::move(one));
  }
}

// Removes what is stored beside a record: its side content and, when with_wal is set, its staged
// content. Both are addressed by incarnation as well as address, so a newer record reusing the
// address keeps its own. `shared` must not be null.
void OrvixLL::drop_inode_leftovers(std::uint64_t addr, const std::shared_ptr<InodeShared>& shared, bool with_wal) {
  (void)inodes_.take_side(addr, shared->incarnation);
  const FileWalKey key{addr, shared->incarnation, shared->repo_id};
  if (with_wal) {
    // The log is installed separately by set_file_wal, so it may still be unset here; then there
    // is nothing to remove from.
    if (const auto* wal = file_wal_.get(); wal != nullptr && *wal != nullptr) {
      (*wal)->remove_key(key);
    }
  }
}

bool OrvixLL::insert_inode(InodeRecord record) { return inodes_.insert(std::move(record)); }

// The table finds the child and counts the reference in one step, and the handle is built as
// already counted. Calling acquire_inode here would count twice, and a gap between finding and
// counting would let the record be evicted.
std::optional<LookupReply> OrvixLL::live_child(std::uint64_t parent, std::string_view name) {
  auto counted = inodes_.count_live_child(parent, name);
  if (!counted) {
    return std::nullopt;
  }
  return LookupReply{InodeRef(weak_from_this(), counted->addr, true, counted->incarnation), counted->attr};
}

// The values belong to the moment of the call and may be outdated once it returns. Code that acts
// on them later has to check again, as lookup does with is_handle_current.
std::optional<InodeSnapshot> OrvixLL::inode_snapshot(std::uint64_t addr) const {
  return inodes_.with(addr, [](const InodeRecord* record) -> std::optional<InodeSnapshot> {
    if (record == nullptr) {
      return std::nullopt;
    }
    return InodeSnapshot{record->attr,     record->repo_root, record->name,     record->backing, record->shared,
                         record->refcount, record->read_only, record->detached, record->pinned};
  });
}

// Null covers three cases: no record, a record without a repository root, or no mount at that
// root. The table access ends before the layout is asked.
std::shared_ptr<const MountRecord> OrvixLL::inode_mount(std::uint64_t addr) const {
  const auto repo_root =
      inodes_.with(addr, [](const InodeRecord* r) { return r ? r->repo_root : std::optional<std::uint64_t>(); });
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

// An inode outside any mount passes, as does everything when there is no data layer. Inside a
// mount, a match by repository ID or by org and name is enough to refuse.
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

// The source is checked first, so when both inodes lie outside a repository the error names the
// source. The comparison uses mount IDs, not repository names.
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

// Tells whether a directory exists only in the layout and so cannot take repository entries.
// Inodes that are not scaffolding answer false at once.
bool OrvixLL::is_layout_only(std::uint64_t addr) const {
  if (!layout_.is_scaffolding(addr)) {
    return false;
  }
  // Scaffolding takes entries only directly below a read-write mount endpoint, where its record
  // is the one writable scaffolding record.
  const bool writable = inodes_.with(addr, [](const InodeRecord* r) { return r != nullptr && r->repo_root && !r->read_only; });
  // A writable record is not enough: its repository root must still lead to a mount.
  return !writable || inode_mount(addr) == nullptr;
}

// Accepts one log per core; a second call is an error.
std::expected<void, LlError> OrvixLL::set_file_wal(std::shared_ptr<FileWal> wal) {
  if (!file_wal_.set(std::move(wal))) {
    return std::unexpected(LlError::internal("file_wal already initialized"));
  }
  return {};
}

// Unlike the cleanup path, callers here need the log, so its absence is an error that carries the
// caller's source location.
std::expected<std::shared_ptr<FileWal>, LlError> OrvixLL::file_wal(std::source_location loc) const {
  if (const auto* wal = file_wal_.get(); wal != nullptr && *wal != nullptr) {
    return *wal;
  }
  return std::unexpected(LlError::not_initialized("file_wal", loc));
}

void OrvixLL::set_kernel_cache_hook(std::shared_ptr<KernelCacheInvalidator> hook) {
  std::shared_ptr<KernelCacheInvalidator> old;
  {
    auto guard = kernel_cache_hook_.lock();
    // The previous hook is moved out under the lock but destroyed at the end of the function,
    // after the guard is gone, so its destructor never runs with the lock held.
    old = std::exchange(*guard, std::move(hook));
  }
}

bool OrvixLL::set_side_content(std::uint64_t addr, std::vector<std::uint8_t> content) {
  return inodes_.set_side(addr, std::move(content));
}

std::optional<std::vector<std::uint8_t>> OrvixLL::side_content(std::uint64_t addr) const { return inodes_.side(addr); }

// Asking with an incarnation keeps a reader that works from a snapshot from picking up the content
// of a later record at the same address.
std::optional<std::vector<std::uint8_t>> OrvixLL::side_content(std::uint64_t addr, std::uint64_t incarnation) const {
  return inodes_.side(addr, incarnation);
}

}  // namespace orvixfs_core::orvix_ll
