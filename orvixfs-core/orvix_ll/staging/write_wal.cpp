/*
 * Keeps staged file contents in heap buffers, one entry per key, each changed under its bucket
 * lock. A change marks the entry dirty and gives it a fresh generation; claim copies a dirty entry
 * out for publication, and complete marks it clean if the generation still matches. Claims and
 * roll_back also take a per-key flush lock, before the bucket lock, so they exclude one another
 * while writes go on. Contents and pins that an entry gives up are destroyed after the bucket lock
 * is released.
 */
#include "orvixfs-core/orvix_ll/staging/write_wal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <utility>

#include "orvix-dev/client/errors/general_error.h"

namespace orvixfs_core::orvix_ll {

using heap::HeapBuf;
using heap::HeapContent;
using heap::HeapIoError;
using heap::MmapHeap;

namespace {

// One counter for the whole process. next_generation returns the old value plus one, so the first
// generation is 1 and 0 is not handed out. Relaxed order is enough, because the numbers need to be
// unique and growing but publish no other memory.
std::atomic<std::uint64_t>& generation_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

}  // namespace

// ---- WalError ----

WalError WalError::internal(std::string_view message, std::source_location loc) {
  return fault(errors::Fault::internal(std::string(message), loc));
}

// An operating system failure keeps its error number; other kinds keep just their text.
WalError WalError::heap(const HeapIoError& error) {
  if (error.kind == HeapIoError::Kind::Os) {
    return fault(errors::Fault::system_errno(error.os_code));
  }
  return fault(errors::Fault::system_error(orvix_dev::client::GeneralError::msg(error.display())));
}

std::string WalError::display() const {
  if (const auto* backend = std::get_if<LlError>(&value_)) {
    return backend->display();
  }
  return std::get<errors::Fault>(value_).display();
}

std::string WalError::debug_form() const {
  if (const auto* backend = std::get_if<LlError>(&value_)) {
    return "Backend(" + backend->debug() + ")";
  }
  return "Fault(" + std::get<errors::Fault>(value_).debug() + ")";
}

LlError WalError::into_ll_error() const {
  if (const auto* backend = std::get_if<LlError>(&value_)) {
    return *backend;
  }
  return LlError(std::get<errors::Fault>(value_));
}

// A Fault, such as a full heap, counts as Fatal, so the sweeper retries it at the slow pace, first
// after 1 s.
errors::ErrorClass WalError::error_class() const {
  if (const auto* backend = std::get_if<LlError>(&value_)) {
    return backend->error_class();
  }
  return errors::ErrorClass::Fatal;
}

// ---- FileWal ----

std::uint64_t FileWal::next_generation() { return generation_counter().fetch_add(1, std::memory_order_relaxed) + 1; }

FileWal::FileWal(std::shared_ptr<MmapHeap> heap, WalConfig config) : config_(std::move(config)), heap_(std::move(heap)) {}

std::shared_ptr<FileWal> FileWal::create(std::shared_ptr<MmapHeap> heap, WalConfig config) {
  return std::shared_ptr<FileWal>(new FileWal(std::move(heap), std::move(config)));
}

// Creates the scratch directory, then the heap in it, then an empty log. No sweeper runs yet:
// LeakyBucket::start has to be called on the result.
std::expected<std::shared_ptr<FileWal>, LlError> FileWal::open(WalConfig config, const std::optional<DiskCacheDir>& disk_cache) {
  auto scratch = wal_scratch_dir(config.dir, disk_cache);
  if (!scratch) {
    return std::unexpected(LlError(errors::Fault::system(scratch.error())));
  }
  // The heap takes over the scratch directory; `config` is still whole here and is moved on the
  // last line.
  auto heap = MmapHeap::create(std::move(*scratch), config.chunk_size);
  if (!heap) {
    return std::unexpected(WalError::heap(heap.error()).into_ll_error());
  }
  return create(std::move(*heap), std::move(config));
}

// Stops the sweeper but does not join it. The last reference can be the one a sweep holds, and
// that sweep would then wait for itself.
FileWal::~FileWal() {
  // Entries (and their pins) go before the heap they live in; a sweep running now finishes.
  sweeper_.lock()->stop();
}

SweepSettings FileWal::sweep_settings() const {
  return SweepSettings{config_.period, config_.quiet_after, config_.max_dirty_age};
}

// Grows the content to `end` with zero bytes and leaves longer content alone. With length 3 and
// `end` 8, bytes 3 to 7 become zero. The length is set last, so a failed reserve leaves it as it
// was.
std::expected<void, WalError> FileWal::extend_zeroed(HeapBuf& buf, std::uint64_t end) {
  const std::uint64_t old_len = buf.len();
  if (end <= old_len) {
    return {};
  }
  if (auto reserved = HeapBuf::reserve(*heap_, buf, end); !reserved) {
    return std::unexpected(WalError::heap(reserved.error()));
  }
  auto block = buf.block();
  // The block can hold old bytes past the length, since truncate keeps it when shrinking. Without
  // this, cutting a file to 2 bytes and extending it to 5 would bring old data back.
  std::memset(block.data() + old_len, 0, end - old_len);
  buf.set_len(end);
  return {};
}

// Writing 3 bytes at offset 10 into 4 bytes of content gives length 13 with bytes 4 to 9 zero.
// Empty data still extends the content to `offset`.
std::expected<void, WalError> FileWal::write_at(HeapBuf& buf, std::uint64_t offset, std::span<const std::uint8_t> data) {
  // Compares by subtraction, because offset + size could itself wrap round and pass as a small
  // end.
  if (offset > std::numeric_limits<std::uint64_t>::max() - data.size()) {
    return std::unexpected(WalError::internal("write offset overflow"));
  }
  if (auto grown = extend_zeroed(buf, offset + data.size()); !grown) {
    return grown;
  }
  // memcpy must not get a null pointer, which an empty span can carry, even for zero bytes.
  if (!data.empty()) {
    std::memcpy(buf.block().data() + offset, data.data(), data.size());
  }
  return {};
}

// Adds a clean entry without pins, so a first change must bring some. An entry already present is
// kept, with its staged bytes.
std::expected<void, WalError> FileWal::seed(const FileWalKey& key, BackingContent backing) {
  // Saves the copy in the common case; insert_if_absent below makes the actual decision.
  if (entries_.contains(key)) {
    return {};
  }
  auto buf = HeapBuf::from_slice(*heap_, backing.content);
  if (!buf) {
    return std::unexpected(WalError::heap(buf.error()));
  }
  const auto now = SweepClock::now();
  WalEntry entry;
  entry.last_write = now;
  entry.dirty_since = now;
  entry.content = std::move(*buf);
  entry.version = std::move(backing.state);
  entry.generation = next_generation();
  // A concurrent insertion wins; this entry (and its block) is dropped.
  (void)entries_.insert_if_absent(key, std::move(entry));
  return {};
}

// The shared path of write, truncate and append. It fails if the key has no entry, returns false
// with nothing changed if the entry is clean and no pins were given, and returns true once `apply`
// succeeded. An entry that is already dirty keeps the pins it has.
std::expected<bool, WalError> FileWal::change(const FileWalKey& key, std::string_view missing, WalPins pins,
                                              const std::function<std::expected<void, WalError>(WalEntry&)>& apply,
                                              std::uint64_t* made, std::source_location loc) {
  const auto now = SweepClock::now();
  std::optional<std::vector<InodeRef>> released;
  // `pins` when unused and `released` go after the bucket lock.
  return entries_.entry(key, [&](Entries::Entry& slot) -> std::expected<bool, WalError> {
    if (slot.vacant()) {
      return std::unexpected(WalError::internal(missing, loc));
    }
    WalEntry& entry = slot.value();
    if (!entry.dirty && !pins) {
      return false;
    }
    if (auto applied = apply(entry); !applied) {
      return std::unexpected(std::move(applied.error()));  // the entry is unchanged
    }
    // dirty_since moves only on the step from clean to dirty, so max_dirty_age counts from the
    // oldest unpublished change, while last_write below moves with each change.
    if (!entry.dirty) {
      entry.dirty = true;
      entry.dirty_since = now;
      released = std::exchange(entry.pins, std::move(pins));
    }
    entry.last_write = now;
    // The new number is what makes complete() leave the entry dirty when this change came after
    // the claim's copy.
    entry.generation = next_generation();
    if (made != nullptr) {
      *made = entry.generation;
    }
    return true;
  });
}

WalChange<std::uint32_t> FileWal::write(const FileWalKey& key, std::uint64_t offset, std::span<const std::uint8_t> data,
                                        WalPins pins) {
  // The result reports the byte count in 32 bits, so a larger size could not be returned.
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(WalError::backend(LlError(LlError::InvalidArgument{"write larger than 4 GiB - 1"})));
  }
  auto changed = change(key, "wal write: key missing on update", std::move(pins),
                        [&](WalEntry& entry) -> std::expected<void, WalError> { return write_at(entry.content, offset, data); });
  if (!changed) {
    return std::unexpected(std::move(changed.error()));
  }
  // No value means that the entry is clean and needs pins; nothing was written.
  return *changed ? std::optional(static_cast<std::uint32_t>(data.size())) : std::nullopt;
}

