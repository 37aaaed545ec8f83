#pragma once
// Hash map split into shards, each an unordered_map under its own reader-writer lock.
//
// - Reads (`get`, `contains`, `with`) take the shard's lock shared. A reader counts itself in
//   its CPU's stripe of reader counts, never in a word that every reader writes, so readers of
//   one hot key do not take a cache line away from each other; a writer raises the shard's
//   writer flag and waits until every stripe's count for the shard is zero. Writers come first:
//   a reader that finds the flag raised steps back and waits until it falls, unless this thread
//   reads that shard already (a nested read joins at once, as a writer waits for the outer one).
// - `entry(key, f)` runs `f(Entry&)` under the shard's write lock: the key's slot, vacant or
//   occupied, is exclusively the caller's for the whole call, so "decrement, test for zero and
//   remove" or "insert if absent" is one critical section.
// - `remove_if`, `retain` decide and remove under the same write lock.
// - `snapshot` copies shard by shard (each shard consistent, the whole not atomic).
//
// Callbacks run under a shard lock: they must not wait, and must not touch the same map
// (another shard's lock may be taken only in a fixed order, which this class does not give).
//
// Each map draws its own random hash keys (hash_key.h): one picks the shard, and each shard's
// table has another, so where a key lands differs between maps and between runs. String keys
// are hashed through their bytes with SipHash (`BytesHash`) unless the map names its own hash.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/hash_key.h"
#include "platform/sync/thread_annotations.h"

namespace orvix::platform {

template <class K, class V, class Hash = default_hash_t<K>, class Eq = std::equal_to<K>>
class ShardedMap {
  using Map = std::unordered_map<K, V, KeyedHash<Hash>, Eq>;

 public:
  // Exclusive access to one key's slot inside `entry`.
  class Entry {
   public:
    [[nodiscard]] bool occupied() const noexcept { return it_ != map_.end(); }
    [[nodiscard]] bool vacant() const noexcept { return !occupied(); }
    [[nodiscard]] const K& key() const noexcept { return key_; }
    // Occupied only.
    [[nodiscard]] V& value() const noexcept { return it_->second; }
    // Inserts or replaces; returns the stored value.
    V& insert(V value) {
      if (occupied()) {
        it_->second = std::move(value);
      } else {
        it_ = map_.emplace(key_, std::move(value)).first;
      }
      return it_->second;
    }
    // The value, inserted from `make()` when vacant.
    template <class F>
    V& or_insert_with(F&& make) {
      if (!occupied()) it_ = map_.emplace(key_, std::forward<F>(make)()).first;
      return it_->second;
    }
    V& or_insert(V value) {
      if (!occupied()) it_ = map_.emplace(key_, std::move(value)).first;
      return it_->second;
    }
    // Removes the value (occupied only) and returns it; the slot becomes vacant.
    V remove() {
      V out = std::move(it_->second);
      map_.erase(it_);
      it_ = map_.end();
      return out;
    }

   private:
    friend class ShardedMap;
    Entry(Map& map, const K& key) : map_(map), key_(key), it_(map.find(key)) {}
    Map& map_;
    const K& key_;
    typename Map::iterator it_;
  };

  explicit ShardedMap(size_t shard_count = default_shard_count())
      : shards_(std::make_unique<Shard[]>(round_up_pow2(shard_count))),
        mask_(round_up_pow2(shard_count) - 1),
        stripe_mask_(stripe_count() - 1),
        lines_per_stripe_((mask_ + 1 + kCountsPerLine - 1) / kCountsPerLine),
        readers_(std::make_unique<CountLine[]>(stripe_count() * lines_per_stripe_)) {}
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  [[nodiscard]] static size_t default_shard_count() {
    const size_t cpus = std::max<size_t>(1, std::thread::hardware_concurrency());
    return round_up_pow2(cpus * 4);
  }
  [[nodiscard]] size_t shard_count() const noexcept { return mask_ + 1; }
  // Stripes of reader counts: the CPUs rounded up to a power of two, at most 64.
  [[nodiscard]] static size_t stripe_count() {
    static const size_t stripes = std::min<size_t>(64, round_up_pow2(std::max<size_t>(1, std::thread::hardware_concurrency())));
    return stripes;
  }

