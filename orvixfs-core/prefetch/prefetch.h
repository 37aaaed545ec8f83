#pragma once
// Background prefetch: trees that lookups and listings meet are walked in the background, their
// subtrees listed and their blobs fetched into the blob cache, so later reads hit the caches.
//
// - Each tree and each blob is taken up at most once in the prefetcher's life (`seen_trees`,
//   `seen_blobs`), also when its listing or fetch failed.
// - One scheduled walk stops once its fetches brought `byte_budget` bytes (checked before each
//   listing and each entry; fetches in flight still complete).
// - A walk that started below `cache_fill_threshold` stops descending once the blob cache's
//   memory tier reaches it; one that started at or above it descends regardless.
// - `max_depth` limits how far below the scheduled tree a walk descends.
// - Work runs on two lanes of the task pool, each a FIFO queue with a fixed number of runners:
//   listings (at most PREFETCH_MAX_CONCURRENT_LISTINGS at a time, across all walks) and blob
//   fetches (at most `max_concurrent_fetches`). No task waits for another, so a large repository
//   holds at most that many pool threads and never thousands of listings at once.
// - Failures are DEBUG events of target "orvixfs_core::prefetch" and are skipped; nothing reaches
//   the caller of `schedule`.
//
// Lock: each lane's mutex guards its queue, its runner count and its closed flag; the idle mutex
// guards the count of jobs not yet finished. No job runs under either, and neither is taken while
// the other is held.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvixfs-core/orvix_data/data_error.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "platform/sync/sharded_map.h"
#include "platform/tasks/task_pool.h"
#include "vcs-proto/ids/object_oid.h"
#include "platform/sync/plain_mutex.h"

namespace orvixfs_core::prefetch {

using orvix_data::PrefetchedBlob;

// Listings that the prefetcher's walks run at once, all walks together.
inline constexpr std::uint64_t PREFETCH_MAX_CONCURRENT_LISTINGS = 8;

struct PrefetchConfig {
  bool enabled = true;
  std::optional<std::uint64_t> max_depth;
  std::uint64_t max_concurrent_fetches = 8;
  double cache_fill_threshold = 0.8;
};

// One entry of a tree listing as the prefetcher reads it.
struct PrefetchEntry {
  enum class Kind : std::uint8_t { Tree, Blob, Conflicted };
  std::string name;
  Kind kind = Kind::Blob;
  vcs_proto::OidBytes oid{};  // Tree and Blob
  std::uint64_t size = 0;
  std::vector<vcs_proto::OidBytes> adds;     // Conflicted
  std::vector<vcs_proto::OidBytes> removes;  // Conflicted
};

// Usage and capacity, in bytes, of the blob cache's memory tier.
struct BlobTierUsage {
  std::uint64_t usage = 0;
  std::uint64_t capacity = 0;
};

// What the prefetcher needs of the data layer.
class PrefetchSource {
 public:
  virtual ~PrefetchSource() = default;
  // The tree's entries in listing order, through the trees cache.
  [[nodiscard]] virtual std::expected<std::vector<PrefetchEntry>, orvix_data::DataError> list_tree(
      std::string_view org, std::string_view repo, const vcs_proto::TreeOid& tree) = 0;
  // Fetches the whole blob into the blob cache unless it is there.
  [[nodiscard]] virtual std::expected<PrefetchedBlob, orvix_data::DataError> prefetch_blob(std::string_view org,
                                                                                           std::string_view repo,
                                                                                           const vcs_proto::BlobOid& blob) = 0;
  [[nodiscard]] virtual BlobTierUsage blob_memory_tier() const = 0;
};

class Prefetcher : public std::enable_shared_from_this<Prefetcher> {
  struct Private {};

