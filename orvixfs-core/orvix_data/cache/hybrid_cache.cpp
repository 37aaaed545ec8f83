/*
 * Implements a cache with sharded in-memory lists in front of an optional RocksDB store. A lookup
 * tries the memory shard, then evicted entries still waiting to be written, then the disk, and a
 * disk hit is promoted into memory. Values reach the disk by eviction: shards hand them to a
 * bounded queue that one flusher thread writes in batches. Concurrent disk lookups of one key
 * share a single read. The engine sees untyped pointers and relies on a codec to weigh, encode and
 * decode them; the last part supplies the codecs for trees, blobs and text.
 */
#include "orvixfs-core/orvix_data/cache/hybrid_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "orvixfs-core/orvix_data/cache/weighers.h"
#include "platform/tasks/thread_hooks.h"
#include "platform/tracing.h"
#include "platform/hash_key.h"
#include "platform/sync/plain_mutex.h"

namespace orvixfs_core::orvix_data::cache {

namespace {

// Cache keys come from the service: hashed through their bytes under each table's own key.
using StringHash = orvix::platform::BytesHash;
// The transparent tag, together with a transparent hash, lets find take a string_view without
// building a std::string for each lookup.
struct StringEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, orvix::platform::KeyedHash<StringHash>, StringEq>;

using ValuePtr = std::shared_ptr<const void>;

struct Evicted {
  std::string key;
  ValuePtr value;
  std::uint64_t weight;
};

// A reader-writer lock whose readers each touch only their own slot's cache line, so hits from
// many threads do not bounce one lock word between cores. A writer raises its flag and waits
// until every slot is empty; a reader that finds the flag raised steps back and waits for it.
// The slots and the flag are atomics the analysis does not check: only its callers are.
class ORVIX_CAPABILITY("rw_lock") SlottedRwLock {
 public:
  // Not reentrant: if a writer arrives between two shared holds of one thread, it waits for the
  // first hold while the second waits for the writer.
  void lock_shared() ORVIX_ACQUIRE_SHARED() ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    auto& slot = slots_[my_slot()].readers;
    while (true) {
      slot.fetch_add(1, std::memory_order_seq_cst);
      if (!writer_.load(std::memory_order_seq_cst)) return;
      // The count must be withdrawn before waiting, or the writer would wait for this slot to
      // empty while this reader waits for the flag to drop.
      slot.fetch_sub(1, std::memory_order_release);
      while (writer_.load(std::memory_order_acquire)) std::this_thread::yield();
    }
  }
  void unlock_shared() ORVIX_RELEASE_SHARED() ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    // The slot is found from the calling thread, so a shared hold must be released on the thread
    // that took it.
    slots_[my_slot()].readers.fetch_sub(1, std::memory_order_release);
  }
  void lock() ORVIX_ACQUIRE() ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    writers_.lock();
    writer_.store(true, std::memory_order_seq_cst);
    for (auto& s : slots_)
      while (s.readers.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
  void unlock() ORVIX_RELEASE() ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    // The flag drops before the mutex is released; in the other order this store could clear the
    // flag the next writer has just raised.
    writer_.store(false, std::memory_order_release);
    writers_.unlock();
  }

 private:
  static constexpr std::size_t kSlots = 16;
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> readers{0};
  };
  static std::size_t my_slot() {
    // Slots are dealt out in turn: the seventeenth thread gets 16 % 16 = 0 and shares slot 0 with
    // the first, which is why a slot holds a count and not a flag.
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }
  Slot slots_[kSlots];
  alignas(64) std::atomic<bool> writer_{false};
  orvix::platform::PlainMutex writers_;  // one writer at a time
};

class ORVIX_SCOPED_CAPABILITY SlottedReadLock {
 public:
  explicit SlottedReadLock(SlottedRwLock& lock) ORVIX_ACQUIRE_SHARED(lock) : lock_(lock) { lock_.lock_shared(); }
  SlottedReadLock(const SlottedReadLock&) = delete;
  SlottedReadLock& operator=(const SlottedReadLock&) = delete;
  ~SlottedReadLock() ORVIX_RELEASE() { lock_.unlock_shared(); }

 private:
  SlottedRwLock& lock_;
};

class ORVIX_SCOPED_CAPABILITY SlottedWriteLock {
 public:
  explicit SlottedWriteLock(SlottedRwLock& lock) ORVIX_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  SlottedWriteLock(const SlottedWriteLock&) = delete;
  SlottedWriteLock& operator=(const SlottedWriteLock&) = delete;
  ~SlottedWriteLock() ORVIX_RELEASE() { lock_.unlock(); }

 private:
  SlottedRwLock& lock_;
};

