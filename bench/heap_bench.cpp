// The chunk heap's allocator: allocation and free over a fragmented free space, in-place growth
// (appends), and HeapBuf round trips through a mapped chunk from one and from eight threads.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "orvixfs-core/heap/mmap_heap.h"
#include "orvixfs-core/heap/region_allocator.h"
#include "orvixfs-core/heap/scratch_dir.h"

namespace {

using orvixfs_core::heap::HeapBuf;
using orvixfs_core::heap::MmapHeap;
using orvixfs_core::heap::RegionAllocator;
using orvixfs_core::heap::ScratchDir;

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// Random sizes (16 B to 64 KiB) over `live` blocks kept alive at once: free one, allocate one.
void BM_AllocatorChurn(benchmark::State& state) {
  const auto live = static_cast<std::size_t>(state.range(0));
  RegionAllocator a;
  for (std::uint64_t r = 0; r < 16; ++r) {
    (void)a.claim((r + 1) * 8 * GiB, 4 * GiB);  // discontiguous regions above 4 GiB
  }
  std::mt19937_64 rng(7);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
  for (std::size_t i = 0; i < live; ++i) {
    const std::uint64_t size = 16 + rng() % 65536;
    blocks.emplace_back(*a.allocate(size), size);
  }
  for (auto _ : state) {
    auto& victim = blocks[rng() % blocks.size()];
    a.free(victim.first, victim.second);
    victim.second = 16 + rng() % 65536;
    victim.first = *a.allocate(victim.second);
  }
  state.counters["free_extents"] = static_cast<double>(a.free_extent_count());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocatorChurn)->Arg(1000)->Arg(100000);

// A buffer grown 4 KiB at a time to 1 MiB: mostly in place.
void BM_AllocatorAppendGrowth(benchmark::State& state) {
  RegionAllocator a;
  (void)a.claim(8 * GiB, 4 * GiB);
  for (auto _ : state) {
    std::uint64_t size = 4096;
    std::uint64_t addr = *a.allocate(size);
    while (size < 1024 * 1024) {
      const auto r = *a.resize(addr, size, size + 4096);
      if (r.moved) {
        a.free(addr, size);
      }
      addr = r.addr;
      size += 4096;
    }
    a.free(addr, size);
  }
  state.SetItemsProcessed(state.iterations() * 255);
}
BENCHMARK(BM_AllocatorAppendGrowth);

std::shared_ptr<MmapHeap> bench_heap() {
  static std::shared_ptr<MmapHeap> heap =
      MmapHeap::create(ScratchDir::create_in_temp("orvixfs-heap-bench").value(), 256 * 1024 * 1024).value();
  return heap;
}

// from_slice + drop of 4 KiB buffers in a mapped chunk (copy, disk reservation, allocator mutex).
void BM_HeapBufFromSlice4K(benchmark::State& state) {
  auto heap = bench_heap();
  const std::vector<std::uint8_t> data(4096, 0x5a);
  for (auto _ : state) {
    auto buf = HeapBuf::from_slice(*heap, data);
    benchmark::DoNotOptimize(buf->len());
  }
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_HeapBufFromSlice4K)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
