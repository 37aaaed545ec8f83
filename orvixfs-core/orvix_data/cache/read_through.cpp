/*
 * Serves trees and blobs from their caches and runs the caller's fetch on a miss, merging
 * concurrent misses of one object. Both paths read the cache, join or start the work for that ID,
 * and read the cache again before fetching, because another task may have filled it in between.
 * Trees merge through a lock per tree, so waiters find the result in the cache; blobs merge
 * through a shared in-flight record that hands the result over directly. For this to work, a
 * fetched value must be inserted before the lock is released or the record is removed.
 */
#include "orvixfs-core/orvix_data/cache/read_through.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>

#include "orvix-dev/client/errors/vcs_error.h"
#include "vcs-proto/ids/object_oid.h"
#include "platform/tasks/this_task.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_data::cache {

void OidBytesHash::operator()(orvix::platform::HashFeed& feed, const vcs_proto::OidBytes& bytes) const noexcept {
  feed.bytes(bytes.data(), bytes.size());
}

namespace {

// A read whose task was stopped while it waited for another read's fetch: a cancellation.
DataError cancelled_while_waiting(std::string_view op, std::string resource) {
  return DataError::sdk(
      orvix_dev::client::status_error(grpc::StatusCode::CANCELLED, "read cancelled while waiting for its fetch"), op,
      std::move(resource));
}

}  // namespace

// --- Trees.

TreeReadThrough::TreeReadThrough(std::shared_ptr<TreeCache> cache) : cache_(std::move(cache)) {}

std::optional<TreeValue> TreeReadThrough::cached(const vcs_proto::TreeOid& tree) const {
  auto got = cache_->get(tree);
  if (!got) {
    ORVIX_ERROR(kDataTarget, "tree cache get failed — treating as miss", {"err", got.error().display()});
    return std::nullopt;
  }
  return std::move(*got);
}

void TreeReadThrough::insert(const vcs_proto::TreeOid& tree, TreeValue entries) { cache_->insert(tree, std::move(entries)); }

// Returns the tree's current lock, or a new one when the map has none or its handle has expired.
// The map holds weak handles, so the caller's pointer is what keeps the lock alive.
std::shared_ptr<TreeReadThrough::FetchLock> TreeReadThrough::fetch_lock(const vcs_proto::OidBytes& key) {
  // Expired handles stay in the map until this sweep. With 1024 entries, 1000 of them expired, it
  // leaves 24; live handles are kept even if the map then stays above the mark.
  if (tree_fetch_locks_.size() >= TREE_FETCH_LOCKS_PRUNE_AT) {
    tree_fetch_locks_.retain([](const vcs_proto::OidBytes&, const std::weak_ptr<FetchLock>& w) { return !w.expired(); });
  }
  // Tasks that miss on one tree must get the same lock, so the lookup and the replacement of an
  // expired handle sit in one entry call.
  return tree_fetch_locks_.entry(key, [](auto& e) {
    if (e.occupied()) {
      if (auto live = e.value().lock()) return live;
    }
    auto fresh = std::make_shared<FetchLock>();
    e.insert(fresh);
    return fresh;
  });
}

std::size_t TreeReadThrough::fetch_waiting(const vcs_proto::TreeOid& tree) const {
  const auto lock = tree_fetch_locks_.get(tree.value());
  const auto live = lock ? lock->lock() : nullptr;
  return live ? live->waiting() : 0;
}

