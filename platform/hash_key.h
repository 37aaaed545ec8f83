#pragma once
// Hashing keyed per map: each `KeyedHash` made carries its own random key, so that where a key
// lands differs from map to map and from run to run. A copy keeps the key.
//
// Two kinds of key:
// - Bytes that come from outside (names, paths, repository names, object IDs): the map's hash
//   functor feeds them to a `HashFeed` (it declares `using feeds_bytes = void;` and has
//   `void operator()(HashFeed&, const Q&) const`), and the feed is hashed with SipHash-2-4
//   (libsodium's `crypto_shorthash`) under the map's 128-bit key. No set of names chosen
//   without the key collides in a map, whatever the standard library's own string hash does.
//   `BytesHash` is that functor for strings; `ShardedMap<std::string, V>` uses it by default.
// - Numbers this process makes itself (inode numbers, incarnations): the functor returns a
//   `size_t` and a 64-bit key is mixed in after it, which costs next to nothing.
//
//   std::unordered_map<std::string, V, KeyedHash<BytesHash>, std::equal_to<>> names;
//   std::unordered_map<uint64_t, V, KeyedHash<std::hash<uint64_t>>> by_number;
//
// The keys come from the operating system's random source once per process and are derived
// from there per map, so making a map costs no system call.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvix::platform {

// A SipHash key (crypto_shorthash_KEYBYTES).
using SipKey = std::array<unsigned char, 16>;

// SipHash-2-4 of the bytes under the key.
[[nodiscard]] uint64_t siphash24(const SipKey& key, const void* data, size_t size) noexcept;

// A fresh SipHash key: a different one on every call, unpredictable without the process's own
// secret (drawn from the operating system on first use, after libsodium is initialised once).
[[nodiscard]] SipKey fresh_sip_key();

// The bytes of one key, gathered for one keyed hash. Parts of a composite key that vary in
// length go in with `text` (its length first), so that ("ab", "c") and ("a", "bc") differ.
// A key longer than the buffer is chained through the hash itself, so no key allocates.
class HashFeed {
 public:
  explicit HashFeed(const SipKey& key) noexcept : key_(key) {}
  HashFeed(const HashFeed&) = delete;
  HashFeed& operator=(const HashFeed&) = delete;

  // Raw bytes: a key's only variable part, or a part of fixed width.
  void bytes(const void* data, size_t size) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
      if (len_ == buf_.size()) compress();
      const size_t take = std::min(size, buf_.size() - len_);
      std::memcpy(buf_.data() + len_, p, take);
      len_ += take;
      p += take;
      size -= take;
    }
  }
  void bytes(std::string_view s) noexcept { bytes(s.data(), s.size()); }
  void bytes(std::span<const uint8_t> s) noexcept { bytes(s.data(), s.size()); }
  void u64(uint64_t v) noexcept {
    unsigned char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(v >> (8 * i));
    bytes(le, sizeof le);
  }
  // A variable-length part followed by others.
  void text(std::string_view s) noexcept {
    u64(s.size());
    bytes(s);
  }

  [[nodiscard]] uint64_t finish() const noexcept { return siphash24(key_, buf_.data(), len_); }

 private:
  // The buffer so far becomes its own hash, which leads the rest.
  void compress() noexcept {
    const uint64_t h = siphash24(key_, buf_.data(), len_);
    len_ = 0;
    u64(h);
  }
  const SipKey& key_;
  std::array<unsigned char, 512> buf_;
  size_t len_ = 0;
};

// Strings and string views, fed whole; transparent.
struct BytesHash {
  using is_transparent = void;
  using feeds_bytes = void;
  void operator()(HashFeed& feed, std::string_view s) const noexcept { feed.bytes(s); }
};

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

template <class Hash, class = void>
inline constexpr bool feeds_bytes_v = false;
template <class Hash>
inline constexpr bool feeds_bytes_v<Hash, std::void_t<typename Hash::feeds_bytes>> = true;
}  // namespace detail

// The hash a map of `K` uses unless told otherwise: strings go keyed through their bytes.
template <class K>
struct DefaultHash {
  using type = std::hash<K>;
};
template <>
struct DefaultHash<std::string> {
  using type = BytesHash;
};
template <class K>
using default_hash_t = typename DefaultHash<K>::type;

// A fresh random 64-bit key for the mixed kind; two calls give different keys.
inline uint64_t fresh_hash_key() {
  static const uint64_t base = [] {
    std::random_device source;
    return (uint64_t{source()} << 32) ^ uint64_t { source() };
  }();
  static std::atomic<uint64_t> next{0};
  return detail::mix64(base + next.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15ULL);
}

// `Hash` under a key of its own. Transparent when `Hash` is.
template <class Hash>
class KeyedHash : public detail::TransparentLike<Hash> {
  static constexpr bool kFeeds = detail::feeds_bytes_v<Hash>;
  static_assert(kFeeds || (!std::is_same_v<Hash, std::hash<std::string>> && !std::is_same_v<Hash, std::hash<std::string_view>>),
                "strings are hashed through their bytes: use BytesHash");

 public:
  using Key = std::conditional_t<kFeeds, SipKey, uint64_t>;

  KeyedHash() : key_(fresh()) {}
  explicit KeyedHash(Key key, Hash hash = Hash{}) : hash_(std::move(hash)), key_(key) {}

  template <class Q>
  size_t operator()(const Q& value) const noexcept {
    if constexpr (kFeeds) {
      HashFeed feed(key_);
      hash_(feed, value);
      return static_cast<size_t>(feed.finish());
    } else {
      return static_cast<size_t>(detail::mix64(static_cast<uint64_t>(hash_(value)) ^ key_));
    }
  }
  [[nodiscard]] const Key& key() const noexcept { return key_; }

 private:
  static Key fresh() {
    if constexpr (kFeeds) {
      return fresh_sip_key();
    } else {
      return fresh_hash_key();
    }
  }
  [[no_unique_address]] Hash hash_{};
  Key key_;
};

}  // namespace orvix::platform