// One shard of the memory tier: two LRU lists, most recent insert first. `low` takes new
// entries; `high` holds entries that were hit again, up to its pool's share of the capacity.
// A hit only marks its entry (under the shared lock, so hits of one shard run in parallel); the
// mark is acted on when the entry reaches a tail: a marked `low` tail moves to the head of
// `high`, a marked `high` tail goes back to the head of `high`, an unmarked one is demoted to
// `low`. Eviction takes the unmarked tail of `low` first, then the tail of `high`.
class MemoryShard {
 public:
  bool get(std::string_view key, ValuePtr& out) {
    SlottedReadLock lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    const Node& node = *it->second;
    // The load comes first so that repeated hits on a marked entry write nothing and its cache
    // line can stay shared. Relaxed order is enough because the mark only steers eviction and
    // publishes no data.
    if (!node.referenced.load(std::memory_order_relaxed)) node.referenced.store(true, std::memory_order_relaxed);
    // The shared pointer is copied under the lock, so the caller's value survives an eviction that
    // follows.
    out = node.value;
    return true;
  }

  // Inserts or replaces; `on_disk` marks a value read from disk, which is not written again.
  void insert(std::string_view key, ValuePtr value, std::uint64_t weight, bool on_disk, std::vector<Evicted>& evicted) {
    SlottedWriteLock lock(mutex_);
    // A replaced value is dropped without going to `evicted`, so the outdated version is not
    // queued for disk. Its weight leaves usage_ before the new one is added.
    if (auto it = index_.find(key); it != index_.end()) erase(it->second);
    low_.emplace_front(std::string(key), std::move(value), weight, on_disk);
    // The index stores a list iterator. Splicing keeps list iterators valid, so moving a node
    // between low_ and high_ needs no index update.
    index_.emplace(low_.front().key, low_.begin());
    usage_ += weight;
    // The new entry can be evicted by its own insert: in an empty shard of capacity 10, a value of
    // weight 12 makes usage 12 and leaves at once through `evicted`.
    evict(evicted);
  }

  void set_capacity(std::uint64_t capacity, std::vector<Evicted>& evicted) {
    SlottedWriteLock lock(mutex_);
    capacity_ = capacity;
    // A smaller capacity also shrinks the high pool's limit, so the surplus is moved to low_
    // first, where evict looks for victims.
    demote_high();
    evict(evicted);
  }

  std::uint64_t usage() const {
    SlottedReadLock lock(mutex_);
    return usage_;
  }

 private:
  struct Node {
    Node(std::string k, ValuePtr v, std::uint64_t w, bool d) : key(std::move(k)), value(std::move(v)), weight(w), on_disk(d) {}
    std::string key;
    ValuePtr value;
    std::uint64_t weight;
    // Tells which list owns the node. It must change together with each splice and with
    // high_usage_, because erase picks the list and adjusts the totals from it.
    bool high = false;
    bool on_disk;
    // Mutable and atomic because get sets it through a const node while holding the lock in shared
    // mode.
    mutable std::atomic<bool> referenced{false};
  };
  using List = std::list<Node>;

  std::uint64_t high_limit() const ORVIX_REQUIRES_SHARED(mutex_) {
    return static_cast<std::uint64_t>(static_cast<double>(capacity_) * kHighPriorityPoolRatio);
  }

  // Each pass clears a mark or moves an unmarked entry, so both loops end.
  void demote_high() ORVIX_REQUIRES(mutex_) {
    while (!high_.empty() && high_usage_ > high_limit()) {
      auto last = std::prev(high_.end());
      if (last->referenced.exchange(false, std::memory_order_relaxed)) {
        high_.splice(high_.begin(), high_, last);
        continue;
      }
      // The entry stays in the shard, so usage_ does not change; only the high pool's part of it
      // shrinks.
      last->high = false;
      high_usage_ -= last->weight;
      low_.splice(low_.begin(), high_, last);
    }
  }

  void erase(List::iterator node) ORVIX_REQUIRES(mutex_) {
    usage_ -= node->weight;
    if (node->high) high_usage_ -= node->weight;
    // The index entry goes first, since the key used to find it lives in the node freed on the
    // next line.
    index_.erase(node->key);
    (node->high ? high_ : low_).erase(node);
  }

  void evict(std::vector<Evicted>& evicted) ORVIX_REQUIRES(mutex_) {
    while (usage_ > capacity_) {
      if (!low_.empty()) {
        auto last = std::prev(low_.end());
        // At capacity 0 a mark earns no promotion, because everything has to leave. Otherwise the
        // exchange spends the mark, so the entry needs another hit to be kept again.
        if (last->referenced.exchange(false, std::memory_order_relaxed) && capacity_ > 0) {
          last->high = true;
          high_usage_ += last->weight;
          high_.splice(high_.begin(), low_, last);
          // The promotion may overfill high_. An entry heavier than the whole high limit can even
          // come straight back to low_, now unmarked, and be evicted on a later pass.
          demote_high();
          continue;
        }
        // The key is copied, not moved, because erase still needs it to find the index entry. The
        // value is no longer needed by the node and can be moved out.
        if (!last->on_disk) evicted.push_back(Evicted{last->key, std::move(last->value), last->weight});
        erase(last);
        continue;
      }
      // usage_ is above capacity_ here, so with low_ empty high_ must hold an entry and prev is
      // valid. Marks do not protect entries at this point.
      auto last = std::prev(high_.end());
      if (!last->on_disk) evicted.push_back(Evicted{last->key, std::move(last->value), last->weight});
      erase(last);
    }
  }

