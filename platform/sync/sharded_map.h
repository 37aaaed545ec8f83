#pragma once
// Hash map split into shards, each an unordered_map under its own reader-writer lock.
//
// - Reads (`get`, `contains`, `with`) take the shard's lock shared.
// - `entry(key, f)` runs `f(Entry&)` under the shard's write lock: the key's slot, vacant or
//   occupied, is exclusively the caller's for the whole call, so "decrement, test for zero and
//   remove" or "insert if absent" is one critical section.
// - `remove_if`, `retain` decide and remove under the same write lock.
// - `snapshot` copies shard by shard (each shard consistent, the whole not atomic).
//
// Callbacks run under a shard lock: they must not wait, and must not touch the same map
// (another shard's lock may be taken only in a fixed order, which this class does not give).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvix::platform {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ShardedMap {
  using Map = std::unordered_map<K, V, Hash, Eq>;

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
      : shards_(std::make_unique<Shard[]>(round_up_pow2(shard_count))), mask_(round_up_pow2(shard_count) - 1) {}
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  [[nodiscard]] static size_t default_shard_count() {
    const size_t cpus = std::max<size_t>(1, std::thread::hardware_concurrency());
    return round_up_pow2(cpus * 4);
  }
  [[nodiscard]] size_t shard_count() const noexcept { return mask_ + 1; }

  // A copy of the value.
  [[nodiscard]] std::optional<V> get(const K& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  [[nodiscard]] bool contains(const K& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mutex);
    return s.map.find(key) != s.map.end();
  }

  // Runs `f(const V*)` (nullptr when absent) under the shard's shared lock; returns its result.
  template <class F>
  decltype(auto) with(const K& key, F&& f) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    return std::forward<F>(f)(it == s.map.end() ? static_cast<const V*>(nullptr) : &it->second);
  }

  // Runs `f(Entry&)` under the shard's write lock; returns its result.
  template <class F>
  decltype(auto) entry(const K& key, F&& f) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    Entry e(s.map, key);
    return std::forward<F>(f)(e);
  }

  // Inserts when absent; false (and `value` dropped) when the key is present.
  bool insert_if_absent(const K& key, V value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    return s.map.try_emplace(key, std::move(value)).second;
  }

  // Inserts or replaces; returns the previous value.
  std::optional<V> insert(const K& key, V value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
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
      Shard& s = shard(key);
      std::unique_lock lock(s.mutex);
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
        std::unique_lock lock(shards_[i].mutex);
        auto& map = shards_[i].map;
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
      std::shared_lock lock(shards_[i].mutex);
      for (const auto& [key, value] : shards_[i].map) f(key, value);
    }
  }

  // Copies of all entries.
  [[nodiscard]] std::vector<std::pair<K, V>> snapshot() const {
    std::vector<std::pair<K, V>> out;
    for (size_t i = 0; i <= mask_; ++i) {
      std::shared_lock lock(shards_[i].mutex);
      out.insert(out.end(), shards_[i].map.begin(), shards_[i].map.end());
    }
    return out;
  }

  [[nodiscard]] size_t size() const {
    size_t n = 0;
    for (size_t i = 0; i <= mask_; ++i) {
      std::shared_lock lock(shards_[i].mutex);
      n += shards_[i].map.size();
    }
    return n;
  }
  [[nodiscard]] bool empty() const { return size() == 0; }

  void clear() {
    for (size_t i = 0; i <= mask_; ++i) {
      Map dropped;
      {
        std::unique_lock lock(shards_[i].mutex);
        dropped.swap(shards_[i].map);
      }
    }
  }

 private:
  // Lock and map on separate cache lines: readers write the lock word, and would otherwise
  // take the map header's line away from each other.
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    alignas(64) Map map;  // GUARDED_BY(mutex)
  };

  static size_t round_up_pow2(size_t n) {
    size_t p = 1;
    while (p < n) p <<= 1;
    return p;
  }
  size_t shard_index(const K& key) const {
    // Mix the hash so that identity hashes of small integers spread over the shards.
    uint64_t h = static_cast<uint64_t>(Hash{}(key));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<size_t>(h) & mask_;
  }
  Shard& shard(const K& key) { return shards_[shard_index(key)]; }
  const Shard& shard(const K& key) const { return shards_[shard_index(key)]; }

  std::unique_ptr<Shard[]> shards_;
  size_t mask_;
};

}  // namespace orvix::platform