// From 10 bytes to 4, only the length changes; from 4 to 10, bytes 4 to 9 are zeroed. The set_len
// after a growth repeats the length already set.
WalChange<std::monostate> FileWal::truncate(const FileWalKey& key, std::uint64_t new_len, WalPins pins) {
  auto changed =
      change(key, "wal truncate: key missing on update", std::move(pins), [&](WalEntry& entry) -> std::expected<void, WalError> {
        if (auto grown = extend_zeroed(entry.content, new_len); !grown) {
          return grown;
        }
        entry.content.set_len(new_len);  // a shorter length keeps the block
        return {};
      });
  if (!changed) {
    return std::unexpected(std::move(changed.error()));
  }
  return *changed ? std::optional(std::monostate()) : std::nullopt;
}

WalChange<std::uint64_t> FileWal::append(const FileWalKey& key, std::span<const std::uint8_t> data, WalPins pins, WalUndo* undo) {
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(WalError::backend(LlError(LlError::InvalidArgument{"write larger than 4 GiB - 1"})));
  }
  std::uint64_t offset = 0;
  auto changed = change(
      key, "wal write: key missing on update", std::move(pins),
      [&](WalEntry& entry) -> std::expected<void, WalError> {
        // Read under the bucket lock, so two concurrent appends get different offsets: with 100
        // bytes staged, appends of 20 and 5 land at 100 and 120, or at 100 and 105.
        offset = entry.content.len();
        // The old length is enough to undo an append, so no content is saved. The generation
        // starts at 0 and change() fills it in on success; after a failed write it stays 0, which
        // matches no entry in roll_back.
        if (undo != nullptr) {
          *undo = WalUndo{key, 0, !entry.dirty, offset, std::nullopt};
        }
        return write_at(entry.content, offset, data);
      },
      undo != nullptr ? &undo->generation : nullptr);
  if (!changed) {
    return std::unexpected(std::move(changed.error()));
  }
  return *changed ? std::optional(offset) : std::nullopt;
}