  mutable SlottedRwLock mutex_;
  List high_ ORVIX_GUARDED_BY(mutex_);
  List low_ ORVIX_GUARDED_BY(mutex_);
  StringMap<List::iterator> index_ ORVIX_GUARDED_BY(mutex_);
  std::uint64_t capacity_ ORVIX_GUARDED_BY(mutex_) = 0;
  // The sum of the weights in both lists; high_usage_ is the part of it that lies in high_.
  std::uint64_t usage_ ORVIX_GUARDED_BY(mutex_) = 0;
  std::uint64_t high_usage_ ORVIX_GUARDED_BY(mutex_) = 0;
};

std::string errno_text(int err) { return std::strerror(err); }

// Creates every missing component with mode 0700 and makes the leaf itself 0700.
std::expected<void, CacheError> create_private_dir(const std::filesystem::path& dir) {
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    // EEXIST only says that the name is taken, possibly by a file; the stat below decides whether
    // the leaf is a directory.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(CacheError("creating cache directory " + built.string() + ": " + errno_text(errno)));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return std::unexpected(CacheError("creating cache directory " + dir.string() + ": " + errno_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(CacheError("creating cache directory " + dir.string() + ": not a directory"));
  }
  // The mask keeps the set-id and sticky bits in the comparison, so 02700 is corrected just as
  // 0755 is. Parents that already existed keep their modes.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(CacheError("making cache directory " + dir.string() + " private: " + errno_text(errno)));
  }
  return {};
}

bool is_lock_held(const rocksdb::Status& s) {
  if (!s.IsIOError()) return false;
  // The status class alone does not tell a held lock from other I/O errors, so this depends on the
  // wording of RocksDB's messages. Unmatched wording counts as an ordinary open failure.
  const std::string text = s.ToString();
  return text.find("lock hold") != std::string::npos || text.find("While lock file") != std::string::npos;
}

}  // namespace

// Rounds up to a multiple of kDiskAlignment, with one full unit as the minimum, so 0 gives
// kDiskAlignment. A size one byte over a multiple grows by kDiskAlignment - 1.
std::uint64_t disk_block_size(std::uint64_t block_size) {
  if (block_size < kDiskAlignment) return kDiskAlignment;
  const std::uint64_t rem = block_size % kDiskAlignment;
  return rem == 0 ? block_size : block_size + (kDiskAlignment - rem);
}

// The shard locks, queue_mutex, reads_mutex and each read's own mutex are taken one at a time and
// not nested, so they need no order among themselves. Keep it that way when adding a path that
// touches two of them.
struct HybridCacheEngine::Impl {
  HybridCacheOptions options;
  ValueCodec codec;
  MemoryShard shards[kMemoryShards];
  orvix::platform::KeyedHash<StringHash> shard_hash;  // this cache's own key
  std::atomic<std::uint64_t> capacity{0};

  std::unique_ptr<rocksdb::DB> db;
  std::uint64_t max_value_bytes = 0;  // larger values are not written

  // Write queue: evicted entries awaiting the flusher, also readable by key until written.
  orvix::platform::PlainMutex queue_mutex;
  std::condition_variable queue_cv;
  std::condition_variable idle_cv;
  std::deque<Evicted> queue ORVIX_GUARDED_BY(queue_mutex);
  // Maps a key to its most recently queued value, including values in the batch now being written,
  // so a lookup does not miss an entry that has left memory but is not yet on disk.
  StringMap<ValuePtr> pending ORVIX_GUARDED_BY(queue_mutex);
  // Weight of the queued entries plus those in the batch being written; it falls once the write
  // attempt is over.
  std::uint64_t pending_weight ORVIX_GUARDED_BY(queue_mutex) = 0;
  // Size of the batch taken off the queue but not finished. Without it flush would take an empty
  // queue for completed writes.
  std::size_t writing ORVIX_GUARDED_BY(queue_mutex) = 0;
  bool stopping ORVIX_GUARDED_BY(queue_mutex) = false;
  std::thread flusher;