std::expected<TreeValue, DataError> TreeReadThrough::get_or_fetch(const vcs_proto::TreeOid& tree, const Fetch& fetch) {
  // Counts as neither a hit nor a miss, and takes no lock.
  if (tree == EMPTY_TREE_OID) return std::make_shared<const TreeEntries>();
  if (auto hit = cached(tree)) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    ORVIX_DEBUG(kDataTarget, "tree cache hit", {"cache", "tree"}, {"hit", true});
    return std::move(*hit);
  }
  auto lock = fetch_lock(tree.value());
  // The guard is declared after the pointer to its lock, so it is destroyed first and unlocks a
  // mutex that still exists.
  auto guard = lock->lock(orvix::platform::this_task::stop_token());
  if (!guard) return std::unexpected(cancelled_while_waiting("list_tree", tree.to_hex()));
  // If three tasks miss together and the cache keeps the list, the first fetches (one miss) and
  // the other two return here (two hits).
  if (auto hit = cached(tree)) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    ORVIX_DEBUG(kDataTarget, "tree cache hit", {"cache", "tree"}, {"hit", true}, {"coalesced", true});
    return std::move(*hit);
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  ORVIX_DEBUG(kDataTarget, "tree cache miss, fetching from VCS", {"cache", "tree"}, {"hit", false});
  auto fetched = fetch();
  // Nothing is inserted on failure, and returning releases the lock: the next waiter misses again
  // and runs its own fetch.
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  auto value = std::make_shared<const TreeEntries>(std::move(*fetched));
  // Inserted while the guard is still held, so the next waiter's second read can find it. The
  // caller gets the list itself, whether or not the cache keeps it.
  cache_->insert(tree, value);
  return value;
}

// --- Blobs.

std::optional<std::string> blob_fetch_problem(const vcs_proto::BlobOid& blob, const FetchedBlob& fetched,
                                              std::optional<std::uint64_t> expected_size) {
  // The cheap length check comes before hashing. An expected size of 0 is still checked; without
  // an expected size the hash alone decides.
  if (expected_size && *expected_size != fetched.bytes.size()) {
    return "length " + std::to_string(fetched.bytes.size()) + " differs from the entry's size " + std::to_string(*expected_size);
  }
  const auto actual = vcs_proto::git_blob_oid(fetched.bytes);
  if (actual != blob) return "content hashes to " + actual.to_hex() + ", not " + blob.to_hex();
  return std::nullopt;
}

Bytes blob_range(const Bytes& blob, std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t size = blob.size();
  if (offset >= size) return {};
  std::uint64_t end = size;
  // The subtraction tests for overflow before offset + length is computed. For 10 bytes and offset
  // 4, length 3 gives bytes 4 to 6, while length 0, 100 or the largest 64-bit value gives bytes 4
  // to 9.
  if (length != 0 && length <= std::numeric_limits<std::uint64_t>::max() - offset && offset + length <= size)
    end = offset + length;
  return Bytes(blob.begin() + static_cast<std::ptrdiff_t>(offset), blob.begin() + static_cast<std::ptrdiff_t>(end));
}

// The parameter is itself an owner, so a caller must move its handle in to avoid the copy; passing
// a copy makes the count at least 2.
Bytes take_blob(BlobValue value) {
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer models no fences, so its builds always copy.
  if (value.use_count() == 1) {
    // Pairs with the release of the last other owner: its reads come before the move.
    std::atomic_thread_fence(std::memory_order_acquire);
    return std::move(const_cast<Bytes&>(*value));
  }
#endif
  return *value;
}

// One blob fetch that several readers await. Waiters hold their own pointer to it, so it outlives
// its slot in the map.
struct BlobReadThrough::InFlight {
  orvix::platform::PlainMutex mutex;
  std::condition_variable_any cv;
  std::optional<std::expected<BlobValue, DataError>> result ORVIX_GUARDED_BY(mutex);
};

BlobReadThrough::BlobReadThrough(std::shared_ptr<BlobCache> cache) : cache_(std::move(cache)) {}

std::optional<BlobValue> BlobReadThrough::cached(const vcs_proto::BlobOid& blob) const {
  auto got = cache_->get(blob);
  if (!got) {
    ORVIX_ERROR(kDataTarget, "blob cache get failed — treating as miss", {"err", got.error().display()});
    return std::nullopt;
  }
  return std::move(*got);
}

