#pragma once
// Hashing keyed per map: each `KeyedHash` made carries its own random key, mixed into every hash,
// so that where a key lands differs from map to map and from run to run. A copy keeps the key.
//
//   std::unordered_map<K, V, KeyedHash<std::hash<K>>> map;   // a key of its own
//
// The keys come from the operating system's random source once per process and are spread from
// there by a counter, so making a map costs no system call.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <random>
#include <type_traits>
#include <utility>

namespace orvix::platform {

namespace detail {
inline uint64_t mix64(uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

template <class Hash, class = void>
struct TransparentLike {};
template <class Hash>
struct TransparentLike<Hash, std::void_t<typename Hash::is_transparent>> {
  using is_transparent = void;
};
}  // namespace detail

// A fresh random 64-bit key; two calls give different keys.
inline uint64_t fresh_hash_key() {
  static const uint64_t base = [] {
    std::random_device source;
    return (uint64_t{source()} << 32) ^ uint64_t { source() };
  }();
  static std::atomic<uint64_t> next{0};
  return detail::mix64(base + next.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15ULL);
}

// `Hash` with a key mixed in. Transparent when `Hash` is.
template <class Hash>
class KeyedHash : public detail::TransparentLike<Hash> {
 public:
  KeyedHash() : key_(fresh_hash_key()) {}
  explicit KeyedHash(uint64_t key, Hash hash = Hash{}) : hash_(std::move(hash)), key_(key) {}

  template <class Q>
  size_t operator()(const Q& value) const noexcept(noexcept(std::declval<const Hash&>()(value))) {
    return static_cast<size_t>(detail::mix64(static_cast<uint64_t>(hash_(value)) ^ key_));
  }
  [[nodiscard]] uint64_t key() const noexcept { return key_; }

 private:
  [[no_unique_address]] Hash hash_{};
  uint64_t key_;
};

}  // namespace orvix::platform