// Works with or without an entry for the key, but a missing one needs `vacant_version` as its
// base. Empty data uses an empty buffer and takes nothing from the heap.
std::expected<void, WalError> FileWal::replace(const FileWalKey& key, std::span<const std::uint8_t> data,
                                               std::vector<InodeRef> pins, std::optional<WalVersion> vacant_version,
                                               WalUndo* undo) {
  if (data.empty()) {
    return set_content(key, HeapBuf(), std::move(pins), std::move(vacant_version), undo);
  }
  auto buf = HeapBuf::from_slice(*heap_, data);  // before the bucket lock
  if (!buf) {
    return std::unexpected(WalError::heap(buf.error()));
  }
  return set_content(key, std::move(*buf), std::move(pins), std::move(vacant_version), undo);
}

// A vacant key gets a new dirty entry based on `fetched`. A clean entry takes the content, the
// pins and, if given, the version. A dirty entry takes the content alone and keeps its pins, its
// version and its dirty_since.
std::expected<void, WalError> FileWal::set_content(const FileWalKey& key, HeapBuf content, std::vector<InodeRef> chain,
                                                   std::optional<WalVersion> fetched, WalUndo* undo) {
  const auto now = SweepClock::now();
  std::vector<InodeRef> released;
  HeapBuf old_content;  // freed after the bucket lock
  return entries_.entry(key, [&](Entries::Entry& slot) -> std::expected<void, WalError> {
    if (slot.vacant()) {
      // Without a version there would be no base to publish against, so the call fails before
      // anything is inserted.
      if (!fetched) {
        return std::unexpected(WalError::internal("wal truncate-to-empty: missing version for vacant entry"));
      }
      WalEntry entry;
      entry.pins = std::move(chain);
      entry.last_write = now;
      entry.dirty_since = now;
      entry.version = std::move(*fetched);
      entry.generation = next_generation();
      entry.dirty = true;
      entry.content = std::move(content);
      if (undo != nullptr) {
        *undo = WalUndo{key, entry.generation, true, 0, std::nullopt};
      }
      slot.insert(std::move(entry));
      return {};
    }
    WalEntry& entry = slot.value();
    old_content = std::exchange(entry.content, std::move(content));
    entry.last_write = now;
    entry.generation = next_generation();
    if (undo != nullptr) {
      *undo = WalUndo{key, entry.generation, !entry.dirty, old_content.len(), std::nullopt};
      // Staged bytes exist nowhere else, so they are saved. The content of a clean entry need not
      // be, because roll_back removes such an entry whole.
      if (entry.dirty) {
        undo->content = std::move(old_content);
      }
    }
    if (!entry.dirty) {
      entry.dirty = true;
      entry.dirty_since = now;
      if (fetched) {
        entry.version = std::move(*fetched);
      }
      if (entry.pins) {
        released = std::move(*entry.pins);
      }
      entry.pins = std::move(chain);
    }
    return {};
  });
}

