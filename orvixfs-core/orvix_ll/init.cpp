// Construction of a file system from its runtime options, and the start-up realisation of its
// layout.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "orvix-dev/client/sdk_client.h"
#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/ignore/global_ignore.h"
#include "orvixfs-core/layout/layout.h"
#include "orvixfs-core/orvix_ll/staging/sweeper.h"
#include "orvixfs-core/heap/mmap_heap.h"
#include "orvixfs-core/orvix_data/cache/bundle.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/overlay.h"
#include "orvixfs-core/orvix_ll/startup_pool.h"
#include "orvixfs-core/prefetch/prefetch.h"
#include "orvixfs-core/prefetch/prefetch_data_source.h"
#include "orvixfs-core/orvix_ll/staging/wal_dir.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "platform/tasks/join_set.h"
#include "platform/tasks/task_pool.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_ll {

namespace {

constexpr const char* kInitTarget = "orvixfs_core::orvix_ll::init";
constexpr const char* kDataTarget = "orvixfs_core::orvix_data";
using orvix::platform::tracing::Level;

// Auto and Enabled both carry a path; any other setting gives none. The ephemeral heap and the
// write-ahead log are both opened with this result, so they have to cope with an empty one.
std::optional<std::filesystem::path> disk_cache_path(const DiskCacheConfig& disk) {
  if (const auto* pool = std::get_if<DiskCacheConfig::Auto>(&disk.value)) {
    return pool->path;
  }
  if (const auto* enabled = std::get_if<DiskCacheConfig::Enabled>(&disk.value)) {
    return enabled->path;
  }
  return std::nullopt;
}

// The layout's repositories resolved on the service, concurrently; then the layout tree.
std::expected<layout::LayoutTree, orvix_data::DataError> resolve_layout(orvix_data::OrvixData& data,
                                                                        const layout::Layout& document, const std::string& org) {
  // Compiling needs only the document, so a layout that does not compile is reported before any
  // repository request is started.
  auto compiled = document.compile();
  if (!compiled) {
    return std::unexpected(orvix_data::DataError(orvix_data::DataError::Layout{std::move(compiled.error())}));
  }
  // One request per selector, at the same index as in compiled->selectors; the loop below relies
  // on that when it compares mount.selector with i.
  struct Request {
    std::string name;
    std::optional<orvix_dev::client::vcs::Rev> hint;
  };
  std::vector<Request> requests;
  for (std::size_t i = 0; i < compiled->selectors.size(); ++i) {
    Request request{compiled->selectors[i], std::nullopt};
    // Only the first mount of a selector decides the hint: the break below ends the search even
    // when that mount offered none. With mounts for selectors 0, 1 and 0 again, selector 0 takes
    // its hint from the first mount and the third is not consulted.
    for (const auto& mount : compiled->mounts) {
      if (mount.selector != i) {
        continue;
      }
      // An At plan offers its revision and a Branched plan the parent of its branch. A branch
      // without a parent, like any other plan, leaves the hint empty.
      if (const auto* at = std::get_if<layout::MountPlan::At>(&mount.plan.value)) {
        request.hint = to_rev(at->revision);
      } else if (const auto* branched = std::get_if<layout::MountPlan::Branched>(&mount.plan.value);
                 branched && branched->branch.parent) {
        request.hint = to_rev(*branched->branch.parent);
      }
      break;
    }
    requests.push_back(std::move(request));
  }
  using Resolved = std::pair<std::size_t, std::expected<orvix_data::LayoutRepository, orvix_data::DataError>>;
  // Tasks finish in any order, so each result goes into the slot of its request's index. If
  // request 2 finishes before request 0, slot 2 is filled first and the pairing with the names
  // still holds.
  std::vector<std::optional<orvix_data::LayoutRepository>> results(requests.size());
  {
    orvix::platform::JoinSet<Resolved> set(startup_pool());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // The tasks refer to data, org and requests, so these must stay alive and requests must not
      // be resized while a task runs. The index is copied because the loop goes on changing i.
      set.spawn([&data, &org, &requests, i] {
        return Resolved{i, data.resolve_layout_repository(org, requests[i].name, requests[i].hint)};
      });
    }
    // An empty outer value means that no task is left and ends the loop. An empty inner one means
    // that the task itself failed and delivered no Resolved, which is reported apart from an error
    // that the resolution returned.
    while (auto next = set.join_next()) {
      if (!*next) {
        set.cancel_all();
        return std::unexpected(orvix_data::DataError::internal("repository resolution task failed"));
      }
      auto& [index, resolved] = **next;
      if (!resolved) {
        set.cancel_all();  // the others are abandoned
        return std::unexpected(std::move(resolved.error()));
      }
      results[index] = std::move(*resolved);
    }
  }
  std::unordered_map<std::string, layout::RepoResolution> resolutions;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // The loop above returns on any failure, so each slot is filled here and the dereference is
    // valid. Should two requests carry the same name, emplace keeps the entry of the first.
    auto& repo = *results[i];
    resolutions.emplace(requests[i].name,
                        layout::RepoResolution{std::move(repo.repo_id), std::move(repo.org), std::move(repo.reply_name)});
  }
  auto tree = layout::Layout::build_tree(std::move(*compiled), org, resolutions);
  if (!tree) {
    return std::unexpected(orvix_data::DataError(orvix_data::DataError::Layout{std::move(tree.error())}));
  }
  // The read-only marks of the mounted repositories.
  std::vector<orvix_data::ReadOnlyMount> marks;
  // Each mount record adds an entry, so a repository mounted twice appears twice, and a mode other
  // than Ro is passed on as false rather than left out.
  for (const auto& record : tree->mounts) {
    marks.push_back(orvix_data::ReadOnlyMount{record.repo_id, record.mode == layout::MountMode::Ro});
  }
  // Applied only after the tree was built, so a layout that fails earlier does not reach the flags
  // in data.
  data.apply_read_only_flags(marks);
  return std::move(*tree);
}

