// The write-ahead log's backend into the inode core, and the stored state of a file.
#include "orvixfs-core/orvix_ll/staging/wal_backend.h"

#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"

namespace orvixfs_core::orvix_ll {

// Locking the weak reference gives the caller shared ownership, so the core cannot be destroyed in
// the middle of a call; once it is gone, the caller gets an error carrying `loc`.
std::expected<std::shared_ptr<OrvixLL>, LlError> WalBackend::upgrade_ll(std::source_location loc) const {
  if (auto ll = ll_.lock()) {
    return ll;
  }
  return std::unexpected(LlError::internal("OrvixLL dropped before WAL backend call", loc));
}

std::expected<StoredState, LlError> WalBackend::stored_oid(std::uint64_t addr) const {
  auto ll = upgrade_ll();
  if (!ll) {
    return std::unexpected(std::move(ll.error()));
  }
  return (*ll)->stored_oid(addr);
}

// Pairs a file's stored state with the bytes that a write builds on. Any failing step returns its
// error, so partly filled content never gets out.
std::expected<BackingContent, LlError> WalBackend::read_backing(std::uint64_t addr) const {
  auto ll = upgrade_ll();
  if (!ll) {
    return std::unexpected(std::move(ll.error()));
  }
  // Only success matters here; the key itself is dropped. An address without one stops before any
  // content is read.
  if (auto key = (*ll)->file_wal_key(addr); !key) {
    return std::unexpected(std::move(key.error()));
  }
  auto state = (*ll)->stored_oid(addr);
  if (!state) {
    return std::unexpected(std::move(state.error()));
  }
  auto snapshot = (*ll)->inode_snapshot(addr);
  if (!snapshot) {
    return std::unexpected(LlError::internal("itable lookup failed on active inode"));
  }
  BackingContent out;
  out.state = std::move(*state);
  if (std::holds_alternative<backing::Synthetic>(snapshot->backing)) {
    out.content = (*ll)->side_content(addr, snapshot->shared->incarnation).value_or(std::vector<std::uint8_t>());
    return out;
  }
  // A conflicted file shows its conflict view; that is what a write starts from.
  auto view = (*ll)->conflict_content(addr);
  if (!view) {
    return std::unexpected(std::move(view.error()));
  }
  // An empty inner optional means there is no conflict view, and only then is the whole blob read.
  // Both arms have the same type, so one check below covers either failure.
  auto content = *view ? std::expected<std::vector<std::uint8_t>, LlError>(std::move(**view)) : (*ll)->read_full_blob(addr);
  if (!content) {
    return std::unexpected(std::move(content.error()));
  }
  // Checked again because the inode may have changed during the read; bytes for an address that no
  // longer has a key are discarded.
  if (auto key = (*ll)->file_wal_key(addr); !key) {
    return std::unexpected(std::move(key.error()));
  }
  out.content = std::move(*content);
  return out;
}

// Empty both when the core is gone and when the inode is unknown; callers cannot tell the two
// apart.
std::optional<std::uint64_t> WalBackend::parent_of(std::uint64_t addr) const {
  auto ll = ll_.lock();
  if (ll == nullptr) {
    return std::nullopt;
  }
  auto snapshot = ll->inode_snapshot(addr);
  if (!snapshot) {
    return std::nullopt;
  }
  return snapshot->attr.parent;
}

std::expected<StoredState, LlError> OrvixLL::stored_oid(std::uint64_t addr) const {
  if (auto key = file_wal_key(addr); !key) {
    return std::unexpected(std::move(key.error()));
  }
  // Tracked blobs, conflicted entries and files created locally only.
  struct Stored {
    // Empty for a valid file with no single blob behind it, unlike an empty outer optional, which
    // rejects the inode.
    std::optional<vcs_proto::BlobOid> oid;
  };
  // The object ID is copied out, so nothing refers to the record after the callback returns.
  auto stored = itable_.with(addr, [](const InodeRecord* record) -> std::optional<Stored> {
    if (record == nullptr) {
      return std::nullopt;
    }
    if (record->attr.kind == InodeKind::File && std::holds_alternative<backing::LocalOnly>(record->backing)) {
      return Stored{std::nullopt};  // created here: no service object yet
    }
    // A local-only directory also lands here: it fails the file test above, has no tracked
    // backing, and so ends in the error below.
    const auto* tracked = std::get_if<backing::Tracked>(&record->backing);
    if (tracked == nullptr) {
      return std::nullopt;
    }
    if (const auto* blob = std::get_if<BlobObject>(&tracked->object)) {
      return Stored{blob->oid};
    }
    if (std::holds_alternative<ConflictedObject>(tracked->object)) {
      return Stored{std::nullopt};
    }
    return std::nullopt;
  });
  if (!stored) {
    return std::unexpected(LlError::internal("stored_oid called on non-blob inode"));
  }
  if (auto key = file_wal_key(addr); !key) {
    return std::unexpected(std::move(key.error()));
  }
  // Without a repository there is no gate to ask, so the write base stays empty.
  if (!inode_repo(addr)) {
    return StoredState{stored->oid, std::nullopt};
  }
  auto location = resolve_repo_location(addr);
  if (!location) {
    return std::unexpected(std::move(location.error()));
  }
  // The gate is found by repository, the base by path within it. A locally created file thus
  // returns an empty object ID together with whatever base the gate gives for its path.
  auto gate = publication_gate(location->org, location->repo);
  return StoredState{stored->oid, gate->write_base_for(location->path)};
}

}  // namespace orvixfs_core::orvix_ll