  // Disk reads in flight, one per key.
  struct DiskRead {
    orvix::platform::PlainMutex mutex;
    std::condition_variable cv;
    bool done ORVIX_GUARDED_BY(mutex) = false;
    std::expected<ValuePtr, CacheError> result ORVIX_GUARDED_BY(mutex){nullptr};
  };
  orvix::platform::PlainMutex reads_mutex;
  StringMap<std::shared_ptr<DiskRead>> reads ORVIX_GUARDED_BY(reads_mutex);
  std::atomic<std::uint64_t> disk_reads{0};

  std::optional<InMemoryGauge> usage_gauge;
  std::optional<InMemoryGauge> capacity_gauge;

  static constexpr std::uint64_t kMaxPendingWeight = 64ull << 20;

  MemoryShard& shard_of(std::string_view key) { return shards[shard_hash(key) % kMemoryShards]; }

  // Spreads the remainder over the first shards so that the shares add up to the total: with 2 *
  // kMemoryShards + 1 bytes, shard 0 gets 3 and the others 2.
  static std::uint64_t shard_capacity(std::uint64_t total, std::size_t i) {
    return total / kMemoryShards + (i < total % kMemoryShards ? 1 : 0);
  }

  void update_usage_gauge() {
    if (!usage_gauge) return;
    std::uint64_t total = 0;
    // Shards are locked one after another, so under concurrent inserts the sum is an approximation
    // and not a snapshot.
    for (auto& s : shards) total += s.usage();
    usage_gauge->set(total);
  }

  void enqueue(std::vector<Evicted>& evicted) {
    if (evicted.empty()) return;
    if (!db) {
      evicted.clear();
      return;
    }
    {
      orvix::platform::PlainLock lock(queue_mutex);
      for (auto& e : evicted) {
        // A flusher that falls behind costs refetches, not unbounded memory.
        if (e.weight > max_value_bytes) continue;
        // With 63 MiB pending, a 2 MiB entry would make 65 and is dropped. An empty queue admits
        // one entry whatever its weight, so a value above 64 MiB can still be written if
        // max_value_bytes allows it.
        if (!queue.empty() && pending_weight + e.weight > kMaxPendingWeight) continue;
        pending_weight += e.weight;
        // Copies key and value before the next line moves them away. The queue and the map then
        // share one value, which the flusher later compares by pointer.
        pending.insert_or_assign(e.key, e.value);
        queue.push_back(std::move(e));
      }
    }
    evicted.clear();
    queue_cv.notify_one();
  }

