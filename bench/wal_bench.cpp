// Throughput of write-ahead-log writes: 4 KiB and 1 MiB writes from one and from eight threads,
// each thread into a file of its own, overwriting a bounded window so the heap stops growing.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "orvixfs-core/heap/mmap_heap.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/heap/scratch_dir.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"

namespace {

using orvixfs_core::heap::MmapHeap;
using orvixfs_core::heap::ScratchDir;
using namespace orvixfs_core::orvix_ll;

constexpr int kMaxThreads = 8;

struct Fixture {
  std::shared_ptr<OrvixLL> ll;
  std::shared_ptr<FileWal> wal;
  std::vector<FileWalKey> keys;  // one file per thread
};

Fixture& fixture() {
  static Fixture* made = [] {
    auto* f = new Fixture();
    f->ll = *OrvixLL::new_core(CoreOptions{});
    auto heap = MmapHeap::create(*ScratchDir::create_in_temp("orvixfs-wal-bench"), orvixfs_core::heap::kWalChunkSize);
    f->wal = FileWal::create(std::move(*heap), WalConfig{});
    (void)f->ll->staging_ops().set_file_wal(f->wal);
    for (int t = 0; t < kMaxThreads; ++t) {
      const std::string name = "file" + std::to_string(t);
      const std::uint64_t addr = f->ll->inode_ops().child_addr(ROOT_ADDR, name);
      InodeAttr attr;
      attr.addr = addr;
      attr.parent = ROOT_ADDR;
      attr.kind = InodeKind::File;
      attr.mode = MODE_REGULAR;
      (void)f->ll->inode_ops().insert_inode(InodeRecord::make(name, attr, backing::Tracked{BlobObject{vcs_proto::BlobOid()}},
                                                              std::nullopt, false, vcs_proto::RepoId(0)));
      auto key = *f->ll->read_ops().file_wal_key(addr);
      (void)f->ll->staging_ops().stage_truncate(*f->wal, key, 0);  // an entry without reading stored content
      f->keys.push_back(key);
    }
    return f;
  }();
  return *made;
}

// Writes of state.range(0) bytes, cycling over a window of 16 writes.
void BM_WalWrite(benchmark::State& state) {
  Fixture& f = fixture();
  const auto size = static_cast<std::size_t>(state.range(0));
  const FileWalKey key = f.keys.at(static_cast<std::size_t>(state.thread_index()));
  const std::vector<std::uint8_t> data(size, 0x5a);
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto written = f.ll->staging_ops().stage_write(*f.wal, key, (i++ % 16) * size, data);
    if (!written) {
      state.SkipWithError(written.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(*written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WalWrite)->Arg(4 << 10)->Arg(1 << 20)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
