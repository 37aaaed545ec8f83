/*
 * Walks repository trees in the background and pulls their blobs into the blob cache. schedule
 * queues a root listing; walk turns a listing into further listing and fetch jobs, and push hands
 * them to runners on the pool. Jobs of one walk share a WalkBudget, which fetch_blob raises and
 * walk reads to decide when to stop. A job counted by push must be uncounted exactly once, through
 * run_lane or drop, because wait_idle and close rely on that count.
 */
#include "orvixfs-core/prefetch/prefetch.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/tracing.h"

namespace orvixfs_core::prefetch {

namespace {

constexpr std::string_view kTarget = "orvixfs_core::prefetch";

bool is_zero(const vcs_proto::OidBytes& oid) {
  return std::all_of(oid.begin(), oid.end(), [](std::uint8_t b) { return b == 0; });
}

double clamp_threshold(double value) {
  if (value < 0) return 0;
  if (value > 1) return 1;
  return value;
}

}  // namespace

void Prefetcher::OidHash::operator()(orvix::platform::HashFeed& feed, const vcs_proto::OidBytes& oid) const noexcept {
  feed.bytes(oid.data(), oid.size());
}

std::shared_ptr<Prefetcher> Prefetcher::create(std::shared_ptr<PrefetchSource> data, const PrefetchConfig& config,
                                               std::uint64_t byte_budget, orvix::platform::TaskPool& pool) {
  return std::make_shared<Prefetcher>(Private{}, std::move(data), config, byte_budget, pool);
}

Prefetcher::Prefetcher(Private, std::shared_ptr<PrefetchSource> data, const PrefetchConfig& config, std::uint64_t byte_budget,
                       orvix::platform::TaskPool& pool)
    : max_depth_(config.max_depth),
      data_(std::move(data)),
      byte_budget_(byte_budget),
      cache_fill_threshold_(clamp_threshold(config.cache_fill_threshold)),
      pool_(pool),
      listings_(PREFETCH_MAX_CONCURRENT_LISTINGS),
      // No permit at all would leave every fetch waiting forever.
      fetches_(std::max<std::uint64_t>(1, config.max_concurrent_fetches)) {}

Prefetcher::~Prefetcher() = default;

double Prefetcher::cache_fill() const {
  const BlobTierUsage tier = data_->blob_memory_tier();
  // A tier without capacity counts as full. The threshold is clamped to at most 1, so a walk that
  // starts at 1.0 is not below it and the fill does not stop its descent.
  if (tier.capacity == 0) return 1.0;
  return static_cast<double>(tier.usage) / static_cast<double>(tier.capacity);
}

void Prefetcher::schedule(std::string_view org, std::string_view repo, const vcs_proto::TreeOid& tree) {
  // Read first: a warm listing meets a tree seen long ago, and the set only grows.
  if (seen_trees_.contains(tree.value()) || !seen_trees_.insert_if_absent(tree.value(), std::monostate{})) return;
  auto walk = std::make_shared<WalkBudget>();
  // The starting fill is kept for the whole walk: with a threshold of 0.8, a walk that starts at
  // 0.5 stops descending at 0.85, while one that starts at 0.9 goes on.
  walk->fill_at_start = cache_fill();
  auto name = std::make_shared<const RepoName>(RepoName{std::string(org), std::string(repo)});
  push(listings_, ListJob{std::move(walk), std::move(name), tree, 0});
}

void Prefetcher::push(Lane& lane, Job job) {
  {
    // Counted before a runner can see the job; otherwise a fast runner could finish it first and
    // take the unsigned count below zero.
    orvix::platform::PlainLock lock(idle_mutex_);
    ++unfinished_jobs_;
  }
  bool start_runner = false;
  std::optional<Job> refused;
  {
    orvix::platform::PlainLock lock(lane.mutex);
    if (lane.closed) {
      refused.emplace(std::move(job));
    } else {
      lane.queue.push_back(std::move(job));
      // Queue and runner count change under one lock. A runner leaves only after finding the queue
      // empty under that lock, so a job queued here either meets a live runner or starts one.
      if (lane.running < lane.limit) {
        ++lane.running;
        start_runner = true;
      }
    }
  }
  if (refused) {
    drop(*refused);
    return;
  }
  if (start_runner) {
    // Detached: the runner holds the prefetcher until its lane is empty.
    (void)pool_.spawn([self = shared_from_this(), &lane] { self->run_lane(lane); });
  }
}

void Prefetcher::run_lane(Lane& lane) {
  while (true) {
    std::optional<Job> job;
    {
      orvix::platform::PlainLock lock(lane.mutex);
      if (lane.queue.empty()) {
        --lane.running;
        return;
      }
      job.emplace(std::move(lane.queue.front()));
      lane.queue.pop_front();
    }
    // An exception must not leave the loop, or job_done would be skipped, the runner count would
    // stay raised and wait_idle would block forever.
    try {
      execute(*job);
    } catch (const std::exception& e) {
      ORVIX_DEBUG(kTarget, "prefetch task panicked", {"error", std::string(e.what())});
    } catch (...) {
      ORVIX_DEBUG(kTarget, "prefetch task panicked", {"error", std::string("unknown exception")});
    }
    job.reset();
    job_done();
  }
}

void Prefetcher::execute(const Job& job) {
  if (const auto* list = std::get_if<ListJob>(&job)) {
    walk(*list);
  } else {
    fetch_blob(std::get<FetchJob>(job));
  }
}

void Prefetcher::walk(const ListJob& job) {
  WalkBudget& budget = *job.walk;
  const auto over_budget = [&] { return budget.fetched_bytes.load(std::memory_order_relaxed) >= byte_budget_; };
  if (over_budget()) return;

  auto entries = data_->list_tree(job.repo->org, job.repo->repo, job.tree);
  if (!entries) {
    ORVIX_DEBUG(kTarget, "prefetch: list_tree failed (skipping subtree)", {"error", entries.error().debug_form()});
    return;
  }

  for (const PrefetchEntry& entry : *entries) {
    if (over_budget()) break;
    switch (entry.kind) {
      case PrefetchEntry::Kind::Tree: {
        // Depth and fill are checked before the tree is marked as seen, so a subtree skipped here
        // can still be taken up by a later walk. With max_depth 1, the root at depth 0 queues its
        // subtrees at depth 1, and theirs are left out.
        if (max_depth_ && job.depth >= *max_depth_) break;
        if (budget.fill_at_start < cache_fill_threshold_ && cache_fill() >= cache_fill_threshold_) break;
        if (!seen_trees_.insert_if_absent(entry.oid, std::monostate{})) break;
        push(listings_, ListJob{job.walk, job.repo, vcs_proto::TreeOid(entry.oid), job.depth + 1});
        break;
      }
      case PrefetchEntry::Kind::Blob: {
        if (entry.size == 0) break;
        if (!seen_blobs_.insert_if_absent(entry.oid, std::monostate{})) break;
        push(fetches_, FetchJob{job.walk, job.repo, entry.name, vcs_proto::BlobOid(entry.oid), false});
        break;
      }
      case PrefetchEntry::Kind::Conflicted: {
        // Tells whether to go on with the entry: zero ids and blobs already seen are passed over,
        // and only a spent budget stops it.
        const auto side = [&](const vcs_proto::OidBytes& oid) {
          if (is_zero(oid)) return true;
          if (over_budget()) return false;  // leave the entry
          if (seen_blobs_.insert_if_absent(oid, std::monostate{})) {
            push(fetches_, FetchJob{job.walk, job.repo, entry.name, vcs_proto::BlobOid(oid), true});
          }
          return true;
        };
        bool go_on = true;
        for (const auto& oid : entry.adds) {
          if (!(go_on = side(oid))) break;
        }
        for (size_t i = 0; go_on && i < entry.removes.size(); ++i) go_on = side(entry.removes[i]);
        break;
      }
    }
  }
}

void Prefetcher::fetch_blob(const FetchJob& job) {
  auto fetched = data_->prefetch_blob(job.repo->org, job.repo->repo, job.blob);
  if (!fetched) {
    ORVIX_DEBUG(kTarget, job.conflict ? "prefetch conflict blob failed (skipping)" : "prefetch blob failed (skipping)",
                {"name", job.name}, {"error", fetched.error().debug_form()});
    return;
  }
  // Only a result flagged as fetched uses up budget. Queued fetches do not check it, so with a
  // budget of 100 bytes, three queued fetches of 60 bring the total to 180.
  if (fetched->fetched) job.walk->fetched_bytes.fetch_add(fetched->size, std::memory_order_relaxed);
}

void Prefetcher::drop(const Job& job) {
  if (const auto* fetch = std::get_if<FetchJob>(&job)) {
    ORVIX_DEBUG(kTarget, fetch->conflict ? "prefetch: semaphore closed (skipping conflict blob)"
                                         : "prefetch: semaphore closed (skipping blob)");
  }
  job_done();
}

void Prefetcher::job_done() {
  orvix::platform::PlainLock lock(idle_mutex_);
  if (--unfinished_jobs_ == 0) idle_cv_.notify_all();
}

void Prefetcher::close() {
  for (Lane* lane : {&listings_, &fetches_}) {
    std::deque<Job> dropped;
    {
      orvix::platform::PlainLock lock(lane->mutex);
      lane->closed = true;
      // Swapped out so that drop, which takes the idle mutex, runs without the lane's mutex.
      dropped.swap(lane->queue);
    }
    for (const Job& job : dropped) drop(job);
  }
  // A walk still running may push more jobs; push finds the lane closed and drops them, so the
  // count still reaches zero. Called from inside a job this would block forever, as that job is
  // itself counted.
  wait_idle();
}

void Prefetcher::wait_idle() {
  orvix::platform::PlainLock lock(idle_mutex_);
  idle_cv_.wait(lock.native(), [&]() ORVIX_REQUIRES(idle_mutex_) { return unfinished_jobs_ == 0; });
}

}  // namespace orvixfs_core::prefetch