 public:
  // `pool` runs the walks and fetches and outlives the prefetcher (the process's background
  // runtime). `byte_budget`: the bytes one scheduled walk may fetch.
  [[nodiscard]] static std::shared_ptr<Prefetcher> create(std::shared_ptr<PrefetchSource> data, const PrefetchConfig& config,
                                                          std::uint64_t byte_budget, orvix::platform::TaskPool& pool);
  Prefetcher(Private, std::shared_ptr<PrefetchSource> data, const PrefetchConfig& config, std::uint64_t byte_budget,
             orvix::platform::TaskPool& pool);
  ~Prefetcher();
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // Starts a walk of `tree` unless the tree was scheduled or walked before. Returns at once.
  void schedule(std::string_view org, std::string_view repo, const vcs_proto::TreeOid& tree);

  // Takes up no more work: queued listings are dropped, queued fetches end with their "semaphore
  // closed" event; then waits for the running ones.
  void close();
  // Blocks until every walk has ended.
  void wait_idle();

  // Usage over capacity of the blob cache's memory tier; 1.0 when the capacity is 0.
  [[nodiscard]] double cache_fill() const;
  [[nodiscard]] std::uint64_t byte_budget() const { return byte_budget_; }
  [[nodiscard]] double cache_fill_threshold() const { return cache_fill_threshold_; }

 private:
  struct WalkBudget {
    double fill_at_start = 0;
    std::atomic<std::uint64_t> fetched_bytes{0};
  };
  struct RepoName {
    std::string org;
    std::string repo;
  };
  struct ListJob {
    std::shared_ptr<WalkBudget> walk;
    std::shared_ptr<const RepoName> repo;
    vcs_proto::TreeOid tree;
    std::uint64_t depth = 0;
  };
  struct FetchJob {
    std::shared_ptr<WalkBudget> walk;
    std::shared_ptr<const RepoName> repo;
    std::string name;
    vcs_proto::BlobOid blob;
    bool conflict = false;
  };
  using Job = std::variant<ListJob, FetchJob>;

  // A FIFO queue served by at most `limit` runner tasks.
  struct Lane {
    explicit Lane(std::uint64_t limit) : limit(limit) {}
    const std::uint64_t limit;
    orvix::platform::PlainMutex mutex;
    std::deque<Job> queue ORVIX_GUARDED_BY(mutex);
    std::uint64_t running ORVIX_GUARDED_BY(mutex) = 0;
    bool closed ORVIX_GUARDED_BY(mutex) = false;
  };

  struct OidHash {
    using feeds_bytes = void;
    void operator()(orvix::platform::HashFeed& feed, const vcs_proto::OidBytes& oid) const noexcept;
  };

  void push(Lane& lane, Job job) ORVIX_EXCLUDES(lane.mutex);
  void run_lane(Lane& lane) ORVIX_EXCLUDES(lane.mutex);
  // The service calls of a job: no lane's lock and not the idle lock.
  void execute(const Job& job) ORVIX_EXCLUDES(listings_.mutex, fetches_.mutex, idle_mutex_);
  void walk(const ListJob& job) ORVIX_EXCLUDES(listings_.mutex, fetches_.mutex, idle_mutex_);
  void fetch_blob(const FetchJob& job) ORVIX_EXCLUDES(listings_.mutex, fetches_.mutex, idle_mutex_);
  // A job that will not run: its closed-semaphore event for fetches, then done.
  void drop(const Job& job);
  void job_done() ORVIX_EXCLUDES(idle_mutex_);

  const std::optional<std::uint64_t> max_depth_;
  const std::shared_ptr<PrefetchSource> data_;
  const std::uint64_t byte_budget_;
  const double cache_fill_threshold_;
  orvix::platform::ShardedMap<vcs_proto::OidBytes, std::monostate, OidHash> seen_trees_;
  orvix::platform::ShardedMap<vcs_proto::OidBytes, std::monostate, OidHash> seen_blobs_;
  orvix::platform::TaskPool& pool_;
  Lane listings_;
  Lane fetches_;

  orvix::platform::PlainMutex idle_mutex_;
  std::condition_variable idle_cv_;
  std::uint64_t unfinished_jobs_ ORVIX_GUARDED_BY(idle_mutex_) = 0;
};

}  // namespace orvixfs_core::prefetch
