#pragma once
// Reads of trees and blobs through their caches, with the service fetch supplied by the caller.
//
// Trees: a miss takes the tree's lock from `tree_fetch_locks` (a weak handle per tree key, so a
// lock lives while a task holds or awaits it), reads the cache again under it, and only then
// fetches; tasks that missed meanwhile queue in arrival order and find the tree cached.
// Blobs: concurrent misses of one blob share one fetch and its blob. A failure is the leader's
// own (its repository, its cancellation): a waiter handed one fetches with its own call. A
// fetched blob is cached only when it is complete and hashes to its ID.
// A read whose task is stopped while it waits for a lock or another read's fetch fails as a
// cancellation: Sdk "list_tree" or "get_blob" with a CANCELLED status.
//
// A cache read that fails is logged at ERROR and counts as a miss.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "orvixfs-core/orvix_data/cache/hybrid_cache.h"
#include "orvixfs-core/orvix_data/data_error.h"
#include "platform/sync/fifo_mutex.h"
#include "platform/sync/sharded_map.h"
#include "vcs-proto/ids/object_oid.h"
#include "platform/hash_key.h"
#include "platform/sync/plain_mutex.h"

namespace orvixfs_core::orvix_data::cache {

inline constexpr char kDataTarget[] = "orvixfs_core::orvix_data";
// 4b825dc642cb6eb9a060e54bf8d69288fbee4904
inline constexpr vcs_proto::OidBytes EMPTY_TREE_OID_BYTES = {0x4b, 0x82, 0x5d, 0xc6, 0x42, 0xcb, 0x6e, 0xb9, 0xa0, 0x60,
                                                             0xe5, 0x4b, 0xf8, 0xd6, 0x92, 0x88, 0xfb, 0xee, 0x49, 0x04};
inline constexpr vcs_proto::TreeOid EMPTY_TREE_OID{EMPTY_TREE_OID_BYTES};
inline constexpr std::size_t TREE_FETCH_LOCKS_PRUNE_AT = 1024;

struct OidBytesHash {
  using feeds_bytes = void;
  void operator()(orvix::platform::HashFeed& feed, const vcs_proto::OidBytes& bytes) const noexcept;
};

class TreeReadThrough {
 public:
  // Fetches the tree from the service and returns its converted entries; it may insert further
  // trees (a bundle) into the cache itself. The read-through inserts the returned list.
  using Fetch = std::function<std::expected<TreeEntries, DataError>()>;

  explicit TreeReadThrough(std::shared_ptr<TreeCache> cache);

  // EMPTY_TREE_OID: an empty list, no cache read. Otherwise the cached list, or the fetched one.
  [[nodiscard]] std::expected<TreeValue, DataError> get_or_fetch(const vcs_proto::TreeOid& tree, const Fetch& fetch);
  // One cache read: the list, or none on a miss or a failed read (logged).
  [[nodiscard]] std::optional<TreeValue> cached(const vcs_proto::TreeOid& tree) const;
  void insert(const vcs_proto::TreeOid& tree, TreeValue entries);

  [[nodiscard]] std::uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }
  // Entries of `tree_fetch_locks`, live and dead.
  [[nodiscard]] std::size_t fetch_lock_entries() const { return tree_fetch_locks_.size(); }
  // Tasks waiting for the fetch lock of `tree`.
  [[nodiscard]] std::size_t fetch_waiting(const vcs_proto::TreeOid& tree) const;
  [[nodiscard]] const std::shared_ptr<TreeCache>& cache() const { return cache_; }

 private:
  using FetchLock = orvix::platform::FifoMutex<>;
  std::shared_ptr<FetchLock> fetch_lock(const vcs_proto::OidBytes& key);

  std::shared_ptr<TreeCache> cache_;
  orvix::platform::ShardedMap<vcs_proto::OidBytes, std::weak_ptr<FetchLock>, OidBytesHash> tree_fetch_locks_;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
};

// What a blob fetch delivered: the bytes of a stream that ended with OK.
struct FetchedBlob {
  Bytes bytes;
};

// None when `fetched` is the whole blob `blob` (length equal to `expected_size` when one is
// known, content hashing to the ID); otherwise what is wrong with it.
[[nodiscard]] std::optional<std::string> blob_fetch_problem(const vcs_proto::BlobOid& blob, const FetchedBlob& fetched,
                                                            std::optional<std::uint64_t> expected_size);

// The bytes from min(offset, L) to L when length is 0 or reaches past the end, else to
// offset + length.
[[nodiscard]] Bytes blob_range(const Bytes& blob, std::uint64_t offset, std::uint64_t length);

// The whole blob: moved out when `value` is the only reference left (the cache kept none, no
// other reader holds one), copied otherwise. Blob values are made as non-const vectors for this.
[[nodiscard]] Bytes take_blob(BlobValue value);

class BlobReadThrough {
 public:
  using Fetch = std::function<std::expected<FetchedBlob, DataError>()>;

  explicit BlobReadThrough(std::shared_ptr<BlobCache> cache);

  // The cached blob, or the fetched one. `resource` names the blob in errors ("<hex> in org/repo");
  // a blob that fails the completeness checks is not cached and fails as Sdk "get_blob" with a
  // DATA_LOSS status naming the problem.
  [[nodiscard]] std::expected<BlobValue, DataError> get_or_fetch(const vcs_proto::BlobOid& blob,
                                                                 std::optional<std::uint64_t> expected_size,
                                                                 std::string_view resource, const Fetch& fetch)
      ORVIX_EXCLUDES(in_flight_mutex_);
  [[nodiscard]] std::optional<BlobValue> cached(const vcs_proto::BlobOid& blob) const;

  [[nodiscard]] std::uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }
  [[nodiscard]] const std::shared_ptr<BlobCache>& cache() const { return cache_; }

 private:
  struct InFlight;

  // One fetch, checked and, when whole, cached.
  [[nodiscard]] std::expected<BlobValue, DataError> fetch_checked(const vcs_proto::BlobOid& blob,
                                                                  std::optional<std::uint64_t> expected_size,
                                                                  std::string_view resource, const Fetch& fetch)
      ORVIX_EXCLUDES(in_flight_mutex_);

  std::shared_ptr<BlobCache> cache_;
  orvix::platform::PlainMutex in_flight_mutex_;
  std::unordered_map<vcs_proto::OidBytes, std::shared_ptr<InFlight>, orvix::platform::KeyedHash<OidBytesHash>> in_flight_
      ORVIX_GUARDED_BY(in_flight_mutex_);
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
};

}  // namespace orvixfs_core::orvix_data::cache