  // A copy of the value.
  [[nodiscard]] std::optional<V> get(const K& key) const { return get_by(key); }

  [[nodiscard]] bool contains(const K& key) const {
    const size_t i = shard_index(key);
    const Shard& s = shards_[i];
    ReadLock lock(*this, s, i);
    return s.map.find(key) != s.map.end();
  }

  // Runs `f(const V*)` (nullptr when absent) under the shard's shared lock; returns its result.
  template <class F>
  decltype(auto) with(const K& key, F&& f) const {
    return with_by(key, std::forward<F>(f));
  }

  // `get` and `with` by a key of another type that Hash and Eq take (both transparent): equal
  // keys must hash alike, so no K is built to look one up.
  template <class Q>
  requires requires {
    typename Hash::is_transparent;
    typename Eq::is_transparent;
  }
  [[nodiscard]] std::optional<V> get(const Q& key) const { return get_by(key); }
  template <class Q, class F>
  requires requires {
    typename Hash::is_transparent;
    typename Eq::is_transparent;
  }
  decltype(auto) with(const Q& key, F&& f) const { return with_by(key, std::forward<F>(f)); }

  // Runs `f(Entry&)` under the shard's write lock; returns its result.
  template <class F>
  decltype(auto) entry(const K& key, F&& f) {
    const size_t i = shard_index(key);
    Shard& s = shards_[i];
    WriteLock lock(*this, s, i);
    Entry e(s.map, key);
    return std::forward<F>(f)(e);
  }

  // Inserts when absent; false (and `value` dropped) when the key is present.
  bool insert_if_absent(const K& key, V value) {
    const size_t i = shard_index(key);
    Shard& s = shards_[i];
    WriteLock lock(*this, s, i);
    return s.map.try_emplace(key, std::move(value)).second;
  }

  // Inserts or replaces; returns the previous value.
  std::optional<V> insert(const K& key, V value) {
    const size_t i = shard_index(key);
    Shard& s = shards_[i];
    WriteLock lock(*this, s, i);
    auto [it, inserted] = s.map.try_emplace(key, std::move(value));
    if (inserted) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }

  std::optional<V> remove(const K& key) {
    return remove_if(key, [](const V&) { return true; });
  }

  // Removes the value when `pred(const V&)` holds, in one critical section; returns it.
  template <class P>
  std::optional<V> remove_if(const K& key, P&& pred) {
    std::optional<V> out;
    {
      const size_t i = shard_index(key);
      Shard& s = shards_[i];
      WriteLock lock(*this, s, i);
      auto it = s.map.find(key);
      if (it == s.map.end() || !pred(std::as_const(it->second))) return std::nullopt;
      out.emplace(std::move(it->second));
      s.map.erase(it);
    }
    return out;
  }

  // Keeps the entries for which `pred(const K&, V&)` holds; each shard under its write lock.
  // Removed values are destroyed after the shard's lock is released.
  template <class P>
  void retain(P&& pred) {
    for (size_t i = 0; i <= mask_; ++i) {
      std::vector<V> removed;
      {
        Shard& s = shards_[i];
        WriteLock lock(*this, s, i);
        auto& map = s.map;
        for (auto it = map.begin(); it != map.end();) {
          if (pred(std::as_const(it->first), it->second)) {
            ++it;
          } else {
            removed.push_back(std::move(it->second));
            it = map.erase(it);
          }
        }
      }
    }
  }

