#pragma once
// FileWal: the write-ahead log of file contents of one file system. Per file it holds the whole
// current content as written locally, in buffers of a memory-mapped chunk heap, from the first
// local change until the service has it and beyond. Reads of a file with an entry are served from
// it; writes and truncations change only the entry and mark it dirty. The log publishes nothing
// itself: the core claims a dirty entry's snapshot, publishes it and completes the claim.
// Nothing of the log survives the process.
//
// The log is a store: it knows entries, chunks, claims and versions, not the inode core. What
// an entry is seeded from, its version when made vacant, and its pins come with the calls.
//
// Entry lifecycle: absent -> clean (seed) -> dirty (write/truncate; pins held) -> clean
// (a completed claim that found the generation unchanged) ...; any state -> absent (remove_key).
// `claimed` overlays dirty while a claim lives.
//
// Generations are drawn from one process-wide counter, so they only grow and no two changes of
// any entries share one: a flush that completes after its entry was removed and made again can
// never take the new entry's content for the one it published.
//
// Locks: the bucket lock of `entries` is the only lock of an entry (its fields and its bytes);
// the heap's locks are taken inside it. Counted inode references (pins) that leave an entry are
// released only after the bucket lock is free, since releasing one may evict an inode, and
// eviction comes back here. `flush_locks` holds one FIFO mutex per key, held by a claim and so
// across the service call; no bucket lock is held across it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "orvixfs-core/orvix_ll/staging/sweeper.h"
#include "orvixfs-core/heap/mmap_heap.h"
#include "orvixfs-core/errors/error_class.h"
#include "orvixfs-core/errors/fault.h"
#include "orvixfs-core/orvix_ll/inode/file_wal_key.h"
#include "orvixfs-core/orvix_ll/inode/inode_ref.h"
#include "orvixfs-core/orvix_ll/inode/ll_error.h"
#include "orvixfs-core/orvix_ll/staging/stored_state.h"
#include "orvixfs-core/orvix_ll/staging/wal_dir.h"
#include "platform/sync/fifo_mutex.h"
#include "platform/sync/mutex.h"
#include "platform/sync/sharded_map.h"
#include "platform/tasks/task.h"

namespace orvixfs_core::orvix_ll {

// A private copy of content in the log's heap that keeps the heap alive: what a detached open
// file reads (and truncates) after the file left the tree. It may outlive the file system.
class WalBuffer {
 public:
  explicit WalBuffer(heap::HeapContent content) : content_(std::move(content)) {}
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return content_.bytes(); }
  [[nodiscard]] heap::HeapContent& content() { return content_; }

 private:
  heap::HeapContent content_;
};

// Failure of the log: an error of the inode core met while staging or publishing, unchanged, or
// a fault of the log itself (Internal, or System wrapping a heap I/O error).
class WalError {
 public:
  using Variant = std::variant<LlError, errors::Fault>;

  static WalError backend(LlError error) { return WalError(Variant(std::in_place_index<0>, std::move(error))); }
  static WalError fault(errors::Fault fault) { return WalError(Variant(std::in_place_index<1>, std::move(fault))); }
  static WalError internal(std::string_view message, std::source_location loc = std::source_location::current());
  static WalError heap(const heap::HeapIoError& error);

  [[nodiscard]] const Variant& value() const { return value_; }
  [[nodiscard]] std::string display() const;
  // Backend(...) / Fault(...)
  [[nodiscard]] std::string debug_form() const;
  // The inode core's form: Backend unwrapped, Fault as LlError::Fault.
  [[nodiscard]] LlError into_ll_error() const;
  [[nodiscard]] errors::ErrorClass error_class() const;

