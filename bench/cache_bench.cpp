// Content caches: memory-tier hits from 1, 4 and 16 threads, disk-tier hits, and the number of
// service fetches that 64 concurrent misses of one tree and of one blob cause.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "orvixfs-core/orvix_data/cache/hybrid_cache.h"
#include "orvixfs-core/orvix_data/cache/read_through.h"
#include "orvixfs-core/orvix_ll/sync/realtime_watcher.h"

namespace cache = orvixfs_core::orvix_data::cache;

namespace {

constexpr std::uint32_t kKeys = 16384;

vcs_proto::BlobOid key(std::uint32_t n) {
  vcs_proto::OidBytes b{};
  // Object IDs are uniformly spread; a multiplicative hash stands in for SHA-1.
  std::uint64_t h = (n + 1) * 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(h >> (8 * i));
  b[8] = static_cast<std::uint8_t>(n);
  return vcs_proto::BlobOid(b);
}

std::shared_ptr<cache::BlobCache> filled_memory_cache() {
  static std::shared_ptr<cache::BlobCache> c = [] {
    auto built = cache::build_blob_cache(cache::CacheBuildInputs{1ull << 30, std::nullopt, 0, 4096, std::nullopt});
    for (std::uint32_t i = 0; i < kKeys; ++i) (*built)->insert(key(i), std::make_shared<const cache::Bytes>(4096, 1));
    return *built;
  }();
  return c;
}

// Each thread reads 1024 keys of its own, so the figures show the cache's cost rather than the
// cores handing one value's reference count back and forth.
void BM_MemoryHit(benchmark::State& state) {
  auto c = filled_memory_cache();
  std::minstd_rand rng(static_cast<unsigned>(state.thread_index() + 1));
  std::vector<vcs_proto::BlobOid> keys;
  const auto base = static_cast<std::uint32_t>(state.thread_index()) * 1024;
  for (int i = 0; i < 4096; ++i) keys.push_back(key(base + rng() % 1024));
  std::size_t i = 0;
  for (auto _ : state) {
    auto got = c->get(keys[i++ & 4095]);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryHit)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// Every thread over all 16384 keys: each hit also moves the value's reference count between cores.
void BM_MemoryHitSharedKeys(benchmark::State& state) {
  auto c = filled_memory_cache();
  std::minstd_rand rng(static_cast<unsigned>(state.thread_index() + 1));
  std::vector<vcs_proto::BlobOid> keys;
  for (int i = 0; i < 4096; ++i) keys.push_back(key(rng() % kKeys));
  std::size_t i = 0;
  for (auto _ : state) {
    auto got = c->get(keys[i++ & 4095]);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryHitSharedKeys)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_DiskHit(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvix-cache-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    // Memory capacity 0: every get goes to the disk tier (its promotion is evicted at once).
    auto built = cache::build_blob_cache(cache::CacheBuildInputs{0, dir, 1ull << 30, 16 << 20, std::nullopt});
    auto c = *built;
    auto value = std::make_shared<const cache::Bytes>(static_cast<std::size_t>(state.range(0)), 1);
    for (std::uint32_t i = 0; i < 2048; ++i) {
      c->insert(key(i), value);
      if (i % 256 == 255) c->engine().flush();  // the write queue drops what it cannot hold
    }
    c->engine().flush();
    std::minstd_rand rng(7);
    for (auto _ : state) {
      auto got = c->get(key(rng() % 2048));
      if (!got || !*got) state.SkipWithError("disk miss");
      benchmark::DoNotOptimize(got);
    }
    state.SetItemsProcessed(state.iterations());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DiskHit)->Arg(4096)->Arg(64 << 10);

// 64 threads miss one key at once; the fetch takes 2 ms. Reports fetches per round.
void BM_ConcurrentMisses(benchmark::State& state) {
  const bool trees = state.range(0) == 0;
  std::uint64_t total_fetches = 0;
  std::uint32_t round = 0;
  const cache::Bytes content(64 << 10, 3);
  const auto blob_id = vcs_proto::git_blob_oid(content);
  for (auto _ : state) {
    auto tc = *cache::build_tree_cache(cache::CacheBuildInputs{1 << 20, std::nullopt, 0, 4096, std::nullopt});
    auto bc = *cache::build_blob_cache(cache::CacheBuildInputs{1 << 20, std::nullopt, 0, 4096, std::nullopt});
    cache::TreeReadThrough tree_rt(tc);
    cache::BlobReadThrough blob_rt(bc);
    std::atomic<int> fetches{0};
    const vcs_proto::TreeOid tree_id(key(++round).value());
    std::vector<std::thread> threads;
    for (int t = 0; t < 64; ++t) {
      threads.emplace_back([&] {
        if (trees) {
          (void)tree_rt.get_or_fetch(tree_id, [&]() -> std::expected<cache::TreeEntries, orvixfs_core::orvix_data::DataError> {
            fetches.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return cache::TreeEntries(10);
          });
        } else {
          (void)blob_rt.get_or_fetch(blob_id, content.size(), "bench",
                                     [&]() -> std::expected<cache::FetchedBlob, orvixfs_core::orvix_data::DataError> {
                                       fetches.fetch_add(1);
                                       std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                       return cache::FetchedBlob{content};
                                     });
        }
      });
    }
    for (auto& t : threads) t.join();
    total_fetches += static_cast<std::uint64_t>(fetches.load());
  }
  state.counters["fetches_per_64_misses"] =
      benchmark::Counter(static_cast<double>(total_fetches) / static_cast<double>(state.iterations()));
  state.SetLabel(trees ? "tree" : "blob");
}
BENCHMARK(BM_ConcurrentMisses)->Arg(0)->Arg(1)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
