#pragma once
// StagingOps: the write-ahead log and what goes through it: writes, appends and truncations
// staged in it (write.cpp, wal_staging.cpp), the owner of one whole-file write (staged_write.cpp),
// flushes (flush.cpp) and the publication of staged content under the repository's gate
// (publish.cpp).

#include "orvixfs-core/orvix_ll/core_parts.h"

namespace orvixfs_core::orvix_ll {

class StagingOps : public CoreFamily {
 public:
  using CoreFamily::CoreFamily;

  // Publishes the file's staged content now, inside the span "flush_file": the flush of an open
  // file, the call that publishes what its writes staged. Outcomes as write_staged's
  // (staging/staged_write.h): a refusal as stale publishes the content again on the refreshed
  // change; an answer that says nothing of the bytes, or stale refusals outlasting the attempts,
  // fail with KeptStaged and leave them staged; any other failure takes back what the flush was
  // publishing, unless the file was written again meanwhile: the file reads as the service holds
  // it, and a file that was never published goes locally (take_back_flush).
  // Errors: "itable lookup failed on active inode", the log's faults, the publication's errors.
  [[nodiscard]] std::expected<void, LlError> flush_file(const InodeRef& inode);
  static constexpr int kFlushAttempts = 4;
  [[nodiscard]] std::expected<void, LlError> flush_file_wal(const FileWalKey& key)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // Stages `data` in the file's log entry and publishes it, one whole-file write or append of
  // the file at a time (from the staging to the end of the publication): the outcomes of
  // staging/staged_write.h. `created` when the caller's own call made the file. An append of no
  // data stages nothing and publishes only a file the call created. Errors: those of
  // replace_content and append (Stale when the file left the tree before its bytes were
  // staged: the caller resolves its path again), the publication's, KeptStaged.
  [[nodiscard]] std::expected<void, LlError> write_staged(const InodeRef& file, bool created, StagedWriteKind kind,
                                                          std::span<const std::uint8_t> data);
  // Runs each sweep of the background publisher inside the span that `make` returns (none when
  // it returns a none span). Set by the binding while a log callback is registered.
  void set_background_span(std::function<orvix::platform::tracing::Span()> make);
  [[nodiscard]] orvix::platform::tracing::Span background_span() const;
  // Logs an ERROR naming the files whose staged content was never published (at the end of the
  // file system: the binding's finaliser, and the destruction).
  void report_unpublished_on_drop();
  // A log entry's seed read ahead of the locks: for this key, while the inode has this backing.
  struct SeedContent {
    FileWalKey key;
    InodeBacking backing;
    std::vector<std::uint8_t> bytes;
  };
  // Writes `data` at `offset`, inside the span "write"; the count and the file's log key.
  // Errors: InvalidArgument "write request exceeds u32", Stale (a publication ran since
  // admission, or the inode was detached or evicted), Data ("repo is read-only"), Fault.
  [[nodiscard]] std::expected<std::pair<std::uint32_t, FileWalKey>, LlError> write(const InodeRef& inode, std::uint64_t offset,
                                                                                   std::span<const std::uint8_t> data);
  // Replaces the whole content with `data` in one step: no reader or flush ever sees the file
  // emptied in between. Errors and `undo` as append.
  [[nodiscard]] std::expected<FileWalKey, LlError> replace_content(const InodeRef& inode, std::span<const std::uint8_t> data,
                                                                   std::optional<WalUndo>* undo = nullptr);
  // An ignored file's blob that a truncation read before taking the locks.
  struct FetchedBlob {
    vcs_proto::BlobOid oid;
    std::vector<std::uint8_t> bytes;
  };
  // The write-once slot of the write-ahead log: "file_wal already initialized" on a second set
  // (the rejected log is released); "file_wal must be initialized in OrvixLL::new_core" when unset.
  [[nodiscard]] std::expected<void, LlError> set_file_wal(std::shared_ptr<FileWal> wal);
  [[nodiscard]] std::expected<std::shared_ptr<FileWal>, LlError> file_wal(
      std::source_location loc = std::source_location::current()) const;
  // Claims the entry's snapshot in `wal`, publishes it (flush_stored_content, or the publisher
  // set by set_wal_publisher) and completes the claim. Success also without a dirty entry.
  [[nodiscard]] std::expected<void, WalError> publish_staged(FileWal& wal, const FileWalKey& key);
  // The sweeper's flush: publish_staged on the core behind `ll` while it lives.
  [[nodiscard]] static WalFlusher sweep_flusher(std::weak_ptr<OrvixLL> ll);
  // The log once set; none before.
  [[nodiscard]] std::shared_ptr<FileWal> file_wal_if_set() const {
    const auto* wal = file_wal_.get();
    return wal != nullptr ? *wal : nullptr;
  }
  // Replaces flush_stored_content in publish_staged (tests); set before any flush.
  void set_wal_publisher(WalPublisher publisher) { wal_publisher_ = std::move(publisher); }
  // Publishes every dirty entry of the repository. Refuses (internal fault "checkpoint aborted:
  // ...", nothing published) while some of its live dirty keys are not pathname-current; drops
  // entries whose inode left the tree. A failed key does not stop the others; the first error
  // is returned at the end.
  [[nodiscard]] std::expected<void, LlError> flush_repo_wal(std::string_view org, std::string_view repo,
                                                            vcs_proto::RepoId repo_id);
  // Records on `gate` that the service accepted a publication of `path`. With `ino`, pins the
  // inode and its ancestors, taken before any lock of the gate (fails with "acknowledged inode
  // disappeared", the gate untouched, when one of them is missing); without it (a removal) drops
  // the records of the path's descendants. Advances the epoch.
  [[nodiscard]] std::expected<void, LlError> acknowledge_published(PublicationGate& gate, std::optional<std::uint64_t> ino,
                                                                   std::optional<std::uint64_t> generation,
                                                                   std::optional<orvix_data::WriteBase> base, std::string path,
                                                                   std::uint64_t last_op_id,
                                                                   std::source_location loc = std::source_location::current())
      ORVIX_REQUIRES(gate.state_capability());
  // The pins of a dirty entry: the file's inode and its ancestors, file first.
  [[nodiscard]] std::vector<InodeRef> wal_pins(std::uint64_t addr);
  // The file's blob (none for a conflicted or locally created file) and its write base. Errors:
  // "stored_oid called on non-blob inode", those of file_wal_key and resolve_repo_location.
  [[nodiscard]] std::expected<StoredState, LlError> stored_oid(std::uint64_t addr) const;
  // What an entry is seeded from: the content without staged changes (a conflicted file's
  // conflict view, else what read_full_blob reads) and its stored state. Errors: those of
  // stored_oid, "itable lookup failed on active inode", those of the view or of read_full_blob.
  // With `seed` (what fetch_seed_content read before the locks) the content is taken from it
  // while the key and the backing are still the ones it was read for, else Stale.
  [[nodiscard]] std::expected<BackingContent, LlError> backing_content(std::uint64_t addr, SeedContent* seed = nullptr);
  // Changes of the key's entry in `wal`. All but a truncation to 0 and a replacement seed a
  // missing entry from backing_content first (stage_entry); a replacement makes a missing entry
  // of stored_oid. The change that makes the entry dirty gives it wal_pins. Errors: the log's,
  // and those of seeding (as Backend).
  [[nodiscard]] std::expected<void, WalError> stage_entry(FileWal& wal, const FileWalKey& key, SeedContent* seed = nullptr);
  [[nodiscard]] std::expected<std::uint32_t, WalError> stage_write(FileWal& wal, const FileWalKey& key, std::uint64_t offset,
                                                                   std::span<const std::uint8_t> data,
                                                                   SeedContent* seed = nullptr);
  [[nodiscard]] std::expected<std::uint64_t, WalError> stage_append(FileWal& wal, const FileWalKey& key,
                                                                    std::span<const std::uint8_t> data,
                                                                    SeedContent* seed = nullptr, WalUndo* undo = nullptr);
  [[nodiscard]] std::expected<void, WalError> stage_truncate(FileWal& wal, const FileWalKey& key, std::uint64_t new_len,
                                                             SeedContent* seed = nullptr);
  [[nodiscard]] std::expected<void, WalError> stage_replace(FileWal& wal, const FileWalKey& key,
                                                            std::span<const std::uint8_t> data, WalUndo* undo = nullptr);
  // Sets the content's length (zero-extending). The caller holds the repository lock and the
  // gate as do_write does. Errors: Data ("repo is read-only"), Fault. An ignored file still read
  // from its blob gets an ephemeral copy first; `fetched` is that blob's content when the caller
  // read it before taking the locks (Stale when the file is bound to another blob by now).
  // `seed` is the stored content a missing log entry starts from, read before the locks too.
  [[nodiscard]] std::expected<void, LlError> truncate(const InodeRef& inode, std::uint64_t size,
                                                      const FetchedBlob* fetched = nullptr, SeedContent* seed = nullptr);
  // The gate of the repository whose root is the mount endpoint `root` (kept in its mount
  // record); none when `root` is no realised mount.
  [[nodiscard]] PublicationGate* mount_gate(std::uint64_t root) const;
  enum class WriteMode : std::uint8_t { At, Append, Replace };
  // The blob of an ignored file that has no ephemeral copy yet, read before any lock is taken
  // (none for every other backing); the write or truncation checks it against the backing.
  [[nodiscard]] std::expected<std::optional<FetchedBlob>, LlError> fetch_ignored_blob(std::uint64_t ino)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // The content a missing log entry of a file stored on the service would be seeded from (its
  // blob or conflict view), read before any lock is taken; none when the entry exists or the
  // content is local. Whoever stages uses it only for the same key and backing.
  [[nodiscard]] std::expected<std::optional<SeedContent>, LlError> fetch_seed_content(std::uint64_t ino)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);

