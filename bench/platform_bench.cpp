// Hand-off cost of the task pool and read throughput of ShardedMap under contention.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sync/sharded_map.h"
#include "platform/tasks/task_pool.h"

namespace {

using orvix::platform::JoinHandle;
using orvix::platform::ShardedMap;
using orvix::platform::TaskPool;
using orvix::platform::TaskPoolOptions;

TaskPool& bench_pool() {
  static TaskPool pool(TaskPoolOptions{.name = "orvix-bench", .min_threads = 4, .max_threads = 64});
  return pool;
}

// One task at a time: spawn, then join.
void BM_SpawnJoinOneInFlight(benchmark::State& state) {
  auto& pool = bench_pool();
  uint64_t sum = 0;
  for (auto _ : state) {
    auto h = pool.spawn([] { return uint64_t{1}; });
    sum += *h.join();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnJoinOneInFlight)->UseRealTime();

// 64 tasks spawned, then all joined; time per task.
void BM_SpawnJoin64InFlight(benchmark::State& state) {
  auto& pool = bench_pool();
  std::vector<JoinHandle<uint64_t>> handles;
  handles.reserve(64);
  uint64_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) handles.push_back(pool.spawn([i] { return static_cast<uint64_t>(i); }));
    for (auto& h : handles) sum += *h.join();
    handles.clear();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_SpawnJoin64InFlight)->UseRealTime();

constexpr uint64_t kKeys = 1 << 16;

ShardedMap<uint64_t, uint64_t>& bench_map() {
  static auto* map = [] {
    auto* m = new ShardedMap<uint64_t, uint64_t>();
    for (uint64_t k = 0; k < kKeys; ++k) m->insert(k, k * 3);
    return m;
  }();
  return *map;
}

// Every thread reads random keys (shared lock per read); threads share the map.
void BM_ShardedMapGetContended(benchmark::State& state) {
  auto& map = bench_map();
  uint64_t x = 0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(state.thread_index() + 1);
  uint64_t sum = 0;
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    sum += map.with(x & (kKeys - 1), [](const uint64_t* v) { return v ? *v : 0; });
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShardedMapGetContended)->ThreadRange(1, 8)->UseRealTime();

// Same key from every thread: all readers on one shard lock.
void BM_ShardedMapGetOneHotKey(benchmark::State& state) {
  auto& map = bench_map();
  uint64_t sum = 0;
  for (auto _ : state) sum += map.with(42, [](const uint64_t* v) { return v ? *v : 0; });
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShardedMapGetOneHotKey)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