  void run_flusher() ORVIX_EXCLUDES(queue_mutex) {
    orvix::platform::PlainLock lock(queue_mutex);
    while (true) {
      queue_cv.wait(lock.native(), [&]() ORVIX_REQUIRES(queue_mutex) { return stopping || !queue.empty(); });
      if (queue.empty()) {
        // Reached only with an empty queue, so a stop request lets the flusher write everything
        // queued before it ends.
        if (stopping) return;
        continue;
      }
      std::vector<Evicted> batch;
      while (!queue.empty() && batch.size() < 64) {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      writing = batch.size();
      // Encoding and the disk write run unlocked, so lookups and inserts do not wait for the disk.
      // The batch stays readable through pending meanwhile.
      lock.unlock();
      rocksdb::WriteBatch wb;
      for (const auto& e : batch) {
        const std::string bytes = codec.encode(e.value.get());
        (void)wb.Put(e.key, bytes);
      }
      rocksdb::WriteOptions wo;
      // Without the log, a crash loses what is still in the memtable. For a cache that means
      // refetching, and flush and stop write the memtable out explicitly.
      wo.disableWAL = true;
      const rocksdb::Status s = db->Write(wo, &wb);
      if (!s.ok()) {
        ORVIX_WARN(kCacheTarget, "disk cache write failed — entries dropped", {"cache", options.name}, {"error", s.ToString()});
      }
      lock.lock();
      // Runs after a failed write as well: the entries leave pending and later lookups fetch them
      // again.
      for (const auto& e : batch) {
        pending_weight -= e.weight;
        auto it = pending.find(e.key);
        // The key may have been queued again with a newer value during the write. Comparing the
        // pointers keeps that newer value readable until its own write is done.
        if (it != pending.end() && it->second == e.value) pending.erase(it);
      }
      writing = 0;
      if (queue.empty()) idle_cv.notify_all();
    }
  }

  // Reads the disk with neither lock held.
  std::expected<ValuePtr, CacheError> read_disk(std::string_view key) ORVIX_EXCLUDES(reads_mutex, queue_mutex) {
    std::shared_ptr<DiskRead> read;
    bool leader = false;
    {
      orvix::platform::PlainLock lock(reads_mutex);
      auto it = reads.find(key);
      if (it == reads.end()) {
        read = std::make_shared<DiskRead>();
        reads.emplace(std::string(key), read);
        // The caller that adds the record does the read; callers that find one wait on it and get
        // the same result, errors included.
        leader = true;
      } else {
        read = it->second;
      }
    }
    if (!leader) {
      orvix::platform::PlainLock lock(read->mutex);
      read->cv.wait(lock.native(), [&]() ORVIX_REQUIRES(read->mutex) { return read->done; });
      return read->result;
    }
    // A read that finished between this caller's memory miss and its taking the lead has
    // promoted its value already.
    ValuePtr promoted;
    std::expected<ValuePtr, CacheError> result =
        shard_of(key).get(key, promoted) ? std::expected<ValuePtr, CacheError>(std::move(promoted)) : read_disk_once(key);
    {
      // The record goes before the result is published. A caller arriving later takes a new lead
      // and finds a promoted value in memory; an error is not remembered, so that caller tries the
      // disk again. Waiters hold their own reference to the record.
      orvix::platform::PlainLock lock(reads_mutex);
      reads.erase(reads.find(key));
    }
    {
      orvix::platform::PlainLock lock(read->mutex);
      read->result = result;
      read->done = true;
    }
    read->cv.notify_all();
    return result;
  }

  std::expected<ValuePtr, CacheError> read_disk_once(std::string_view key) {
    // Counts actual lookups, misses included; waiting callers and values found already promoted
    // are not counted.
    disk_reads.fetch_add(1, std::memory_order_relaxed);
    rocksdb::ReadOptions ro;
    ro.verify_checksums = true;
    rocksdb::PinnableSlice slice;
    const rocksdb::Status s = db->Get(ro, db->DefaultColumnFamily(), rocksdb::Slice(key.data(), key.size()), &slice);
    // A miss is a success holding an empty pointer, which keeps it apart from a failed read.
    if (s.IsNotFound()) return ValuePtr();
    if (!s.ok()) return std::unexpected(CacheError("disk cache read in " + options.name + ": " + s.ToString()));
    // The bytes belong to the pinned slice and go away with it, so a codec's decode must copy what
    // it keeps, as those below do.
    ValuePtr value = codec.decode(std::string_view(slice.data(), slice.size()));
    if (!value) return std::unexpected(CacheError("disk cache read in " + options.name + ": undecodable entry"));
    // Promoted to memory; it is on disk already, so its eviction writes nothing.
    std::vector<Evicted> evicted;
    shard_of(key).insert(key, value, codec.weigh(value.get()), true, evicted);
    // Promoting this value may have pushed out others that are not on disk yet, and those do need
    // writing.
    enqueue(evicted);
    return value;
  }

  std::expected<void, CacheError> open_disk(const std::filesystem::path& dir) {
    if (auto made = create_private_dir(dir); !made) return made;
    // With a 16 MiB block and a 32 MiB disk tier, the memtable below is min(16, 8) = 8 MiB, unless
    // the floor of kDiskAlignment * 16 is higher.
    const std::uint64_t block = disk_block_size(options.block_size);
    rocksdb::Options o;
    o.create_if_missing = true;
    o.paranoid_checks = true;
    o.max_open_files = -1;
    o.compaction_style = rocksdb::kCompactionStyleFIFO;
    o.compaction_options_fifo.max_table_files_size = options.disk_capacity;
    // Files are not merged; FIFO deletes the oldest whole files once the total passes the limit,
    // so entries leave by age of writing and not by use.
    o.compaction_options_fifo.allow_compaction = false;
    o.compression = rocksdb::kNoCompression;
    o.bottommost_compression = rocksdb::kNoCompression;
    // One memtable is the unit that is written and later dropped whole: a block. A disk tier
    // smaller than four blocks gets smaller memtables so that its bound still holds.
    o.write_buffer_size = static_cast<std::size_t>(
        std::max<std::uint64_t>(kDiskAlignment * 16, std::min<std::uint64_t>(block, options.disk_capacity / 4)));
    o.max_write_buffer_number = 2;
    o.max_background_jobs = 2;
    o.info_log_level = rocksdb::InfoLogLevel::WARN_LEVEL;
    o.keep_log_file_num = 1;
    o.max_log_file_size = 1 << 20;
    // Keeps the flush on close, which matters because the write-ahead log is off.
    o.avoid_flush_during_shutdown = false;
    rocksdb::BlockBasedTableOptions t;
    t.block_size = kDiskAlignment;
    t.no_block_cache = true;  // the memory tier is the cache
    t.checksum = rocksdb::kXXH3;
    // About ten filter bits per key let a lookup skip most files that lack the key, which helps
    // since unmerged files may all have to be considered.
    t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
    // A tier of 100 MiB accepts values up to 50 MiB; enqueue drops heavier ones.
    max_value_bytes = options.disk_capacity / 2;

    auto try_open = [&]() -> rocksdb::Status {
      rocksdb::DB* raw = nullptr;
      rocksdb::Status s = rocksdb::DB::Open(o, dir.string(), &raw);
      if (s.ok()) db.reset(raw);
      return s;
    };
    const rocksdb::Status s = try_open();
    if (s.ok()) return {};
    // Success with db left null: no flusher is started and lookups end at the memory tier. Without
    // the option, a held directory is an error like the rest.
    if (is_lock_held(s) && options.memory_only_when_held) {
      ORVIX_WARN(kCacheTarget, "disk cache directory is held by another cache — running memory-only", {"cache", options.name},
                 {"path", dir.string()}, {"error", s.ToString()});
      return {};
    }
    // Nothing is removed: a failure may be passing, and the contents are the next run's.
    return std::unexpected(CacheError("opening disk cache " + options.name + " at " + dir.string() + ": " + s.ToString()));
  }

  void stop() {
    // No flusher means no disk tier and nothing to write. After a join this is also what ends a
    // repeated call.
    if (!flusher.joinable()) return;
    {
      orvix::platform::PlainLock lock(queue_mutex);
      // Set under the mutex so the flusher cannot check its condition, miss the change and then
      // sleep through the notification.
      stopping = true;
    }
    queue_cv.notify_all();
    // The flusher uses db, so it must end before the flush and close below. Entries still held in
    // the memory shards are not written.
    flusher.join();
    if (db) {
      rocksdb::FlushOptions fo;
      fo.wait = true;
      (void)db->Flush(fo);
      (void)db->Close();
    }
  }
};

std::expected<std::shared_ptr<HybridCacheEngine>, CacheError> HybridCacheEngine::open(HybridCacheOptions options,
                                                                                      ValueCodec codec) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->codec = std::move(codec);
  // Refers to the moved-in copy; the parameter has been emptied by now.
  const auto& opts = impl->options;
  if (opts.metrics) {
    const std::string_view labels[] = {opts.name};
    const std::string_view label_names[] = {"name"};
    (void)opts.metrics->register_counter_vec("hybrid_cache_op_total", "cache operations", label_names);
    impl->usage_gauge =
        opts.metrics->register_gauge_vec("hybrid_cache_usage_bytes", "memory tier usage", label_names).with_label_values(labels);
    impl->capacity_gauge = opts.metrics->register_gauge_vec("hybrid_cache_capacity_bytes", "memory tier capacity", label_names)
                               .with_label_values(labels);
    (void)opts.metrics->register_histogram_vec("hybrid_cache_op_duration", "cache operation durations", label_names);
  }
  // Below that count the division gives 0, so some shards get 1 byte and the others none.
  if (opts.memory_capacity < kMemoryShards) {
    ORVIX_WARN(kCacheTarget, "memory tier capacity below its shard count — entries are evicted at once", {"cache", opts.name},
               {"capacity", opts.memory_capacity});
  }
  impl->capacity.store(opts.memory_capacity);
  // Stays empty, since the shards hold nothing yet when their capacity is set.
  std::vector<Evicted> none;
  for (std::size_t i = 0; i < kMemoryShards; ++i)
    impl->shards[i].set_capacity(Impl::shard_capacity(opts.memory_capacity, i), none);
  if (impl->capacity_gauge) impl->capacity_gauge->set(opts.memory_capacity);
  if (opts.disk_dir && opts.disk_capacity > 0) {
    if (auto opened = impl->open_disk(*opts.disk_dir); !opened) return std::unexpected(std::move(opened.error()));
  }
  if (impl->db) {
    // Started last, once db and the options are final and no error return remains. The raw pointer
    // stays valid because moving the unique_ptr does not move the Impl, and the destructor joins
    // the thread before freeing it.
    impl->flusher = std::thread([raw = impl.get()] {
      const orvix::platform::ThreadHookScope hooks;  // the crash reporter's signal stack
      raw->run_flusher();
    });
  }
  return std::shared_ptr<HybridCacheEngine>(new HybridCacheEngine(std::move(impl)));
}