 private:
  // Takes a file that was never published out of the local tree, by its own inode: its log
  // entry, its pending local entry and its binding. Nothing is sent; a name that binds another
  // inode now is left alone. Nothing happens for a published file.
  void drop_unpublished(const FileWalKey& key);
  // Writes `data` at the end of the content as it stands under the repository lock (concurrent
  // appends never overwrite each other). Errors as write. `undo`, when given, is set to what a
  // change staged in the log replaced (left unset for content kept in a local node).
  [[nodiscard]] std::expected<std::pair<std::uint32_t, FileWalKey>, LlError> append(const InodeRef& inode,
                                                                                    std::span<const std::uint8_t> data,
                                                                                    std::optional<WalUndo>* undo = nullptr);
  // Takes back a change of append or replace_content whose publication failed (FileWal::
  // roll_back), the file's size with it.
  [[nodiscard]] WalRollBack roll_back_write(WalUndo undo);
  // Takes back the entry of `key` that a failed flush claimed at `generation` (flush_file).
  void take_back_flush(const FileWalKey& key, std::uint64_t generation);
  // Sends one entry's content to the service as one apply operation under the repository's
  // publication gate and rebinds the inode to the new blob; the version it is stored under.
  // `content` is the claim's own copy, which the request takes.
  [[nodiscard]] std::expected<StoredState, LlError> flush_stored_content(const FileWalKey& key, std::uint64_t generation,
                                                                         const std::optional<orvix_data::WriteBase>& base,
                                                                         std::vector<std::uint8_t> content);
  [[nodiscard]] std::expected<std::pair<std::uint32_t, FileWalKey>, LlError> do_write(const InodeRef& inode, std::uint64_t offset,
                                                                                      std::span<const std::uint8_t> data);
  // One publication attempt of flush_stored_content; `oid` is the content's blob. The request
  // takes `content` once the path is admitted; an attempt that fails with Stale has not taken it.
  [[nodiscard]] std::expected<StoredState, LlError> publish_attempt(const FileWalKey& key, std::uint64_t generation,
                                                                    const std::optional<orvix_data::WriteBase>& base,
                                                                    std::vector<std::uint8_t>& content,
                                                                    const vcs_proto::BlobOid& oid)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // The write proper, chosen by the backing; the caller holds the repository lock and the gate
  // (or found the inode gone).
  [[nodiscard]] std::expected<std::pair<std::uint32_t, FileWalKey>, LlError> write_to_backing(
      std::uint64_t ino, std::uint64_t offset, std::span<const std::uint8_t> data, WriteMode mode,
      const FetchedBlob* fetched = nullptr, SeedContent* seed = nullptr, std::optional<WalUndo>* undo = nullptr);
  [[nodiscard]] std::expected<std::pair<std::uint32_t, FileWalKey>, LlError> admitted_write(
      const InodeRef& inode, std::uint64_t offset, std::span<const std::uint8_t> data, WriteMode mode,
      std::optional<WalUndo>* undo = nullptr);
  // Publishes what write_staged staged under `key` (stale refusals republished).
  [[nodiscard]] std::expected<void, LlError> publish_written(const FileWalKey& key);
  struct BackingWrite;  // write_to_backing once its store is chosen (write.cpp)
  struct WalPinning;    // the staging calls' pins (wal_staging.cpp)
  orvix::platform::OnceCell<std::shared_ptr<FileWal>> file_wal_;
  WalPublisher wal_publisher_;  // set before use
  // The turns of write_staged, by inode number.
  orvix::platform::ShardedMap<std::uint64_t, std::weak_ptr<orvix::platform::FifoMutex<>>> write_turns_;
  mutable orvix::platform::PlainMutex background_span_mutex_;
  std::function<orvix::platform::tracing::Span()> background_span_ ORVIX_GUARDED_BY(background_span_mutex_);
};

}  // namespace orvixfs_core::orvix_ll