// The data layer of a file system with its caches and global ignore rules.
struct DataLayer {
  std::shared_ptr<orvix_data::cache::CacheBundle> caches;
  // One gauge store for both caches, kept with the file system.
  std::shared_ptr<orvix_data::cache::CacheMetricsStore> cache_metrics;
  std::shared_ptr<orvix_data::OrvixData> data;
};

std::expected<DataLayer, LlError> build_data_layer(const RuntimeOptions& options,
                                                   std::shared_ptr<const orvix_dev::client::SdkClient> client) {
  auto data_span = ORVIX_SPAN(Level::Debug, kDataTarget, "OrvixData::new");
  auto data_entered = data_span.enter();
  auto metrics = std::make_shared<orvix_data::cache::CacheMetricsStore>();
  auto bundle = orvix_data::cache::CacheBundle::create(orvix_data::cache::cache_settings_from(options.cache),
                                                       orvix_data::cache::InMemoryRegistry(metrics),
                                                       orvix_data::cache::InMemoryRegistry(metrics));
  if (!bundle) return std::unexpected(LlError(orvix_data::cache::build_failure(bundle.error())));
  DataLayer layer;
  layer.caches = std::shared_ptr<orvix_data::cache::CacheBundle>(std::move(*bundle));
  ignore::GlobalIgnoreMatcher global =
      options.ignore_rules ? ignore::compile_global_ignore_matcher(*options.ignore_rules) : nullptr;
  // A null matcher, as when no ignore rules are given, counts as 0 rules; 3 ignores and 2
  // reincludes are logged as 5. The count is taken here because the matcher is moved into
  // OrvixData below.
  const std::uint64_t rule_count = global != nullptr ? global->num_ignores() + global->num_reincludes() : 0;
  ORVIX_INFO(kDataTarget, "compiled global orvixignore matcher", {"rule_count", rule_count}, {"enabled", global != nullptr});
  layer.cache_metrics = std::move(metrics);
  layer.data = std::make_shared<orvix_data::OrvixData>(std::move(client), options.org, layer.caches->trees(),
                                                       layer.caches->blobs(), std::move(global));
  return layer;
}

// The prefetcher and the pool it runs on (which outlives it).
struct PrefetchParts {
  // Members are destroyed in reverse order of declaration, so the pool has to stand first for the
  // prefetcher pointer to be dropped before it.
  std::shared_ptr<orvix::platform::TaskPool> pool;
  std::shared_ptr<prefetch::Prefetcher> prefetcher;
};