  // Runs `f(const K&, const V&)` on every entry, shard by shard under each shard's shared lock
  // (each shard consistent, the whole not atomic). `f` must not wait or touch this map.
  template <class F>
  void for_each(F&& f) const {
    for (size_t i = 0; i <= mask_; ++i) {
      const Shard& s = shards_[i];
      ReadLock lock(*this, s, i);
      for (const auto& [key, value] : s.map) f(key, value);
    }
  }

  // Copies of all entries.
  [[nodiscard]] std::vector<std::pair<K, V>> snapshot() const {
    std::vector<std::pair<K, V>> out;
    for (size_t i = 0; i <= mask_; ++i) {
      const Shard& s = shards_[i];
      ReadLock lock(*this, s, i);
      out.insert(out.end(), s.map.begin(), s.map.end());
    }
    return out;
  }

  [[nodiscard]] size_t size() const {
    size_t n = 0;
    for (size_t i = 0; i <= mask_; ++i) {
      const Shard& s = shards_[i];
      ReadLock lock(*this, s, i);
      n += s.map.size();
    }
    return n;
  }
  [[nodiscard]] bool empty() const { return size() == 0; }

  void clear() {
    for (size_t i = 0; i <= mask_; ++i) {
      Map dropped;
      {
        Shard& s = shards_[i];
        WriteLock lock(*this, s, i);
        dropped.swap(s.map);
      }
    }
  }

 private:
  // What the analysis sees of a shard's lock, which is made of the writer flag, the writers'
  // mutex and the shard's reader counts: ReadLock holds it shared, WriteLock exclusively.
  struct ORVIX_CAPABILITY("shard lock") ShardLock {};
  // The writer side of a shard's lock and its map, on separate cache lines: readers only read
  // the flag, and would otherwise take the map header's line away from each other.
  struct alignas(64) Shard {
    std::atomic<uint32_t> writer{0};  // 1 while a writer holds or waits for the shard
    std::mutex writers;               // one writer at a time
    ShardLock lock;
    alignas(64) Map map ORVIX_GUARDED_BY(lock);
  };
  // Reader counts: one block of lines per stripe, a count per shard in it. Readers on one CPU
  // write only their stripe's lines.
  static constexpr size_t kCountsPerLine = 16;
  struct alignas(64) CountLine {
    std::atomic<uint32_t> counts[kCountsPerLine] = {};
  };

  std::atomic<uint32_t>& reader_count(size_t stripe, size_t shard) const {
    return readers_[stripe * lines_per_stripe_ + shard / kCountsPerLine].counts[shard % kCountsPerLine];
  }
  size_t current_stripe() const {
    const int cpu = ::sched_getcpu();
    if (cpu >= 0) return static_cast<size_t>(cpu) & stripe_mask_;
    static std::atomic<size_t> next_thread{0};
    thread_local const size_t thread_stripe = next_thread.fetch_add(1, std::memory_order_relaxed);
    return thread_stripe & stripe_mask_;
  }

  template <class Q>
  std::optional<V> get_by(const Q& key) const {
    const size_t i = shard_index(key);
    const Shard& s = shards_[i];
    ReadLock lock(*this, s, i);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }
  template <class Q, class F>
  decltype(auto) with_by(const Q& key, F&& f) const {
    const size_t i = shard_index(key);
    const Shard& s = shards_[i];
    ReadLock lock(*this, s, i);
    auto it = s.map.find(key);
    return std::forward<F>(f)(it == s.map.end() ? static_cast<const V*>(nullptr) : &it->second);
  }