// No value means no entry for the key, which differs from an empty vector.
std::optional<std::vector<std::uint8_t>> FileWal::read(const FileWalKey& key, std::uint64_t offset, std::uint32_t size) const {
  return entries_.with(key, [&](const WalEntry* entry) -> std::optional<std::vector<std::uint8_t>> {
    if (entry == nullptr) {
      return std::nullopt;
    }
    return HeapBuf::to_vec(entry->content, offset, size);
  });
}

std::optional<std::vector<std::uint8_t>> FileWal::read(const FileWalKey& key) const {
  return entries_.with(key, [&](const WalEntry* entry) -> std::optional<std::vector<std::uint8_t>> {
    if (entry == nullptr) {
      return std::nullopt;
    }
    const auto bytes = entry->content.bytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  });
}

bool FileWal::contains(const FileWalKey& key) const { return entries_.contains(key); }

bool FileWal::is_dirty(const FileWalKey& key) const {
  return entries_.with(key, [](const WalEntry* entry) { return entry != nullptr && entry->dirty; });
}

std::optional<std::uint64_t> FileWal::generation(const FileWalKey& key) const {
  return entries_.with(key, [](const WalEntry* entry) -> std::optional<std::uint64_t> {
    return entry ? std::optional(entry->generation) : std::nullopt;
  });
}

std::optional<WalVersion> FileWal::version(const FileWalKey& key) const {
  return entries_.with(key, [](const WalEntry* entry) -> std::optional<WalVersion> {
    return entry ? std::optional(entry->version) : std::nullopt;
  });
}

std::size_t FileWal::pin_count(const FileWalKey& key) const {
  return entries_.with(key, [](const WalEntry* entry) -> std::size_t { return entry && entry->pins ? entry->pins->size() : 0; });
}

std::vector<FileWalKey> FileWal::dirty_keys() const {
  std::vector<FileWalKey> out;
  entries_.for_each([&](const FileWalKey& key, const WalEntry& entry) {
    if (entry.dirty) {
      out.push_back(key);
    }
  });
  return out;
}

// Sorts the wanted dirty keys into those under a claim and those free to flush. A claimed key is
// listed as in flight even if it is in `done`; an unclaimed one in `done` is left out.
FileWal::Pending FileWal::pending_keys(const std::unordered_set<FileWalKey, FileWalKeyHash>& wanted,
                                       const std::unordered_set<FileWalKey, FileWalKeyHash>& done) const {
  Pending out;
  entries_.for_each([&](const FileWalKey& key, const WalEntry& entry) {
    if (!entry.dirty || !wanted.contains(key)) {
      return;
    }
    if (entry.claimed) {
      out.in_flight.push_back(key);
    } else if (!done.contains(key)) {
      out.keys.push_back(key);
    }
  });
  return out;
}