PrefetchParts build_prefetcher(const RuntimeOptions& options, const DataLayer& layer) {
  PrefetchParts parts;
  parts.pool = std::make_shared<orvix::platform::TaskPool>(
      orvix::platform::TaskPoolOptions{.name = "orvix-prefetch", .min_threads = 0, .max_threads = 64});
  prefetch::PrefetchConfig prefetch_config;
  // The option and the pool's size both limit the work: a setting of 100 still has at most 64
  // threads behind it.
  prefetch_config.max_concurrent_fetches = options.prefetch_concurrency;
  // A ratio outside the range is moved to the nearer end: 1.5 becomes 1.0 and -0.2 becomes 0.0.
  prefetch_config.cache_fill_threshold = std::clamp(options.prefetch_ratio, 0.0, 1.0);
  const auto& caches = layer.caches;
  // The budget is the sum of the blob cache's disk and memory tiers: 8 GiB on disk and 1 GiB in
  // memory give 9 GiB.
  const std::uint64_t budget = caches->blob_disk_bytes() + caches->blobs()->engine().memory_capacity();
  parts.prefetcher = prefetch::Prefetcher::create(std::make_shared<prefetch::DataPrefetchSource>(layer.data, caches->blobs()),
                                                  prefetch_config, budget, *parts.pool);
  return parts;
}

// The write-ahead log, its heap in a scratch directory of its own (below the disk cache's
// directory when there is one).
std::expected<std::shared_ptr<FileWal>, LlError> open_file_wal(const RuntimeOptions& options,
                                                               const std::optional<std::filesystem::path>& disk) {
  WalConfig wal_config;
  wal_config.dir = options.wal.dir;
  // The two pacing delays are told apart only by number in the options; the first sets quiet_after
  // and the second max_dirty_age, so swapping these lines would still compile.
  wal_config.quiet_after = options.wal.pacing_delay_1;
  wal_config.max_dirty_age = options.wal.pacing_delay_2;
  wal_config.period = options.wal.sweep_interval;
  wal_config.chunk_size = options.wal.chunk_size;
  std::optional<DiskCacheDir> wal_disk;
  if (disk) {
    wal_disk = DiskCacheDir{*disk};
  }
  return FileWal::open(std::move(wal_config), wal_disk);
}

}  // namespace

// The threads that run a construction's concurrent steps (repository resolution, the top-level
// realisations); the constructing task waits for them.
orvix::platform::TaskPool& startup_pool() {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together. Constructions in the same process therefore share this pool and its limit of
  // 64 threads.
  static orvix::platform::TaskPool pool(orvix::platform::TaskPoolOptions{
      .name = "orvix-startup", .min_threads = 0, .max_threads = 64, .keep_alive = std::chrono::seconds(5)});
  return pool;
}