  // Shared hold of one shard. The count and the flag are read and written sequentially
  // consistently: either the writer sees this reader's count, or the reader sees its flag.
  // A thread that reads a shard it reads already (a callback of one read that reads the same
  // map) must not step back for a waiting writer, which waits for the outer read: the shards
  // this thread reads are noted, up to a few, and a nested read of one of them joins at once.
  class ORVIX_SCOPED_CAPABILITY ReadLock {
   public:
    // `s` is shard number `shard` of `map`. The flag and the counts are atomics the analysis
    // does not check.
    ReadLock(const ShardedMap& map, const Shard& s, size_t shard) ORVIX_ACQUIRE_SHARED(s.lock) ORVIX_NO_THREAD_SAFETY_ANALYSIS
        : shard_(s),
          held_(&held_here) {
      count_ = &map.reader_count(map.current_stripe(), shard);
      if (held_by_this_thread()) {
        count_->fetch_add(1, std::memory_order_seq_cst);
        return;
      }
      for (;;) {
        count_->fetch_add(1, std::memory_order_seq_cst);
        if (shard_.writer.load(std::memory_order_seq_cst) == 0) break;
        leave();
        shard_.writer.wait(1, std::memory_order_acquire);
      }
      if (held_->count < kHeldSlots) {
        held_->shards[held_->count++] = &shard_;
        noted_ = true;
      }
    }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;
    ~ReadLock() ORVIX_RELEASE() ORVIX_NO_THREAD_SAFETY_ANALYSIS {
      if (noted_) {
        for (size_t i = held_->count; i-- > 0;) {
          if (held_->shards[i] == &shard_) {
            held_->shards[i] = held_->shards[--held_->count];
            break;
          }
        }
      }
      leave();
    }

   private:
    static constexpr size_t kHeldSlots = 8;
    // The shards this thread reads, reached once per lock: each access of a thread-local of a
    // shared object is a call.
    struct Held {
      const void* shards[kHeldSlots] = {};
      size_t count = 0;
    };
    static inline thread_local Held held_here;

    bool held_by_this_thread() const {
      for (size_t i = 0; i < held_->count; ++i)
        if (held_->shards[i] == &shard_) return true;
      return false;
    }
    void leave() {
      count_->fetch_sub(1, std::memory_order_seq_cst);
      if (shard_.writer.load(std::memory_order_seq_cst) != 0) count_->notify_all();
    }
    const Shard& shard_;
    Held* held_;
    std::atomic<uint32_t>* count_;
    bool noted_ = false;
  };

  // Exclusive hold of one shard.
  class ORVIX_SCOPED_CAPABILITY WriteLock {
   public:
    // `s` is shard number `shard` of `map`.
    WriteLock(ShardedMap& map, Shard& s, size_t shard) ORVIX_ACQUIRE(s.lock) ORVIX_NO_THREAD_SAFETY_ANALYSIS
        : shard_(s),
          lock_(shard_.writers) {
      shard_.writer.store(1, std::memory_order_seq_cst);
      for (size_t stripe = 0; stripe <= map.stripe_mask_; ++stripe) {
        std::atomic<uint32_t>& count = map.reader_count(stripe, shard);
        for (uint32_t now = count.load(std::memory_order_seq_cst); now != 0; now = count.load(std::memory_order_seq_cst)) {
          count.wait(now, std::memory_order_seq_cst);
        }
      }
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    ~WriteLock() ORVIX_RELEASE() ORVIX_NO_THREAD_SAFETY_ANALYSIS {
      shard_.writer.store(0, std::memory_order_seq_cst);
      shard_.writer.notify_all();
    }

   private:
    Shard& shard_;
    std::lock_guard<std::mutex> lock_;
  };

  static size_t round_up_pow2(size_t n) {
    size_t p = 1;
    while (p < n) p <<= 1;
    return p;
  }
  // The keyed hash is mixed, so identity hashes of small integers spread over the shards too.
  template <class Q>
  size_t shard_index(const Q& key) const {
    return hash_(key) & mask_;
  }
  KeyedHash<Hash> hash_;
  std::unique_ptr<Shard[]> shards_;
  size_t mask_;
  size_t stripe_mask_;
  size_t lines_per_stripe_;
  std::unique_ptr<CountLine[]> readers_;
};

}  // namespace orvix::platform