HybridCacheEngine::HybridCacheEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HybridCacheEngine::~HybridCacheEngine() { impl_->stop(); }

std::expected<std::shared_ptr<const void>, CacheError> HybridCacheEngine::get(std::string_view key) {
  ValuePtr value;
  // An empty pointer in a successful result means a miss.
  if (impl_->shard_of(key).get(key, value)) return value;
  if (!impl_->db) return ValuePtr();
  {
    orvix::platform::PlainLock lock(impl_->queue_mutex);
    // Looked up before the disk, which may lack the entry or hold an older one. A hit here is
    // returned without putting the value back into memory.
    if (auto it = impl_->pending.find(key); it != impl_->pending.end()) return it->second;
  }
  return impl_->read_disk(key);
}

void HybridCacheEngine::insert(std::string_view key, std::shared_ptr<const void> value) {
  // Weighed before the value is moved below. The codecs in this file dereference the pointer, so
  // it must not be null.
  const std::uint64_t weight = impl_->codec.weigh(value.get());
  std::vector<Evicted> evicted;
  impl_->shard_of(key).insert(key, std::move(value), weight, false, evicted);
  impl_->enqueue(evicted);
  impl_->update_usage_gauge();
}

void HybridCacheEngine::resize_memory(std::uint64_t capacity) {
  impl_->capacity.store(capacity);
  std::vector<Evicted> evicted;
  for (std::size_t i = 0; i < kMemoryShards; ++i) impl_->shards[i].set_capacity(Impl::shard_capacity(capacity, i), evicted);
  // Shrinking to 0 sends every entry not yet on disk here at once; what exceeds the queue's weight
  // limit is dropped.
  impl_->enqueue(evicted);
  if (impl_->capacity_gauge) impl_->capacity_gauge->set(capacity);
  impl_->update_usage_gauge();
}