// Claimed entries are included: due() does not pick them but must see that they are dirty, or it
// would forget their back-off.
std::vector<SweepEntry> FileWal::sweep_entries() const {
  std::vector<SweepEntry> out;
  entries_.for_each([&](const FileWalKey& key, const WalEntry& entry) {
    out.push_back(SweepEntry{key, entry.dirty, entry.claimed, entry.last_write, entry.dirty_since, entry.generation});
  });
  return out;
}

// A clean entry takes the version regardless of `expected`. A dirty one takes it only at the
// expected generation: at generation 8 with 7 expected, or with none given, its version stays.
void FileWal::rebase(const FileWalKey& key, WalVersion version, std::optional<std::uint64_t> expected) {
  entries_.entry(key, [&](Entries::Entry& slot) {
    if (slot.vacant()) {
      return;
    }
    WalEntry& entry = slot.value();
    if (!entry.dirty || (expected && entry.generation == *expected)) {
      entry.version = std::move(version);
    }
  });
}

// With 7 acknowledged, a dirty entry at generation 8 gives true and one at 7 gives false. With
// nothing acknowledged, being dirty is enough.
bool FileWal::has_unacknowledged_changes(const FileWalKey& key, std::optional<std::uint64_t> acknowledged) const {
  return entries_.with(key, [&](const WalEntry* entry) {
    return entry != nullptr && entry->dirty && (!acknowledged || entry->generation > *acknowledged);
  });
}

// Drops staged bytes too, dirty or not. A claim on the key still ends normally, since complete()
// and release() both accept a vacant slot.
void FileWal::remove_key(const FileWalKey& key) {
  // The removed entry (buffer and pins) is destroyed here, after the bucket lock.
  std::optional<WalEntry> removed = entries_.remove(key);
}

// Copies the caller's bytes into a heap buffer of their own; no entry is read or changed.
std::expected<std::unique_ptr<WalBuffer>, WalError> FileWal::snapshot_entry(std::span<const std::uint8_t> data) {
  auto buf = HeapBuf::from_slice(*heap_, data);
  if (!buf) {
    return std::unexpected(WalError::heap(buf.error()));
  }
  return std::make_unique<WalBuffer>(HeapContent(heap_, std::move(*buf)));
}

// Copies under the bucket lock and takes no flush lock, so it does not wait for a claim and leaves
// the entry's flags alone. An empty optional means no entry.
std::expected<std::optional<std::unique_ptr<WalBuffer>>, WalError> FileWal::copy_staged(const FileWalKey& key) {
  using Result = std::expected<std::optional<std::unique_ptr<WalBuffer>>, WalError>;
  return entries_.with(key, [&](const WalEntry* entry) -> Result {
    if (entry == nullptr) {
      return std::optional<std::unique_ptr<WalBuffer>>();
    }
    auto buf = HeapBuf::from_slice(*heap_, entry->content.bytes());
    if (!buf) {
      return std::unexpected(WalError::heap(buf.error()));
    }
    return std::optional(std::make_unique<WalBuffer>(HeapContent(heap_, std::move(*buf))));
  });
}

// The map holds weak pointers, and the callers' shared ones keep a lock alive. Looking up and
// replacing an expired one is a single step on the slot, so callers that overlap share the same
// lock.
std::shared_ptr<FileWal::FlushLock> FileWal::flush_lock(const FileWalKey& key) {
  return flush_locks_.entry(key, [](auto& slot) {
    if (slot.occupied()) {
      if (auto live = slot.value().lock()) {
        return live;
      }
    }
    auto made = std::make_shared<FlushLock>();
    slot.insert(made);
    return made;
  });
}

// Waits while another claim of the key lives. Returns null if the key then has no dirty entry, for
// instance because the claim before it published everything.
std::unique_ptr<WalClaim> FileWal::claim(const FileWalKey& key) {
  // One claim per key at a time, in arrival order.
  auto lock = flush_lock(key);
  // Must come before the bucket lock: waiting here with the bucket held would block release(),
  // which needs the bucket to clear the flag of the claim being waited for.
  auto held = lock->lock();
  std::unique_ptr<WalClaim> claim(new WalClaim(*this, key, std::move(lock), std::move(held)));
  // Snapshot under the bucket lock.
  entries_.entry(key, [&](Entries::Entry& slot) {
    if (slot.vacant() || !slot.value().dirty) {
      return;
    }
    WalEntry& entry = slot.value();
    entry.claimed = true;
    const auto bytes = entry.content.bytes();
    // A copy, so that writes can change the entry while the claim is being published.
    claim->content_.assign(bytes.begin(), bytes.end());
    claim->generation_ = entry.generation;
    claim->version_ = entry.version;
    claim->claimed_ = true;
  });
  if (!claim->claimed_) {
    return nullptr;  // the lock and the key's slot go with the claim
  }
  return claim;
}