 private:
  explicit WalError(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

struct WalConfig {
  std::filesystem::path dir;  // the heap's directory as configured
  std::chrono::nanoseconds quiet_after{std::chrono::milliseconds(500)};
  std::chrono::nanoseconds max_dirty_age{std::chrono::milliseconds(500)};
  std::chrono::nanoseconds period{std::chrono::milliseconds(100)};
  std::uint64_t chunk_size = heap::kWalChunkSize;
};

// The version staged content is based on: the blob the service holds it under and its base.
using WalVersion = StoredState;

// Counted references on a file and every ancestor, file first, that a dirty entry holds; none
// when the caller took none.
using WalPins = std::optional<std::vector<InodeRef>>;

// A change of an entry: its result, or none when the entry was clean and the change came
// without pins (nothing changed; take the pins and call again).
template <class T>
using WalChange = std::expected<std::optional<T>, WalError>;

class FileWal;

// What one change of an entry replaced, kept by the call that made it so that the change can be
// taken back when its publication fails. `generation` is the one the change gave the entry.
struct WalUndo {
  FileWalKey key;
  std::uint64_t generation = 0;
  bool was_clean = false;                // no entry, or a clean one, before the change
  std::uint64_t length = 0;              // the content's length before the change (the stored one's, for
                                         // an entry that was clean or missing: the caller sets it)
  std::optional<heap::HeapBuf> content;  // the content a replacement took out of a dirty entry
};

enum class WalRollBack : std::uint8_t {
  Restored,   // the entry is as it was before the change
  Published,  // a claim published the change meanwhile
  Changed,    // the entry is gone or was changed again since
};

// A dirty entry's snapshot, claimed for publication. While it lives it holds the key's flush
// lock (one claim per key at a time, in arrival order) and the entry counts as claimed; both end
// with it, however the publication ended. It must not outlive its log.
class WalClaim {
 public:
  ~WalClaim();
  WalClaim(const WalClaim&) = delete;
  WalClaim& operator=(const WalClaim&) = delete;

  [[nodiscard]] const FileWalKey& key() const { return key_; }
  [[nodiscard]] std::span<const std::uint8_t> content() const { return content_; }
  // The snapshot's bytes, moved out for the request that publishes them; content() is empty after.
  [[nodiscard]] std::vector<std::uint8_t> take_content() { return std::move(content_); }
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  [[nodiscard]] const WalVersion& version() const { return version_; }

 private:
  friend class FileWal;
  using FlushLock = orvix::platform::FifoMutex<>;
  WalClaim(FileWal& wal, FileWalKey key, std::shared_ptr<FlushLock> lock, orvix::platform::FifoMutexGuard<> held)
      : wal_(wal), key_(std::move(key)), lock_(std::move(lock)), held_(std::move(held)) {}

  FileWal& wal_;
  FileWalKey key_;
  std::shared_ptr<FlushLock> lock_;
  std::optional<orvix::platform::FifoMutexGuard<>> held_;
  std::vector<std::uint8_t> content_;
  std::uint64_t generation_ = 0;
  WalVersion version_;
  bool claimed_ = false;
};

class FileWal : public std::enable_shared_from_this<FileWal> {
 public:
  // An empty log over `heap`.
  [[nodiscard]] static std::shared_ptr<FileWal> create(std::shared_ptr<heap::MmapHeap> heap, WalConfig config);
  // A log whose heap lies in a private scratch directory of its own (mode 0700, locked, removed
  // when the log goes; `wal_scratch_dir`): under the temporary directory when `config.dir` is
  // the default and no disk cache is given, else inside the resolved directory (which is never
  // removed itself). Errors: Fault System for the heap's or the directory's I/O errors.
  [[nodiscard]] static std::expected<std::shared_ptr<FileWal>, LlError> open(
      WalConfig config, const std::optional<DiskCacheDir>& disk_cache = std::nullopt);
  ~FileWal();
  FileWal(const FileWal&) = delete;
  FileWal& operator=(const FileWal&) = delete;

  // Makes a clean entry of `backing` unless the key has an entry. Error: heap failures.
  [[nodiscard]] std::expected<void, WalError> seed(const FileWalKey& key, BackingContent backing);
  // Writes `data` at `offset` of an existing entry (a gap reads as zeros); the length of `data`.
  // Errors: "wal write: key missing on update", "write offset overflow", heap failures.
  [[nodiscard]] WalChange<std::uint32_t> write(const FileWalKey& key, std::uint64_t offset, std::span<const std::uint8_t> data,
                                               WalPins pins);
  // Sets the length of an existing entry (zero-filling growth). Errors: "wal truncate: key
  // missing on update", heap failures.
  [[nodiscard]] WalChange<std::monostate> truncate(const FileWalKey& key, std::uint64_t new_len, WalPins pins);
  // Writes `data` at the end of the entry's content as it stands under its bucket lock; the
  // offset written at. Errors as write.
  [[nodiscard]] WalChange<std::uint64_t> append(const FileWalKey& key, std::span<const std::uint8_t> data, WalPins pins,
                                                WalUndo* undo = nullptr);
  // Replaces the whole content with `data` in one change (no flush sees it emptied in between),
  // making the entry of `vacant_version` when there is none. Errors: "wal truncate-to-empty:
  // missing version for vacant entry", heap failures.
  [[nodiscard]] std::expected<void, WalError> replace(const FileWalKey& key, std::span<const std::uint8_t> data,
                                                      std::vector<InodeRef> pins, std::optional<WalVersion> vacant_version,
                                                      WalUndo* undo = nullptr);
  // Takes back the change `undo` recorded (append and replace fill it) once the key's claims
  // have ended, when the entry is still dirty at the change's generation: an entry that was
  // clean or missing before is dropped (reads go to the stored content again), any other gets
  // its content back.
  [[nodiscard]] WalRollBack roll_back(WalUndo& undo);

  // Bytes [min(offset, len), min(offset + size, len)); none without an entry.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> read(const FileWalKey& key, std::uint64_t offset,
                                                              std::uint32_t size) const;
  // The entry's whole content; none without an entry.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> read(const FileWalKey& key) const;
  [[nodiscard]] bool contains(const FileWalKey& key) const;
  [[nodiscard]] bool is_dirty(const FileWalKey& key) const;
  [[nodiscard]] std::optional<std::uint64_t> generation(const FileWalKey& key) const;
  [[nodiscard]] std::optional<WalVersion> version(const FileWalKey& key) const;
  // The number of inode references the entry holds (0 while clean).
  [[nodiscard]] std::size_t pin_count(const FileWalKey& key) const;
  // Keys of all dirty entries, of every repository, in iteration order.
  [[nodiscard]] std::vector<FileWalKey> dirty_keys() const;
  struct Pending {
    std::vector<FileWalKey> keys;       // dirty, not claimed, wanted, not done
    std::vector<FileWalKey> in_flight;  // dirty, claimed, wanted
  };
  [[nodiscard]] Pending pending_keys(const std::unordered_set<FileWalKey, FileWalKeyHash>& wanted,
                                     const std::unordered_set<FileWalKey, FileWalKeyHash>& done) const;
  // Every entry as the sweeper sees it.
  [[nodiscard]] std::vector<SweepEntry> sweep_entries() const;
  // Slots of `flush_locks`: one per key whose flush runs or waits.
  [[nodiscard]] std::size_t flush_lock_entries() const { return flush_locks_.size(); }

  // Replaces the version of a clean entry, or of a dirty one whose generation is `expected`.
  void rebase(const FileWalKey& key, WalVersion version, std::optional<std::uint64_t> expected);
  // Dirty and (no `acknowledged`, or a generation above it).
  [[nodiscard]] bool has_unacknowledged_changes(const FileWalKey& key, std::optional<std::uint64_t> acknowledged) const;
  // Drops the entry, its buffer and its pins (released after the bucket lock).
  void remove_key(const FileWalKey& key);
  // A private copy of `data` in the log's heap. Error: heap failures.
  [[nodiscard]] std::expected<std::unique_ptr<WalBuffer>, WalError> snapshot_entry(std::span<const std::uint8_t> data);
  // A private copy of the entry's content made under its bucket lock; none without an entry.
  [[nodiscard]] std::expected<std::optional<std::unique_ptr<WalBuffer>>, WalError> copy_staged(const FileWalKey& key);

  // Claims a copy of a dirty entry's content with its generation and version, waiting for an
  // earlier claim of the key to end; none when there is no entry or it is clean (then).
  [[nodiscard]] std::unique_ptr<WalClaim> claim(const FileWalKey& key);
  // Returns once the claims of the key made before the call have ended.
  void await_claims(const FileWalKey& key);
  // The claimed snapshot is stored under `published` now: the entry turns clean (its pins go)
  // when its generation did not move meanwhile, and takes `published` as its version unless the
  // version was replaced meanwhile.
  void complete(const WalClaim& claim, WalVersion published);

  [[nodiscard]] SweepSettings sweep_settings() const;
  [[nodiscard]] orvix::platform::Mutex<SweeperSlot>& sweeper_slot() { return sweeper_; }
  [[nodiscard]] const std::shared_ptr<heap::MmapHeap>& heap() const { return heap_; }
  [[nodiscard]] const WalConfig& config() const { return config_; }

  // The next value of the process-wide generation counter.
  [[nodiscard]] static std::uint64_t next_generation();

 private:
  friend class WalClaim;
  struct WalEntry {
    std::optional<std::vector<InodeRef>> pins;
    SweepClock::time_point last_write{};
    SweepClock::time_point dirty_since{};
    heap::HeapBuf content;
    WalVersion version;
    std::uint64_t generation = 0;
    bool dirty = false;
    bool claimed = false;
  };
  using Entries = orvix::platform::ShardedMap<FileWalKey, WalEntry, FileWalKeyHash>;
  using FlushLock = WalClaim::FlushLock;

  FileWal(std::shared_ptr<heap::MmapHeap> heap, WalConfig config);

  // Runs `apply` on the key's entry under its bucket lock and records the change: dirty (with
  // `pins` on a first change), last_write, a new generation. False, with nothing applied, for a
  // clean entry without pins. `missing` is the fault when the entry is gone.
  [[nodiscard]] std::expected<bool, WalError> change(const FileWalKey& key, std::string_view missing, WalPins pins,
                                                     const std::function<std::expected<void, WalError>(WalEntry&)>& apply,
                                                     std::uint64_t* made = nullptr,
                                                     std::source_location loc = std::source_location::current());
  // Grows `buf` to `end` with zeros (no change when it is long enough).
  [[nodiscard]] std::expected<void, WalError> extend_zeroed(heap::HeapBuf& buf, std::uint64_t end);
  // `data` at `offset`, the gap before it zeroed.
  [[nodiscard]] std::expected<void, WalError> write_at(heap::HeapBuf& buf, std::uint64_t offset,
                                                       std::span<const std::uint8_t> data);
  // Puts `content` in place of the entry's content, making the entry dirty (and creating it
  // from `fetched` when vacant).
  [[nodiscard]] std::expected<void, WalError> set_content(const FileWalKey& key, heap::HeapBuf content,
                                                          std::vector<InodeRef> chain, std::optional<WalVersion> fetched,
                                                          WalUndo* undo);
  [[nodiscard]] std::shared_ptr<FlushLock> flush_lock(const FileWalKey& key);
  // Ends a claim: the entry's claimed mark, then the flush lock, then the key's slot once no
  // claim holds or awaits the lock.
  void release(WalClaim& claim);

  WalConfig config_;
  std::shared_ptr<heap::MmapHeap> heap_;
  Entries entries_;
  orvix::platform::ShardedMap<FileWalKey, std::weak_ptr<FlushLock>, FileWalKeyHash> flush_locks_;
  orvix::platform::Mutex<SweeperSlot> sweeper_;
};

}  // namespace orvixfs_core::orvix_ll