std::expected<BlobValue, DataError> BlobReadThrough::fetch_checked(const vcs_proto::BlobOid& blob,
                                                                   std::optional<std::uint64_t> expected_size,
                                                                   std::string_view resource, const Fetch& fetch) {
  misses_.fetch_add(1, std::memory_order_relaxed);
  ORVIX_DEBUG(kDataTarget, "blob cache miss, fetching from VCS", {"cache", "blob"}, {"hit", false});
  auto fetched = fetch();
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  if (auto problem = blob_fetch_problem(blob, *fetched, expected_size)) {
    ORVIX_WARN(kDataTarget, "fetched blob is incomplete — not cached", {"oid_hex", blob.to_hex()}, {"problem", *problem});
    return std::unexpected(DataError::sdk(orvix_dev::client::status_error(grpc::StatusCode::DATA_LOSS, *problem), "get_blob",
                                          std::string(resource)));
  }
  BlobValue value = std::make_shared<Bytes>(std::move(fetched->bytes));  // non-const: see take_blob
  cache_->insert(blob, value);
  return BlobValue(value);
}

std::expected<BlobValue, DataError> BlobReadThrough::get_or_fetch(const vcs_proto::BlobOid& blob,
                                                                  std::optional<std::uint64_t> expected_size,
                                                                  std::string_view resource, const Fetch& fetch) {
  if (auto hit = cached(blob)) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    ORVIX_DEBUG(kDataTarget, "blob cache hit", {"cache", "blob"}, {"hit", true}, {"blob_len", (*hit)->size()});
    return std::move(*hit);
  }
  std::shared_ptr<InFlight> flight;
  bool leader = false;
  {
    orvix::platform::PlainLock lock(in_flight_mutex_);
    // A new slot is null, which marks this task as the leader; later tasks find the record and
    // wait on it.
    auto& slot = in_flight_[blob.value()];
    if (!slot) {
      slot = std::make_shared<InFlight>();
      leader = true;
    }
    flight = slot;
  }
  if (!leader) {
    {
      orvix::platform::PlainLock lock(flight->mutex);
      // The wait yields false only when the task is stopped with no result yet; a result that is
      // already there is still used.
      if (!flight->cv.wait(lock, orvix::platform::this_task::stop_token(),
                           [&]() ORVIX_REQUIRES(flight->mutex) { return flight->result.has_value(); }))
        return std::unexpected(cancelled_while_waiting("get_blob", std::string(resource)));
      if (*flight->result) {
        hits_.fetch_add(1, std::memory_order_relaxed);
        ORVIX_DEBUG(kDataTarget, "blob cache hit", {"cache", "blob"}, {"hit", true}, {"blob_len", (**flight->result)->size()},
                    {"coalesced", true});
        return *flight->result;
      }
    }
    // The leader's failure is its own (another repository's state or client, its cancellation):
    // this read fetches on its own.
    if (auto hit = cached(blob)) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      return std::move(*hit);
    }
    // Goes straight to the fetch without a new record, so several waiters of one failed leader
    // each run their own.
    return fetch_checked(blob, expected_size, resource, fetch);
  }

  // Once a task leads, every way out must pass through here, or the slot would stay and its
  // waiters would sleep until stopped. The slot goes first, so a newcomer starts afresh instead of
  // joining a finished fetch. The two mutexes are taken in turn, not nested.
  auto publish = [&](std::expected<BlobValue, DataError> result) {
    {
      orvix::platform::PlainLock lock(in_flight_mutex_);
      in_flight_.erase(blob.value());
    }
    {
      orvix::platform::PlainLock lock(flight->mutex);
      flight->result = result;
    }
    flight->cv.notify_all();
    return result;
  };

  // A fetch that finished between the first read and taking the lead left the blob cached.
  if (auto hit = cached(blob)) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    ORVIX_DEBUG(kDataTarget, "blob cache hit", {"cache", "blob"}, {"hit", true}, {"blob_len", (*hit)->size()});
    // Waiters may already have joined this record, so a cache hit has to be published too.
    return publish(std::move(*hit));
  }
  try {
    return publish(fetch_checked(blob, expected_size, resource, fetch));
  } catch (...) {
    // Wakes the waiters with an error, which sends them to their own fetch, while the exception
    // goes on to the leader's caller.
    publish(std::unexpected(DataError::internal("blob fetch failed with an exception")));
    throw;
  }
}

}  // namespace orvixfs_core::orvix_data::cache