const std::string& HybridCacheEngine::name() const { return impl_->options.name; }
std::uint64_t HybridCacheEngine::memory_capacity() const { return impl_->capacity.load(); }

std::uint64_t HybridCacheEngine::memory_usage() const {
  std::uint64_t total = 0;
  for (auto& s : impl_->shards) total += s.usage();
  return total;
}

std::size_t HybridCacheEngine::memory_shard(std::string_view key) const { return impl_->shard_hash(key) % kMemoryShards; }

bool HybridCacheEngine::has_disk_tier() const { return impl_->db != nullptr; }
std::uint64_t HybridCacheEngine::disk_reads() const { return impl_->disk_reads.load(); }

// Waits until the queue is empty and no batch is being written, then has RocksDB write its
// memtable to files. Entries still in the memory shards stay there unwritten.
void HybridCacheEngine::flush() {
  if (!impl_->db) return;
  {
    orvix::platform::PlainLock lock(impl_->queue_mutex);
    impl_->idle_cv.wait(lock.native(),
                        [&]() ORVIX_REQUIRES(impl_->queue_mutex) { return impl_->queue.empty() && impl_->writing == 0; });
  }
  rocksdb::FlushOptions fo;
  fo.wait = true;
  (void)impl_->db->Flush(fo);
}

// --- Typed caches.

namespace {

// Lowest byte first on any host: 0x0102 becomes 02 01 00 00, which Reader::uint reverses.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A short read clears ok and nothing sets it again, so a caller may make several reads and check
// once. The failed read returns zero or an empty view and consumes nothing.
struct Reader {
  std::string_view in;
  bool ok = true;
  std::uint64_t uint(int bytes) {
    if (in.size() < static_cast<std::size_t>(bytes)) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    // The cast to unsigned char stops a byte such as 0xff from being sign-extended over the higher
    // bytes.
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(bytes);
    return v;
  }
  std::string_view take(std::size_t n) {
    if (in.size() < n) {
      ok = false;
      return {};
    }
    auto out = in.substr(0, n);
    in.remove_prefix(n);
    return out;
  }
};

constexpr char kTreeFormat = 2;  // 2: listings keep the entries the view does not show

// The three functions weigh, encode and decode, in that order. They cast without a check, so each
// codec must be paired with a cache that stores exactly its type.
ValueCodec tree_codec() {
  return ValueCodec{
      [](const void* v) { return tree_weight(*static_cast<const TreeEntries*>(v)); },
      [](const void* v) { return encode_tree(*static_cast<const TreeEntries*>(v)); },
      [](std::string_view bytes) -> ValuePtr {
        auto entries = decode_tree(bytes);
        if (!entries) return nullptr;
        return std::make_shared<const TreeEntries>(std::move(*entries));
      },
  };
}

// The weight is the content size alone, so an empty blob weighs 0. Decoding empty bytes still
// gives a non-null pointer, which keeps an empty blob apart from a failed decode.
ValueCodec bytes_codec() {
  return ValueCodec{
      [](const void* v) { return static_cast<std::uint64_t>(static_cast<const Bytes*>(v)->size()); },
      [](const void* v) {
        const auto* b = static_cast<const Bytes*>(v);
        return std::string(reinterpret_cast<const char*>(b->data()), b->size());
      },
      [](std::string_view bytes) -> ValuePtr {
        // Non-const, as every blob value (take_blob).
        return std::make_shared<Bytes>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                       reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
      },
  };
}

ValueCodec text_codec() {
  return ValueCodec{
      [](const void* v) { return static_cast<std::uint64_t>(static_cast<const std::string*>(v)->size()); },
      [](const void* v) { return *static_cast<const std::string*>(v); },
      [](std::string_view bytes) -> ValuePtr { return std::make_shared<const std::string>(bytes); },
  };
}

HybridCacheOptions options_of(std::string name, CacheBuildInputs inputs) {
  return HybridCacheOptions{std::move(name),      inputs.memory_capacity, std::move(inputs.disk_dir),
                            inputs.disk_capacity, inputs.block_size,      std::move(inputs.metrics)};
}

// Opens an engine and wraps it in its typed cache. By default a directory held by another cache
// fails the build.
template <class Cache>
std::expected<std::shared_ptr<Cache>, CacheError> build(std::string name, CacheBuildInputs inputs, ValueCodec codec,
                                                        bool memory_only_when_held = false) {
  auto options = options_of(std::move(name), std::move(inputs));
  options.memory_only_when_held = memory_only_when_held;
  auto engine = HybridCacheEngine::open(std::move(options), std::move(codec));
  if (!engine) return std::unexpected(std::move(engine.error()));
  return std::make_shared<Cache>(std::move(*engine));
}

}  // namespace