// Builds the file system step by step and returns the error of the first step that fails. The
// order carries dependencies: the core must exist before parts are put into it, the layout tree is
// installed before init_layout, and the log is set before the sweeper that works on it is started.
std::expected<std::shared_ptr<OrvixLL>, LlError> OrvixLL::new_with_runtime_options(RuntimeOptions options, TaskSpawner spawner,
                                                                                   std::shared_ptr<InodeObserver> observer,
                                                                                   LookupOps::RealizeStepHook realize_hook) {
  // The steps run in a lambda that is called at once, so that each early return inside it reaches
  // the one failure message at the end, still within this span.
  auto span = ORVIX_SPAN(Level::Debug, kInitTarget, "new_with_runtime_options");
  auto entered = span.enter();
  auto result = [&]() -> std::expected<std::shared_ptr<OrvixLL>, LlError> {
    // The layout, before anything exists.
    if (auto valid = options.validate_layout(); !valid) {
      return std::unexpected(LlError(std::move(valid.error())));
    }
    // The service client.
    auto sdk = orvix_dev::client::build_vcs_client(options.access_token, options.api_base_url, options.retry);
    if (!sdk) {
      return std::unexpected(LlError(std::move(sdk.error())));
    }
    auto layer = build_data_layer(options, std::make_shared<const orvix_dev::client::SdkClient>(std::move(*sdk)));
    if (!layer) {
      return std::unexpected(std::move(layer.error()));
    }
    const auto& data = layer->data;
    // The core with its root (1); the counter stands at 2.
    auto made = new_core(CoreOptions{.data = data,
                                     .overlay = std::make_shared<Overlay>(data),
                                     .uid = options.uid,
                                     .gid = options.gid,
                                     .ephemeral = nullptr,
                                     .prefetcher = nullptr});
    if (!made) {
      return std::unexpected(std::move(made.error()));
    }
    std::shared_ptr<OrvixLL> ll = std::move(*made);
    // The caches pointer is copied because build_prefetcher still reads it from layer;
    // cache_metrics has no later reader there and can be moved. The data reference above also
    // points into layer, so layer->data must not be moved out.
    ll->parts_.caches = layer->caches;
    ll->parts_.cache_metrics = std::move(layer->cache_metrics);
    // The layout's repositories and tree.
    auto tree = resolve_layout(*data, options.layout, options.org);
    if (!tree) {
      return std::unexpected(LlError(std::move(tree.error())));
    }
    ll->parts_.layout.install(std::make_shared<const layout::LayoutTree>(std::move(*tree)));
    if (options.prefetch_enabled) {
      auto prefetch = build_prefetcher(options, *layer);
      ll->parts_.prefetch_pool = std::move(prefetch.pool);
      ll->parts_.prefetcher = std::move(prefetch.prefetcher);
    }
    // The conflicts cache, from the cache settings alone.
    auto conflicts = orvix_data::cache::build_conflict_cache(
        orvix_data::conflict_cache_config(orvix_data::cache::cache_settings_from(options.cache)));
    if (!conflicts) return std::unexpected(LlError(orvix_data::cache::build_failure(conflicts.error())));
    ll->parts_.conflict_cache = ConflictCache(std::move(*conflicts));
    // The ephemeral heap, in a scratch directory of this file system's own.
    const auto disk = disk_cache_path(options.cache.disk);
    // The heap and the log are given the same disk path, worked out while options is still whole.
    auto heap = EphemeralHeap::create_for(disk);
    if (!heap) {
      return std::unexpected(LlError(heap.error().into_fault()));
    }
    ll->parts_.ephemeral = std::shared_ptr<EphemeralHeap>(std::move(*heap));
    auto wal = open_file_wal(options, disk);
    if (!wal) {
      return std::unexpected(std::move(wal.error()));
    }
    // The rest of the core.
    ll->parts_.options = std::move(options);
    // The options have just been moved into the core, so a step that reads the local options has
    // to stand above this point.
    ll->parts_.spawner = std::move(spawner);
    ll->parts_.observer = std::move(observer);
    // Set before init_layout runs, so that the hook is already in place when the layout is
    // realised at the end.
    ll->lookup_ops_.set_realize_step_hook(std::move(realize_hook));
    ll->parts_.started_at = std::chrono::steady_clock::now();
    // The log is in place before its sweeper runs.
    if (auto set = ll->staging_ops().set_file_wal(*wal); !set) {
      return std::unexpected(std::move(set.error()));
    }
    // The spawner parameter was moved from above, so the test reads the stored one. Without a
    // spawner neither the sweeper nor the realtime watches are started here, and construction goes
    // on to the layout.
    if (ll->parts_.spawner) {
      // Each sweep runs inside the file system's background span (its log callback's, when one
      // is registered), so that what the background publisher logs reaches it.
      std::weak_ptr<OrvixLL> weak = ll;
      // The wrapper holds the core weakly, since a strong pointer captured here would let a
      // long-running task keep the file system alive. The spawner is copied into the closure and
      // so does not depend on the core's lifetime.
      TaskSpawner in_span = [weak, spawn = ll->parts_.spawner](std::function<void(std::stop_token)> task) {
        return spawn([weak, task = std::move(task)](std::stop_token stop) {
          // The strong reference lasts only while the span is fetched, so the wrapper does not
          // hold the core during the task. When the core is gone or has no span to offer, the task
          // still runs, just outside any span.
          orvix::platform::tracing::Span span;
          if (auto core = weak.lock()) {
            span = core->staging_ops().background_span();
          }
          if (span.is_none()) {
            task(stop);
            return;
          }
          auto entered = span.enter();
          task(stop);
        });
      };
      LeakyBucket::start(*wal, std::move(in_span), StagingOps::sweep_flusher(ll));
      // Repositories opened from here on run their watch tasks.
      ll->realtime_ops().enable_realtime();
    }
    // The layout's scaffolding and mount endpoints.
    if (auto realized = ll->lookup_ops().init_layout(); !realized) {
      return std::unexpected(std::move(realized.error()));
    }
    return ll;
  }();
  if (!result) {
    ORVIX_DEBUG(kInitTarget, "new_with_runtime_options failed", {"error", result.error().debug()});
  }
  return result;
}

}  // namespace orvixfs_core::orvix_ll
