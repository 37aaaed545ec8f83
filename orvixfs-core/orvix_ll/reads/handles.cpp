// Open handles and write-ahead-log keys, with the tests that tell whether they still stand for
// the live inode and whether staged content may be published under its path now.
#include <utility>

#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"

namespace orvixfs_core::orvix_ll {

// Builds the key from three parts: the address, the incarnation and the repository id of the
// record found there. A detached record still yields a key; a missing record is what turns into
// the internal error. Refusing detached records is left to is_wal_key_current.
std::expected<FileWalKey, LlError> ReadOps::file_wal_key(std::uint64_t addr, std::source_location loc) const {
  auto key = parts_.inodes.with(addr, [addr](const InodeRecord* record) -> std::optional<FileWalKey> {
    if (record == nullptr) {
      return std::nullopt;
    }
    return FileWalKey{addr, record->shared->incarnation, record->shared->repo_id};
  });
  if (!key) {
    return std::unexpected(LlError::internal("itable lookup failed on active inode", loc));
  }
  return *key;
}

// The address alone does not identify a file's life: a key taken at incarnation 7 fails once the
// record at that address carries 8. The conditions are tested in one callback, so they describe
// the same record.
bool ReadOps::is_wal_key_current(const FileWalKey& key) const {
  return parts_.inodes.with(key.addr, [&](const InodeRecord* record) {
    return record != nullptr && !record->detached && record->shared->incarnation == key.incarnation &&
           record->shared->repo_id == key.repo_id;
  });
}

std::expected<void, LlError> ReadOps::check_publication_idle(const FileWalKey& key) const {
  if (!core_.inode_ops().inode_repo(key.addr)) {
    return {};  // in no repository mount: no gate to consult
  }
  auto org_repo = core_.inode_ops().resolve_org_repo(key.addr);
  if (!org_repo) {
    return std::unexpected(std::move(org_repo.error()));
  }
  auto gate = parts_.gates.gate(org_repo->first, org_repo->second);
  // A busy gate gives the same Stale as an outdated key, so callers of ensure_wal_key_current and
  // ensure_handle_current see one kind of refusal for both.
  if (gate->active() != 0) {
    return std::unexpected(LlError(LlError::Stale{key.addr}));
  }
  return {};
}

std::expected<void, LlError> ReadOps::ensure_wal_key_current(const FileWalKey& key) const {
  if (!is_wal_key_current(key)) {
    return std::unexpected(LlError(LlError::Stale{key.addr}));
  }
  return check_publication_idle(key);
}

// Compares the shared state by pointer, so another record at the same address does not pass for
// the opened one. The record's flag and the detach mark must both still say live.
bool ReadOps::is_handle_current(std::uint64_t addr, const std::shared_ptr<InodeShared>& shared) const {
  return parts_.inodes.with(addr, [&](const InodeRecord* record) {
    return record != nullptr && !record->detached && record->shared == shared &&
           shared->detach_mark.load(std::memory_order_acquire) == DETACH_MARK_LIVE;
  });
}

std::expected<void, LlError> ReadOps::ensure_handle_current(const OpenHandle& handle) const {
  const std::uint64_t addr = handle.inode->addr();
  if (!is_handle_current(addr, handle.shared)) {
    return std::unexpected(LlError(LlError::Stale{addr}));
  }
  // The shared state was just matched against the table, so the key can be built from the handle
  // without another lookup.
  return check_publication_idle(FileWalKey{addr, handle.shared->incarnation, handle.shared->repo_id});
}

std::expected<OpenHandle, LlError> ReadOps::register_open_handle(const InodeRef& inode) {
  const std::uint64_t addr = inode.addr();
  auto shared = parts_.inodes.with(
      addr, [](const InodeRecord* record) { return record ? record->shared : std::shared_ptr<InodeShared>(); });
  if (shared == nullptr) {
    return std::unexpected(LlError::internal("itable lookup failed on active inode"));
  }

  // Held across the second read and the counting, so a detach either counts this handle or
  // is seen by it.
  auto open_guard = shared->open_lock.lock();

  struct Opened {
    InodeAttr attr;
    InodeBacking backing;
  };
  // The first lookup ran without the open lock, so the record may have been detached or replaced
  // since. Attributes and backing are copied in the same callback as the test and therefore belong
  // together.
  auto opened = parts_.inodes.with(addr, [&](const InodeRecord* record) -> std::optional<Opened> {
    if (record == nullptr || record->detached || record->shared != shared ||
        shared->detach_mark.load(std::memory_order_acquire) != DETACH_MARK_LIVE) {
      return std::nullopt;
    }
    return Opened{record->attr, record->backing};
  });
  if (!opened) {
    return std::unexpected(LlError(LlError::Stale{addr}));
  }
  if (opened->attr.kind == InodeKind::Directory) {
    return std::unexpected(LlError(LlError::IsDirectory{addr}));
  }

  OpenHandle handle;
  handle.fh = next_fh();
  handle.inode = std::make_shared<const InodeRef>(core_.inode_ops().acquire_inode(addr));
  // The token takes its own reference to the shared state and must be made before the next line
  // moves that pointer away.
  handle.token = std::make_shared<OpenHandleToken>(shared);
  handle.shared = std::move(shared);
  handle.attr = std::move(opened->attr);
  handle.backing = std::move(opened->backing);
  return handle;
}

}  // namespace orvixfs_core::orvix_ll