// Returns once the claims ahead of it have ended; a new claim may start right afterwards. The
// inner block drops the lock first, so that the weak pointer can have expired when the slot is
// checked.
void FileWal::await_claims(const FileWalKey& key) {
  {
    auto lock = flush_lock(key);
    auto held = lock->lock();
  }
  (void)flush_locks_.remove_if(key, [](const std::weak_ptr<FlushLock>& w) { return w.expired(); });
}

// For a claim at generation 7 and a write that made it 8, nothing changes here: the entry stays
// dirty for a later flush. The claimed flag is left to release().
void FileWal::complete(const WalClaim& claim, WalVersion published) {
  // Clean only when nothing was written meanwhile. Generations are unique across entries, so an
  // entry removed and made again never matches.
  std::optional<std::vector<InodeRef>> released;
  entries_.entry(claim.key(), [&](Entries::Entry& slot) {
    if (slot.vacant() || slot.value().generation != claim.generation()) {
      return;
    }
    WalEntry& entry = slot.value();
    entry.dirty = false;
    // A version set by rebase since the claim was taken is kept.
    if (entry.version == claim.version()) {
      entry.version = std::move(published);
    }
    released = std::exchange(entry.pins, std::nullopt);
  });
  // `released` goes here, after the bucket lock.
}

// Takes back the one change that `undo` describes. Changed means that the entry is gone or has
// moved on, Published that a flush completed first, and Restored that the earlier state is back.
WalRollBack FileWal::roll_back(WalUndo& undo) {
  std::optional<WalEntry> removed;  // destroyed after the bucket lock, with its pins
  HeapBuf replaced;                 // likewise
  WalRollBack result = WalRollBack::Changed;
  {
    // The key's claims end first: none may publish the change after it was taken back.
    auto lock = flush_lock(undo.key);
    auto held = lock->lock();
    result = entries_.entry(undo.key, [&](Entries::Entry& slot) {
      // An equal generation shows that nothing was staged since, so the saved length or content
      // still fits.
      if (slot.vacant() || slot.value().generation != undo.generation) {
        return WalRollBack::Changed;
      }
      WalEntry& entry = slot.value();
      if (!entry.dirty) {
        return WalRollBack::Published;
      }
      // Before the change the entry held no staged bytes, so dropping it loses nothing else.
      if (undo.was_clean) {
        removed.emplace(slot.remove());
        return WalRollBack::Restored;
      }
      if (undo.content) {
        replaced = std::exchange(entry.content, std::move(*undo.content));
      } else {
        // Undoes an append: 100 staged bytes that grew to 120 are cut back to 100.
        entry.content.set_len(undo.length);
      }
      // The restored state gets its own number, so using the same undo again returns Changed.
      entry.generation = next_generation();
      return WalRollBack::Restored;
    });
  }
  (void)flush_locks_.remove_if(undo.key, [](const std::weak_ptr<FlushLock>& w) { return w.expired(); });
  return result;
}

void FileWal::release(WalClaim& claim) {
  // The flag is cleared while the flush lock is still held. Later, it could wipe the flag of the
  // next claim.
  if (claim.claimed_) {
    entries_.entry(claim.key_, [](Entries::Entry& slot) {
      if (slot.occupied()) {
        slot.value().claimed = false;
      }
    });
  }
  // Released before lock_, whose shared pointer keeps the lock itself alive. If no one else holds
  // it, the slot is then expired and goes.
  claim.held_.reset();
  claim.lock_.reset();
  (void)flush_locks_.remove_if(claim.key_, [](const std::weak_ptr<FlushLock>& w) { return w.expired(); });
}

// Uses the log, so a claim must end before its log does.
WalClaim::~WalClaim() { wal_.release(*this); }

}  // namespace orvixfs_core::orvix_ll
