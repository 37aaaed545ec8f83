// Detached open files: an inode that leaves the tree while handles are open keeps serving them
// from a private snapshot of its content.
#include <limits>
#include <utility>

#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/overlay.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "platform/tracing.h"
#include "platform/overloaded.h"

namespace orvixfs_core::orvix_ll {

namespace {

constexpr const char* kHandlesTarget = "orvixfs_core::orvix_ll::handles";

using orvix::platform::Overloaded;

LlError wal_error(const WalError& error) { return error.into_ll_error(); }

// Shared ownership lets detach_open_file keep hold of the body after the snapshot that contains it
// has been moved into the inode's shared state.
DetachedSnapshot::Body shared_body(DetachedBody::Content content) { return std::make_shared<DetachedBody>(std::move(content)); }

}  // namespace

// Works in a fixed order: freeze the content, store the snapshot, drop the staged entry, then mark
// the record. Freezing may read the staged entry, so it has to come before the removal. A failed
// freeze does not stop the detach; the failure becomes the snapshot's body.
void ReadOps::detach_open_file(std::uint64_t addr, bool for_reset) {
  // The inode's shared state, and its open lock for the whole detach.
  auto shared = parts_.inodes.with(addr, [](const InodeRecord* r) { return r ? r->shared : std::shared_ptr<InodeShared>(); });
  if (shared == nullptr) {
    return;
  }
  // Taken after the lookup has returned, since a callback under the shard lock must not block.
  auto open_guard = shared->open_lock.lock();

  // Still the live record of this incarnation?
  struct Seen {
    InodeAttr attr;
    InodeBacking backing;
  };
  // The record may have been detached or replaced during the wait for the open lock. `shared`
  // identifies the incarnation: as this call holds a reference, its address cannot be reused, so a
  // newer record under the same number does not compare equal.
  auto seen = parts_.inodes.with(addr, [&](const InodeRecord* record) -> std::optional<Seen> {
    if (record == nullptr || record->detached || record->shared != shared) {
      return std::nullopt;
    }
    // Attributes and backing are copied out so that the freeze, which may block, runs without the
    // shard lock.
    return Seen{record->attr, record->backing};
  });
  if (!seen) {
    return;
  }

  // Handles open now are counted: registering waits for the open lock.
  const bool handles_open = shared->open_count.load(std::memory_order_acquire) != 0;
  // The incarnation in the key keeps the staged content of a later record under the same number
  // out of reach.
  const FileWalKey key{addr, shared->incarnation, shared->repo_id};

  // Freeze for the open handles.
  std::shared_ptr<DetachedBody> stored_body;
  if (handles_open) {
    auto frozen = freeze(key, addr, seen->backing, for_reset);
    // Released is a placeholder here; both branches below replace it.
    DetachedSnapshot snapshot{seen->attr, seen->backing, DetachedSnapshot::Released{}};
    if (frozen) {
      snapshot.body = std::move(*frozen);
    } else {
      ORVIX_WARN(kHandlesTarget, "failed to freeze detached inode data", {"addr", addr}, {"error", frozen.error().debug()});
      snapshot.body = FreezeFailure{std::make_shared<const std::string>(frozen.error().display())};
    }
    // A reset may yield FrozenContent and a failure yields FreezeFailure. Neither is a
    // DetachedBody, so stored_body stays null and the last step of the detach has nothing to flag.
    if (const auto* body = std::get_if<std::shared_ptr<DetachedBody>>(&snapshot.body)) {
      stored_body = *body;
    }
    if (!shared->detached_body.set(std::make_unique<orvix::platform::Mutex<DetachedSnapshot>>(std::move(snapshot)))) {
      stored_body.reset();  // the first snapshot stays
    }
    // Frees the body at once when the last handle closed meanwhile.
    release_detached_body(*shared);
  }

  // Staged content that was not published goes; open handles keep their copy.
  if (const std::shared_ptr<FileWal> wal = core_.staging_ops().file_wal_if_set(); wal != nullptr) {
    // Runs with or without open handles. When no log is set, none is created just to remove an
    // entry from it.
    wal->remove_key(key);
  }

  if (handles_open) {
    // Set before the record is marked, so whoever sees `detached` under the shard lock also sees
    // this flag.
    shared->detached_while_open.store(true, std::memory_order_release);
  }

  // Mark the record, unless it meanwhile holds another incarnation.
  const std::uint8_t mark = for_reset ? DETACH_MARK_RESET : DETACH_MARK_LEFT_TREE;
  parts_.inodes.entry(addr, [&](InodeTable::Entry& entry) {
    // Checked again because no shard lock was held during the freeze; a record that took the
    // number meanwhile must not be marked.
    if (entry.vacant() || entry.value().shared != shared) {
      return;
    }
    // The first mark wins: one already set to DETACH_MARK_RESET stays so even when this call
    // brings DETACH_MARK_LEFT_TREE. The exchange writes the value it found into `live`, hence the
    // local variable.
    std::uint8_t live = DETACH_MARK_LIVE;
    (void)shared->detach_mark.compare_exchange_strong(live, mark, std::memory_order_acq_rel);
    entry.value().detached = true;
  });

  // Reads the mark back instead of testing for_reset, because an earlier mark may have prevailed.
  // If the record was gone or replaced above, this call set no mark.
  if (stored_body != nullptr && shared->detach_mark.load(std::memory_order_acquire) == DETACH_MARK_LEFT_TREE) {
    stored_body->left_tree.store(true, std::memory_order_release);
  }
  // `open_guard` and `shared` are released on return.
}

// Asks for the text of a conflicted file ahead of the detach, before the open lock is taken. This
// is preparation only: the result is dropped, and freeze materializes the text itself if it finds
// none cached.
void ReadOps::prepare_detach(std::uint64_t addr) {
  auto record = core_.inode_ops().inode_snapshot(addr);
  // Without open handles the detach freezes nothing, so there is nothing to prepare.
  if (!record || record->detached || record->shared->open_count.load(std::memory_order_acquire) == 0 ||
      parts_.overlay == nullptr) {
    return;
  }
  const auto* tracked = std::get_if<backing::Tracked>(&record->backing);
  // Only tracked objects are considered, as freeze refuses a conflict behind an ignored backing.
  const auto* conflict = tracked ? std::get_if<ConflictedObject>(&tracked->object) : nullptr;
  if (conflict == nullptr || parts_.overlay->cached_conflict_view(core_, *conflict)) {
    return;
  }
  const FileWalKey key{addr, record->shared->incarnation, record->shared->repo_id};
  (void)parts_.overlay->conflict_view(core_, addr, key, *conflict);
}

// Copies the bytes into a buffer obtained from the write-ahead log, so the caller's memory is
// needed for the call only. An empty span is accepted like any other. The log must be available
// even for content that was never staged; otherwise its error is returned.
std::expected<DetachedSnapshot::Body, LlError> ReadOps::private_copy(std::span<const std::uint8_t> bytes) {
  auto wal = core_.staging_ops().file_wal();
  if (!wal) {
    return std::unexpected(std::move(wal.error()));
  }
  auto buffer = (*wal)->snapshot_entry(bytes);
  if (!buffer) {
    return std::unexpected(wal_error(buffer.error()));
  }
  return shared_body(DetachedBody::PrivateCopy{std::move(*buffer)});
}

// Records the repository state and the blob's id without reading the content. The walk from `addr`
// supplies the org and repo names, so the inode must still lead to its repository root when this
// runs.
std::expected<DetachedSnapshot::Body, LlError> ReadOps::deferred_blob(std::uint64_t addr, const vcs_proto::BlobOid& oid) {
  auto walked = core_.inode_ops().walk_to_repo_root(addr);
  if (!walked) {
    return std::unexpected(std::move(walked.error()));
  }
  if (parts_.data == nullptr) {
    return std::unexpected(LlError::not_initialized("data layer"));
  }
  auto state = parts_.data->repo_state(walked->second->org, walked->second->repo);
  if (!state) {
    return std::unexpected(LlError(std::move(state.error())));
  }
  return shared_body(DetachedBody::DeferredBlob{std::move(*state), oid});
}

// Picks the cheapest form that keeps the content readable: staged bytes and generated text become
// a private copy, a local node is shared, and an unmodified blob is left to be read later. A reset
// takes the separate path below.
std::expected<DetachedSnapshot::Body, LlError> ReadOps::freeze(const FileWalKey& key, std::uint64_t addr,
                                                               const InodeBacking& backing, bool for_reset) {
  if (for_reset) {
    return freeze_for_reset(key, addr, backing);
  }
  auto wal = core_.staging_ops().file_wal();
  if (!wal) {
    return std::unexpected(std::move(wal.error()));
  }
  // Staged content wins.
  auto staged = (*wal)->copy_staged(key);
  if (!staged) {
    return std::unexpected(wal_error(staged.error()));
  }
  // Presence decides, not size: staged content of zero bytes would still take precedence over the
  // backing.
  if (*staged) {
    return shared_body(DetachedBody::PrivateCopy{std::move(**staged)});
  }

  // By the backing.
  using Result = std::expected<DetachedSnapshot::Body, LlError>;
  // Serves tracked files and ignored files without a local node; `tracked` matters for conflicts
  // alone.
  auto by_object = [&](const RepoObject& object, bool tracked) -> Result {
    return std::visit(Overloaded{
                          [&](const TreeObject&) -> Result {
                            return std::unexpected(LlError::internal("cannot detach an open directory as a file"));
                          },
                          [&](const BlobObject& blob) -> Result { return deferred_blob(addr, blob.oid); },
                          [&](const ConflictedObject& conflict) -> Result {
                            if (!tracked) {
                              return std::unexpected(LlError::internal("conflicted file cannot be gitignored"));
                            }
                            if (parts_.overlay == nullptr) {
                              return std::unexpected(LlError::not_initialized("overlay"));
                            }
                            std::optional<std::string> text = parts_.overlay->cached_conflict_view(core_, conflict);
                            if (!text) {
                              auto materialized = parts_.overlay->materialize_conflict(core_, addr, conflict);
                              if (!materialized) {
                                return std::unexpected(std::move(materialized.error()));
                              }
                              text = std::move(*materialized);
                            }
                            // The span points into `text`, which therefore has to live until
                            // private_copy has returned.
                            const auto* data = reinterpret_cast<const std::uint8_t*>(text->data());
                            return private_copy(std::span(data, text->size()));
                          },
                      },
                      object);
  };
  return std::visit(Overloaded{
                        [&](const backing::Synthetic&) -> Result {
                          // Takes the content out of the side map for this incarnation; if there
                          // is none, the copy is empty. The local vector owns the bytes while they
                          // are copied.
                          const std::vector<std::uint8_t> content = parts_.inodes.take_side(addr, key.incarnation);
                          return private_copy(content);
                        },
                        [&](const backing::Tracked& b) -> Result { return by_object(b.object, true); },
                        [&](const backing::Ignored& b) -> Result {
                          // A local node takes precedence over the object. The body holds the node
                          // itself and copies no bytes.
                          if (b.node != nullptr) {
                            return shared_body(DetachedBody::SharedNode{b.node});
                          }
                          return by_object(b.object, false);
                        },
                        [&](const backing::BlobCopy& b) -> Result {
                          // With a local node the oid is not consulted; without one the file reads
                          // the blob named by the oid.
                          if (b.local != nullptr) {
                            return shared_body(DetachedBody::SharedNode{b.local});
                          }
                          return deferred_blob(addr, b.oid);
                        },
                        [&](const backing::LocalOnly& b) -> Result { return shared_body(DetachedBody::SharedNode{b.node}); },
                    },
                    backing);
}

// Tries staged content, then a local node, then the blob, then the side map, and stops at the
// first that applies. Unlike freeze, it reads a local node out in full instead of sharing it.
std::expected<DetachedSnapshot::Body, LlError> ReadOps::freeze_for_reset(const FileWalKey& key, std::uint64_t addr,
                                                                         const InodeBacking& backing) {
  auto wal = core_.staging_ops().file_wal();
  if (!wal) {
    return std::unexpected(std::move(wal.error()));
  }
  // Staged content.
  if (auto staged = (*wal)->read(key)) {
    // The bytes are moved into shared, immutable memory, so this snapshot needs neither the log
    // entry, which the detach removes next, nor a log buffer.
    return FrozenContent{std::make_shared<const std::vector<std::uint8_t>>(std::move(*staged))};
  }
  // A local node: its whole content, copied (the heap's tree may be discarded by the reset).
  if (auto node = backing_node(backing)) {
    // A node whose content cannot be read fails the freeze; it does not fall through to the blob
    // or the side map.
    auto bytes = node->read_all();
    if (!bytes) {
      return std::unexpected(LlError::internal("local content node is not a file"));
    }
    return FrozenContent{std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes))};
  }
  // An unmodified repository file keeps reading its blob, fetched on demand (not empty
  // content).
  if (auto blob = backing_blob_oid(backing)) {
    return deferred_blob(addr, *blob);
  }
  // Side-map content, or empty.
  const std::vector<std::uint8_t> content = parts_.inodes.take_side(addr, key.incarnation);
  return private_copy(content);
}

}  // namespace orvixfs_core::orvix_ll
