#pragma once
// ReadOps: open handles and what reads through them: ranges of staged, local, side, conflict or
// committed content (io.cpp), the currency checks of handles and log keys (handles.cpp), and the
// frozen content of detached open files (detached.cpp).

#include "orvixfs-core/orvix_ll/core_parts.h"

namespace orvixfs_core::orvix_ll {

class ReadOps : public CoreFamily {
 public:
  using CoreFamily::CoreFamily;

  // "itable lookup failed on active inode" when the record is missing.
  [[nodiscard]] std::expected<FileWalKey, LlError> file_wal_key(std::uint64_t addr,
                                                                std::source_location loc = std::source_location::current()) const;
  // A handle on a file inode, inside the span "open" (fields flags, ino): brings a detached
  // inode's backing up to date and makes sure a conflicted file's view can be built. Errors:
  // Stale (the inode left the table), IsDirectory, the open backing's and conflict view's errors.
  [[nodiscard]] std::expected<OpenHandle, LlError> open(const InodeRef& inode, OpenFlags flags);
  // At most `size` bytes at `offset` through the handle, inside the span "read" (fields offset,
  // size, fh): staged content first, then the local node, side content, conflict view or blob;
  // a detached file answers from its frozen snapshot. A size of 0 or an offset at or past the
  // end gives no bytes.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, LlError> read(const OpenHandle& handle, std::uint64_t offset,
                                                                       std::uint32_t size);
  // The blob the handle's reads were cut from, when the handle keeps one (the blob cache cannot)
  // of `size` bytes: moved out of the handle, or copied while another reader holds it too. The
  // handle's later reads of the blob download it again.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> take_kept_blob(const OpenHandle& handle, std::uint64_t size);
  // The target of a symbolic link as stored, inside the span "readlink". InvalidArgument
  // "inode is not a symlink" for files and directories.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, LlError> readlink(const InodeRef& inode);
  [[nodiscard]] std::uint64_t next_fh() { return next_fh_.fetch_add(1); }
  // The key's inode is in the table, attached, of the key's incarnation and repository.
  [[nodiscard]] bool is_wal_key_current(const FileWalKey& key) const;
  [[nodiscard]] std::expected<void, LlError> ensure_wal_key_current(const FileWalKey& key) const;
  // Errors: Fault (no record), Stale (detached or replaced meanwhile), IsDirectory.
  [[nodiscard]] std::expected<OpenHandle, LlError> register_open_handle(const InodeRef& inode);
  [[nodiscard]] bool is_handle_current(std::uint64_t addr, const std::shared_ptr<InodeShared>& shared) const;
  [[nodiscard]] std::expected<void, LlError> ensure_handle_current(const OpenHandle& handle) const;
  // Freezes the content for open handles, drops the staged content and marks the inode
  // detached. Never fails: a failed freeze is logged and kept in the snapshot.
  void detach_open_file(std::uint64_t addr, bool for_reset);
  // What a later detach_open_file(addr, false) would fetch (a conflicted file's view, for its
  // open handles), fetched now and cached: called without locks before a removal or rename whose
  // bookkeeping detaches `addr` under the gate's state_lock. Failures are left to the detach.
  void prepare_detach(std::uint64_t addr);
  // The conflict view of a tracked conflicted file (through the overlay's cache); none for any
  // other inode.
  [[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, LlError> conflict_content(std::uint64_t addr);
  // The whole current content of a file: for a detached file the content its open handles
  // froze, else the staged content, else its local node, side-map content or blob.
  // "read_full_blob called on a directory inode" for a directory.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, LlError> read_full_blob(std::uint64_t addr) const
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<DetachedSnapshot::Body, LlError> freeze(const FileWalKey& key, std::uint64_t addr,
                                                                      const InodeBacking& backing, bool for_reset);
  [[nodiscard]] std::expected<void, LlError> check_publication_idle(const FileWalKey& key) const;
  // A range by backing. A blob is cut where it is held, copying only the range; one that the blob
  // cache cannot keep is kept in `kept` (the reading handle's) for the handle's later ranges.
  // `file_size` (the file's attributes; 0: unknown) sizes a blob's download.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, LlError> read_backing_range(
      std::uint64_t addr, const FileWalKey& key, const InodeBacking& backing, std::uint64_t offset, std::uint32_t size,
      HandleBlob* kept = nullptr, std::uint64_t file_size = 0) ORVIX_EXCLUDES(orvix::platform::service_call_free);

 private:
  // The data layer's state of the repository that holds `addr`.
  [[nodiscard]] std::expected<std::shared_ptr<orvix_data::RepoState>, LlError> repo_state_of(std::uint64_t addr) const;
  [[nodiscard]] std::expected<DetachedSnapshot::Body, LlError> freeze_for_reset(const FileWalKey& key, std::uint64_t addr,
                                                                                const InodeBacking& backing);
  [[nodiscard]] std::expected<DetachedSnapshot::Body, LlError> deferred_blob(std::uint64_t addr, const vcs_proto::BlobOid& oid);
  [[nodiscard]] std::expected<DetachedSnapshot::Body, LlError> private_copy(std::span<const std::uint8_t> bytes);
  // The content of a detached inode's snapshot; none when no snapshot is stored or its body was
  // released.
  [[nodiscard]] std::optional<std::expected<std::vector<std::uint8_t>, LlError>> read_detached_snapshot(
      const InodeShared& shared) const;
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, LlError> read_detached_range(const OpenHandle& handle,
                                                                                      std::uint64_t offset, std::uint32_t size,
                                                                                      bool& answered);
  // A range of a committed blob: from `kept` when it holds the blob, else through the cache;
  // a blob the cache cannot keep is kept in `kept`.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, LlError> read_blob_range(std::uint64_t addr,
                                                                                  const vcs_proto::BlobOid& oid,
                                                                                  std::uint64_t offset, std::uint32_t size,
                                                                                  HandleBlob* kept, std::uint64_t file_size);
  // The conflict's text through Overlay::conflict_view, which caches it only under its guards.
  [[nodiscard]] std::expected<std::shared_ptr<const std::string>, LlError> conflict_text(std::uint64_t addr,
                                                                                         const FileWalKey& key,
                                                                                         const ConflictedObject& conflict);
  std::atomic<std::uint64_t> next_fh_{1};
};

}  // namespace orvixfs_core::orvix_ll
