#pragma once
// A hybrid memory and disk key-value cache.
//
// Memory tier: 8 shards, each an LRU list weighted by the cache's weigher, with a high-priority
// pool (entries hit again after their insert) that holds up to 90 % of the shard's capacity.
// A hit takes its shard's lock shared and only marks the entry; the mark moves it to the pool
// when it reaches a list's tail. Eviction takes the unmarked low-priority tail first. An
// evicted entry goes to the write queue, which one
// flusher thread writes to the disk tier (write on eviction). Resizing only moves evicted
// entries to that queue, so it never waits for disk I/O.
//
// Disk tier: one RocksDB database per directory, keyed by the key bytes, FIFO compaction bounded
// by the disk capacity, no compression, no write-ahead log, checksums verified on read. A value
// read from disk is promoted to the memory tier; concurrent disk reads of one key share one read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvixfs-core/orvix_data/cache/cache_error.h"
#include "orvixfs-core/orvix_data/cache/metrics.h"
#include "vcs-proto/ids/object_oid.h"
#include "vcs-proto/replies/tree_item.h"

namespace orvixfs_core::orvix_data::cache {

inline constexpr char kCacheTarget[] = "orvixfs_core::orvix_data::cache";
inline constexpr std::size_t kMemoryShards = 8;
inline constexpr double kHighPriorityPoolRatio = 0.9;
inline constexpr std::uint64_t kDiskAlignment = 4096;

// The block size raised to the next multiple of 4096 (at least 4096).
[[nodiscard]] std::uint64_t disk_block_size(std::uint64_t block_size);

// How one cache's values are weighed and stored on disk.
struct ValueCodec {
  std::function<std::uint64_t(const void*)> weigh;
  std::function<std::string(const void*)> encode;
  // Null when the bytes do not decode.
  std::function<std::shared_ptr<const void>(std::string_view)> decode;
};

struct HybridCacheOptions {
  std::string name;  // "trees", "blobs", "conflicts"
  std::uint64_t memory_capacity = 0;
  std::optional<std::filesystem::path> disk_dir;
  std::uint64_t disk_capacity = 0;
  std::uint64_t block_size = 16ull << 20;
  std::optional<InMemoryRegistry> metrics;
  // A directory that another cache holds leaves this one memory-only instead of failing the
  // build (the conflicts cache, whose directory follows from the settings alone).
  bool memory_only_when_held = false;
};

// Type-erased engine; use the typed caches below.
class HybridCacheEngine {
 public:
  // Creates `disk_dir` (mode 0700) and opens its database. A directory that cannot be created,
  // or a database that cannot be opened or recovered, fails the build; nothing is removed. A
  // database held by another engine fails it too, unless `memory_only_when_held` (one WARN).
  [[nodiscard]] static std::expected<std::shared_ptr<HybridCacheEngine>, CacheError> open(HybridCacheOptions options,
                                                                                          ValueCodec codec);
  ~HybridCacheEngine();
  HybridCacheEngine(const HybridCacheEngine&) = delete;
  HybridCacheEngine& operator=(const HybridCacheEngine&) = delete;

  // Memory, then the write queue, then disk. Null on a miss.
  [[nodiscard]] std::expected<std::shared_ptr<const void>, CacheError> get(std::string_view key);
  // Into the memory tier only; the disk tier receives it when memory evicts it.
  void insert(std::string_view key, std::shared_ptr<const void> value);
  // New memory capacity; evicted entries are queued for the disk tier. Never blocks on I/O.
  void resize_memory(std::uint64_t capacity);

  [[nodiscard]] const std::string& name() const;
  [[nodiscard]] std::uint64_t memory_capacity() const;
  [[nodiscard]] std::uint64_t memory_usage() const;
  // The memory shard (0 to kMemoryShards - 1) that holds `key`: the cache's keyed hash decides.
  [[nodiscard]] std::size_t memory_shard(std::string_view key) const;
  [[nodiscard]] bool has_disk_tier() const;
  // Waits until every queued eviction is written and the database has flushed its buffers.
  void flush();
  // Number of reads that reached the database (tests and benchmarks).
  [[nodiscard]] std::uint64_t disk_reads() const;

  struct Impl;

 private:
  explicit HybridCacheEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A cache of shared immutable values of type V under keys of type K (K has `value()` giving its
// bytes, or is a byte string).
template <class K, class V>
class TypedHybridCache {
 public:
  using Value = std::shared_ptr<const V>;

  explicit TypedHybridCache(std::shared_ptr<HybridCacheEngine> engine) : engine_(std::move(engine)) {}

  // None on a miss; an error when the disk tier fails the read.
  [[nodiscard]] std::expected<std::optional<Value>, CacheError> get(const K& key) const {
    auto got = engine_->get(key_bytes(key));
    if (!got) return std::unexpected(std::move(got.error()));
    if (!*got) return std::optional<Value>();
    return std::optional<Value>(std::static_pointer_cast<const V>(std::move(*got)));
  }
  void insert(const K& key, Value value) { engine_->insert(key_bytes(key), std::move(value)); }
  void resize_memory(std::uint64_t capacity) { engine_->resize_memory(capacity); }
  [[nodiscard]] HybridCacheEngine& engine() const { return *engine_; }

 private:
  static std::string_view key_bytes(const K& key) {
    if constexpr (requires { key.value(); }) {
      return std::string_view(reinterpret_cast<const char*>(key.value().data()), key.value().size());
    } else {
      return std::string_view(key);
    }
  }
  std::shared_ptr<HybridCacheEngine> engine_;
};

using TreeEntries = std::vector<vcs_proto::TreeItem>;
using Bytes = std::vector<std::uint8_t>;
using TreeValue = std::shared_ptr<const TreeEntries>;
using BlobValue = std::shared_ptr<const Bytes>;

using TreeCache = TypedHybridCache<vcs_proto::TreeOid, TreeEntries>;
using BlobCache = TypedHybridCache<vcs_proto::BlobOid, Bytes>;
// Conflict texts under keys their users define; the weight is the text's length.
using ConflictCache = TypedHybridCache<std::string, std::string>;

struct CacheBuildInputs {
  std::uint64_t memory_capacity = 0;
  std::optional<std::filesystem::path> disk_dir;
  std::uint64_t disk_capacity = 0;
  std::uint64_t block_size = 16ull << 20;  // callers raise it to at least 4096
  std::optional<InMemoryRegistry> metrics;
};

[[nodiscard]] std::expected<std::shared_ptr<TreeCache>, CacheError> build_tree_cache(CacheBuildInputs inputs);
[[nodiscard]] std::expected<std::shared_ptr<BlobCache>, CacheError> build_blob_cache(CacheBuildInputs inputs);
[[nodiscard]] std::expected<std::shared_ptr<ConflictCache>, CacheError> build_conflict_cache(CacheBuildInputs inputs);

// The disk encodings of tree values (exposed for tests).
[[nodiscard]] std::string encode_tree(const TreeEntries& entries);
[[nodiscard]] std::optional<TreeEntries> decode_tree(std::string_view bytes);

}  // namespace orvixfs_core::orvix_data::cache