// Layout: format byte, entry count, then for each entry the name length, name, oid type, raw oid,
// size, class and kind. An empty listing is five bytes: 02 00 00 00 00.
std::string encode_tree(const TreeEntries& entries) {
  std::string out;
  out.push_back(kTreeFormat);
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    put_u32(out, static_cast<std::uint32_t>(e.name.size()));
    out.append(e.name);
    // The variant's index is stored, so the order of its alternatives is part of the disk format
    // and must agree with the switch in decode_tree.
    out.push_back(static_cast<char>(e.oid.index()));
    std::visit([&](const auto& oid) { out.append(reinterpret_cast<const char*>(oid.value().data()), vcs_proto::kOidLen); },
               e.oid);
    put_u64(out, e.size);
    out.push_back(static_cast<char>(e.item_class));
    out.push_back(static_cast<char>(e.kind.code()));
  }
  return out;
}

std::optional<TreeEntries> decode_tree(std::string_view bytes) {
  Reader r{bytes};
  // Any other format byte gives nullopt, which read_disk_once reports as an undecodable entry and
  // not as a miss.
  if (r.uint(1) != static_cast<std::uint64_t>(kTreeFormat) || !r.ok) return std::nullopt;
  const std::uint64_t count = r.uint(4);
  TreeEntries out;
  // The count is not used to reserve memory, so a huge value in damaged data ends at the first
  // short read.
  for (std::uint64_t i = 0; i < count && r.ok; ++i) {
    vcs_proto::TreeItem item;
    item.name = std::string(r.take(r.uint(4)));
    const std::uint64_t which = r.uint(1);
    const auto raw = r.take(vcs_proto::kOidLen);
    // Must come before the memcpy: after a short read, raw is empty and has no bytes to copy.
    if (!r.ok) return std::nullopt;
    vcs_proto::OidBytes oid{};
    std::memcpy(oid.data(), raw.data(), vcs_proto::kOidLen);
    switch (which) {
      case 0: item.oid = vcs_proto::TreeOid(oid); break;
      case 1: item.oid = vcs_proto::BlobOid(oid); break;
      case 2: item.oid = vcs_proto::CommitOid(oid); break;
      default: return std::nullopt;
    }
    item.size = r.uint(8);
    const std::uint64_t cls = r.uint(1);
    // Checked before the cast so no value outside the enum is made. Unsupported serves as the
    // upper bound, so a class added after it would be rejected here.
    if (cls > static_cast<std::uint64_t>(vcs_proto::TreeItemClass::Unsupported)) return std::nullopt;
    item.item_class = static_cast<vcs_proto::TreeItemClass>(cls);
    auto kind = vcs_proto::EntryKind::from_code(static_cast<std::uint8_t>(r.uint(1)));
    if (!kind || !r.ok) return std::nullopt;
    item.kind = *kind;
    out.push_back(std::move(item));
  }
  // Leftover bytes are rejected too: the five-byte empty listing decodes, but with a sixth byte it
  // does not.
  if (!r.ok || !r.in.empty()) return std::nullopt;
  return out;
}

std::expected<std::shared_ptr<TreeCache>, CacheError> build_tree_cache(CacheBuildInputs inputs) {
  return build<TreeCache>("trees", std::move(inputs), tree_codec());
}

std::expected<std::shared_ptr<BlobCache>, CacheError> build_blob_cache(CacheBuildInputs inputs) {
  return build<BlobCache>("blobs", std::move(inputs), bytes_codec());
}

std::expected<std::shared_ptr<ConflictCache>, CacheError> build_conflict_cache(CacheBuildInputs inputs) {
  // The last argument lets this cache run from memory alone when its directory is held; trees and
  // blobs return an error in that case.
  return build<ConflictCache>("conflicts", std::move(inputs), text_codec(), true);
}

}  // namespace orvixfs_core::orvix_data::cache
