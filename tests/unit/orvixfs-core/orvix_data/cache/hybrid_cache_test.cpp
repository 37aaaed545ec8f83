/*
 * Checks the memory and disk tiers behind the blob, tree and conflict caches, together with the
 * entry weights, the stored form of a tree and the memory gauges. Small helpers make predictable
 * keys and values, build a blob cache and look a key up in it. Many tests set the memory capacity
 * to 0, which pushes reads past memory to the disk tier. Inserts reach the disk through a write
 * queue, so tests that count disk reads first flush the engine or destroy the cache. A blob
 * directory has one holder at a time, so tests that reopen one close the earlier cache in an inner
 * scope.
 */
#include "orvixfs-core/orvix_data/cache/hybrid_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "orvixfs-core/orvix_data/cache/weighers.h"
#include "tests/unit/orvixfs-core/orvix_data/cache/cache_test_support.h"

namespace orvixfs_core::orvix_data::cache {
namespace {

using namespace testing;
using orvix::platform::tracing::Level;

// Spreads `n` over the first four bytes, lowest byte first, so different numbers give different
// keys: oid(258) starts with 02 01 00 00. The fixed last byte keeps oid(0) from being all zeros.
vcs_proto::BlobOid oid(std::uint32_t n) {
  vcs_proto::OidBytes b{};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
  b[19] = 0xaa;
  return vcs_proto::BlobOid(b);
}

BlobValue blob_of(std::size_t size, std::uint8_t fill = 1) { return std::make_shared<const Bytes>(size, fill); }

// Kind and item class keep their defaults and the size is 12 for every item; the round-trip test
// sets the first two itself where it needs them and expects the 12 back.
vcs_proto::TreeItem item(std::string name, vcs_proto::TreeItem::Object target) {
  vcs_proto::TreeItem it;
  it.name = std::move(name);
  it.oid = target;
  it.size = 12;
  return it;
}

// Without `dir` the cache has memory only. A failed build is reported with EXPECT, because gtest's
// ASSERT macros cannot be used in a function that returns a value, and the caller then gets
// nullptr.
std::shared_ptr<BlobCache> blobs(std::uint64_t memory, std::optional<std::filesystem::path> dir = std::nullopt,
                                 std::uint64_t disk = 64 * MiB) {
  auto built = build_blob_cache(CacheBuildInputs{memory, std::move(dir), disk, 64 * 1024, std::nullopt});
  EXPECT_TRUE(built) << (built ? "" : built.error().display());
  return built ? *built : nullptr;
}

// A plain miss returns false quietly, while a read error also fails the test. The lookup is a real
// `get`, so it counts as a use and changes what eviction takes next: the order of these calls is
// part of the eviction tests.
bool hit(BlobCache& cache, const vcs_proto::BlobOid& key) {
  auto got = cache.get(key);
  EXPECT_TRUE(got) << (got ? "" : got.error().display());
  return got && got->has_value();
}

TEST(WeigherTest, Trees) {
  vcs_proto::OidBytes z{};
  EXPECT_EQ(tree_weight({}), 0u);
  const TreeEntries three = {item("a", vcs_proto::BlobOid(z)), item("bb", vcs_proto::TreeOid(z)),
                             item("ccc", vcs_proto::BlobOid(z))};
  // Each entry costs a fixed 148 plus the length of its name, whatever type its oid has: 444 + (1
  // + 2 + 3) = 450.
  EXPECT_EQ(tree_weight(three), 3 * 148u + 6);
  EXPECT_EQ(conflicted_entry_weight(1, 2, 1), 189u);
  EXPECT_EQ(bytes_weight(Bytes{}), 0u);
  EXPECT_EQ(bytes_weight(Bytes(1 << 20)), 1'048'576u);
}

// 5000 lies between one and two units of 4096 and becomes 8192; one byte over 16 MiB costs a whole
// further unit. Zero still gives one unit, not an empty block.
TEST(HybridCacheTest, DiskBlockSizeRoundsUpTo4096) {
  struct Case {
    std::uint64_t in, out;
  } cases[] = {{0, 4096}, {512, 4096}, {4096, 4096}, {5000, 8192}, {16 * MiB, 16 * MiB}, {16 * MiB + 1, 16 * MiB + 4096}};
  for (auto c : cases) EXPECT_EQ(disk_block_size(c.in), c.out) << c.in;
}

TEST(HybridCacheTest, TreeEncodingRoundTripsAndRejectsDamage) {
  vcs_proto::OidBytes b{};
  b[3] = 9;
  // All three oids hold the same bytes, so only the encoded type can tell blob, tree and commit
  // apart after decoding. Index 2 below is the commit alternative.
  TreeEntries entries = {item("file", vcs_proto::BlobOid(b)), item("dir", vcs_proto::TreeOid(b)),
                         item("sub", vcs_proto::CommitOid(b))};
  entries[0].kind = vcs_proto::EntryKind::file(vcs_proto::FileMode::Executable);
  entries[1].item_class = vcs_proto::TreeItemClass::Tree;
  entries[1].kind = vcs_proto::EntryKind::tree();
  const std::string bytes = encode_tree(entries);
  auto back = decode_tree(bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0].name, "file");
  EXPECT_EQ((*back)[0].kind, entries[0].kind);
  EXPECT_EQ((*back)[1].oid, entries[1].oid);
  EXPECT_EQ((*back)[1].item_class, vcs_proto::TreeItemClass::Tree);
  EXPECT_EQ((*back)[2].oid.index(), 2u);
  EXPECT_EQ((*back)[2].size, 12u);
  // The decoder must use up its input exactly: one byte short, one byte over and no bytes at all
  // are each refused.
  EXPECT_FALSE(decode_tree(bytes.substr(0, bytes.size() - 1)));
  EXPECT_FALSE(decode_tree(bytes + "x"));
  EXPECT_FALSE(decode_tree(""));
}

// `n` keys that land in the memory shard of oid(0) in `cache`.
template <class Cache>
std::vector<vcs_proto::BlobOid> same_shard_keys(const Cache& cache, std::size_t n) {
  // Eviction works within one shard, so keys in different shards would not compete for room. The
  // engine chooses the shard from the 20 raw key bytes, which are passed here as a string view.
  const auto shard = [&](const vcs_proto::BlobOid& k) {
    return cache.engine().memory_shard(std::string_view(reinterpret_cast<const char*>(k.value().data()), 20));
  };
  std::vector<vcs_proto::BlobOid> same;
  // Counting starts at 0, so the first key returned is oid(0) itself.
  for (std::uint32_t i = 0; same.size() < n; ++i) {
    if (shard(oid(i)) == shard(oid(0))) same.push_back(oid(i));
  }
  return same;
}

TEST(HybridCacheTest, MemoryTierEvictsLeastRecentlyUsedAndKeepsHitEntries) {
  auto cache = blobs(8 * 300);  // 300 per shard: three entries of 100
  const auto same = same_shard_keys(*cache, 5);
  // 3 * 100 fills the shard to exactly 300, so nothing has been evicted yet.
  for (int i = 0; i < 3; ++i) cache->insert(same[i], blob_of(100));
  cache->insert(same[3], blob_of(100));  // over-fills the shard: the oldest leaves
  EXPECT_FALSE(hit(*cache, same[0]));
  EXPECT_TRUE(hit(*cache, same[1]));     // hit: kept when it reaches the tail
  cache->insert(same[4], blob_of(100));  // the unmarked same[2] is the one to leave
  EXPECT_FALSE(hit(*cache, same[2]));
  for (int i : {1, 3, 4}) EXPECT_TRUE(hit(*cache, same[i])) << i;
  // Five inserts less two evictions leave 3 * 100 bytes; the failed lookups added nothing.
  EXPECT_EQ(cache->engine().memory_usage(), 300u);
  // Shrinking evicts at once, without waiting for the next insert, and with no disk tier the
  // entries are gone for good.
  cache->resize_memory(0);
  EXPECT_EQ(cache->engine().memory_usage(), 0u);
  for (int i : {1, 3, 4}) EXPECT_FALSE(hit(*cache, same[i])) << i;
}

TEST(HybridCacheTest, HighPriorityPoolProtectsEntriesHitAgain) {
  // All keys in one shard.
  auto cache = blobs(8 * 300);  // 300 per shard
  const auto same = same_shard_keys(*cache, 4);
  cache->insert(same[0], blob_of(100));
  EXPECT_TRUE(hit(*cache, same[0]));  // promoted to the high-priority pool
  cache->insert(same[1], blob_of(100));
  // The shard is full again, with same[0] in the protected pool and same[1] the older of the two
  // unprotected entries, so the next insert must push out same[1].
  cache->insert(same[2], blob_of(100));
  // same[0] is the least recently used entry, but eviction takes the low-priority tail.
  cache->insert(same[3], blob_of(100));
  EXPECT_TRUE(hit(*cache, same[0]));
  EXPECT_FALSE(hit(*cache, same[1]));
  EXPECT_TRUE(hit(*cache, same[2]));
  EXPECT_TRUE(hit(*cache, same[3]));
}

TEST(HybridCacheTest, CapacityZeroKeepsNothingInMemoryButWritesToDisk) {
  // The recorder has to exist before the cache, since the message is logged during the build.
  orvix::platform::testing::RecordingScope rec;
  auto memory_only = blobs(0);
  EXPECT_EQ(rec.recorder->with_message("memory tier capacity below its shard count — entries are evicted at once").size(), 1u);
  memory_only->insert(oid(1), blob_of(10));
  EXPECT_FALSE(hit(*memory_only, oid(1)));

  TempDir dir;
  auto with_disk = blobs(0, dir.path() / "blobs");
  ASSERT_TRUE(with_disk->engine().has_disk_tier());
  with_disk->insert(oid(1), blob_of(10, 7));
  // Without the flush the entry could still be answered from the write queue, and the count of one
  // disk read below would depend on timing.
  with_disk->engine().flush();
  auto got = with_disk->get(oid(1));
  ASSERT_TRUE(got && *got);
  // The three stars go through the expected, the optional and the shared pointer to the bytes.
  EXPECT_EQ(***got, Bytes(10, 7));
  EXPECT_EQ(with_disk->engine().disk_reads(), 1u);
}

TEST(HybridCacheTest, EvictedEntryIsReadableBeforeAndAfterItsWrite) {
  TempDir dir;
  auto cache = blobs(0, dir.path() / "blobs");
  // There is deliberately no flush between writing and reading. The fills 0 to 199 all fit in one
  // byte, so a value returned for the wrong key shows in its first byte.
  for (std::uint32_t i = 0; i < 200; ++i) cache->insert(oid(i), blob_of(1000, static_cast<std::uint8_t>(i)));
  // Whatever the flusher has written so far, every entry is found (write queue or disk).
  for (std::uint32_t i = 0; i < 200; ++i) {
    auto got = cache->get(oid(i));
    ASSERT_TRUE(got && *got) << i;
    EXPECT_EQ((***got)[0], static_cast<std::uint8_t>(i));
  }
}

TEST(HybridCacheTest, DiskEntriesSurviveARestartAndArePromoted) {
  TempDir dir;
  // Neither `pool` nor `trees` exists yet, so the build has to create both levels.
  const auto path = dir.path() / "pool" / "trees";
  vcs_proto::OidBytes b{};
  b[0] = 1;
  const vcs_proto::TreeOid key(b);
  {
    auto trees = build_tree_cache(CacheBuildInputs{0, path, 64 * MiB, 16 * MiB, std::nullopt});
    ASSERT_TRUE(trees);
    (*trees)->insert(key, std::make_shared<const TreeEntries>(TreeEntries{item("x", vcs_proto::BlobOid(b))}));
  }  // closing writes the queue and flushes
  // This time there is memory to promote into; with capacity 0, as in the first build, the second
  // `get` would have to read the disk again.
  auto trees = build_tree_cache(CacheBuildInputs{1 * MiB, path, 64 * MiB, 16 * MiB, std::nullopt});
  ASSERT_TRUE(trees);
  auto got = (*trees)->get(key);
  ASSERT_TRUE(got && *got);
  ASSERT_EQ((**got)->size(), 1u);
  EXPECT_EQ((**got)->at(0).name, "x");
  EXPECT_EQ((*trees)->engine().disk_reads(), 1u);
  ASSERT_TRUE((*trees)->get(key));
  EXPECT_EQ((*trees)->engine().disk_reads(), 1u);  // the second read hits memory

  // The directories are private, also the pool directory the cache created.
  struct stat st {};
  // The mask 0777 drops the file type bits, which st_mode also carries.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(HybridCacheTest, ExistingDirectoryIsMadePrivate) {
  TempDir dir;
  const auto path = dir.path() / "blobs";
  // The mode is set with chmod afterwards because the one given by create_directory depends on the
  // umask of the process.
  std::filesystem::create_directory(path);
  ::chmod(path.c_str(), 0755);
  auto cache = blobs(1 * MiB, path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(HybridCacheTest, ConcurrentDiskReadsOfOneKeyShareOneRead) {
  TempDir dir;
  auto cache = blobs(0, dir.path() / "blobs");
  // Order matters here: inserting at capacity 0 and flushing leaves the value on disk alone, and
  // memory is enlarged only then, so that the first read can be kept for later readers.
  cache->insert(oid(5), blob_of(4096));
  cache->engine().flush();
  cache->resize_memory(64 * MiB);
  std::vector<std::thread> readers;
  std::atomic<int> found{0};
  for (int i = 0; i < 64; ++i)
    readers.emplace_back([&] {
      auto got = cache->get(oid(5));
      if (got && *got && (**got)->size() == 4096) found.fetch_add(1);
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(found.load(), 64);
  // A reader either joins the read in flight or finds its promoted result in memory, so the count
  // is 1 however the 64 threads are scheduled.
  EXPECT_EQ(cache->engine().disk_reads(), 1u);
}

TEST(HybridCacheTest, HeldDirectoryFailsTheBuildExceptForTheConflictsCache) {
  TempDir dir;
  // `first` stays alive to the end of the test, and with it the hold on the directory that the
  // second build runs into.
  auto first = blobs(0, dir.path() / "blobs");
  ASSERT_TRUE(first->engine().has_disk_tier());
  {
    auto refused = build_blob_cache(CacheBuildInputs{MiB, dir.path() / "blobs", 64 * MiB, 4096, std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("opening disk cache blobs"), std::string::npos) << refused.error().display();
  }
  auto conflicts = build_conflict_cache(CacheBuildInputs{0, dir.path() / "conflicts", 64 * MiB, 4096, std::nullopt});
  ASSERT_TRUE(conflicts);
  // Recording starts after the first conflicts cache is built, so the counts below cover the
  // second one only.
  orvix::platform::testing::RecordingScope rec;
  auto second = build_conflict_cache(CacheBuildInputs{MiB, dir.path() / "conflicts", 64 * MiB, 4096, std::nullopt});
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)->engine().has_disk_tier());
  EXPECT_EQ(rec.recorder->with_message("disk cache directory is held by another cache — running memory-only").size(), 1u);
  EXPECT_EQ(rec.recorder->count_level(Level::Warn), 1u);
  (*second)->insert("k", std::make_shared<const std::string>("abc"));
  EXPECT_TRUE((*second)->get("k") && (*second)->get("k")->has_value());
  // The holder is untouched.
  first->insert(oid(2), blob_of(3));
  first->engine().flush();
  EXPECT_TRUE(hit(*first, oid(2)));
}

TEST(HybridCacheTest, DatabaseThatDoesNotOpenFailsTheBuildAndIsKept) {
  TempDir dir;
  const auto path = dir.path() / "blobs";
  {
    auto cache = blobs(0, path);
    cache->insert(oid(1), blob_of(100));
  }
  // The list is taken after the inner scope has closed the cache, when its files have settled. It
  // is used later to show that a failed open deletes none of them.
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(path)) files.push_back(e.path());
  std::string current;
  // getline drops the line end, which is why the repair below writes it back.
  std::getline(std::ifstream(path / "CURRENT"), current);
  ASSERT_FALSE(current.empty());
  std::ofstream(path / "CURRENT", std::ios::trunc) << "garbage\n";
  auto built = build_blob_cache(CacheBuildInputs{0, path, 64 * MiB, 64 * 1024, std::nullopt});
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().display().find("opening disk cache blobs at " + path.string()), std::string::npos)
      << built.error().display();
  for (const auto& f : files) EXPECT_TRUE(std::filesystem::exists(f)) << f;
  // Mended, the same directory opens with its entry.
  std::ofstream(path / "CURRENT", std::ios::trunc) << current << "\n";
  auto cache = blobs(0, path);
  ASSERT_TRUE(cache);
  EXPECT_TRUE(hit(*cache, oid(1)));
}

TEST(HybridCacheTest, DamagedTableFailsTheReadNotTheCache) {
  TempDir dir;
  const auto path = dir.path() / "blobs";
  {
    auto cache = blobs(0, path);
    cache->insert(oid(1), blob_of(20000, 3));
  }
  for (const auto& e : std::filesystem::directory_iterator(path)) {
    if (e.path().extension() != ".sst") continue;
    // Opening for both reading and writing does not truncate. Bytes 100 to 4099 are replaced in
    // place, and the rest of the table stays as it was.
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    const std::string junk(4000, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // Opening succeeds in spite of the damage, which only a read of the block brings to light.
  // Capacity 0 and a fresh cache ensure that the read goes to disk.
  auto cache = blobs(0, path);
  ASSERT_TRUE(cache);
  auto got = cache->get(oid(1));
  // The checksum catches the damage: the read fails, the cache goes on.
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().display().find("Corruption"), std::string::npos) << got.error().display();
  cache->insert(oid(2), blob_of(10));
  EXPECT_TRUE(hit(*cache, oid(2)));
}

TEST(HybridCacheTest, DirectoryThatCannotBeCreatedFailsTheBuild) {
  TempDir dir;
  // A regular file where a directory should be refuses mkdir even to root.
  const auto file = dir.path() / "plain";
  { std::ofstream(file) << "x"; }
  auto built = build_blob_cache(CacheBuildInputs{MiB, file / "pool" / "blobs", 64 * MiB, 4096, std::nullopt});
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().display().find("creating cache directory"), std::string::npos);
  // The system's own reason has to reach the message, not just the step that failed.
  EXPECT_NE(built.error().display().find("Not a directory"), std::string::npos) << built.error().display();
}

TEST(CacheMetricsTest, GaugesShareValuesAndCountersGoNowhere) {
  auto store = std::make_shared<CacheMetricsStore>();
  InMemoryRegistry one(store), two(store);
  const std::string_view names[] = {"name"};
  const std::string_view labels[] = {"x"};
  auto g1 = one.register_gauge_vec("g", "d", names).with_label_values(labels);
  auto g2 = two.register_gauge_vec("g", "other", names).with_label_values(labels);
  // Both handles have the same name and label value, so they move one number, although the
  // descriptions differ: 5 - 2 = 3, then 10 seen from either side.
  g1.increase(5);
  g2.decrease(2);
  EXPECT_EQ(g1.get(), 3u);
  g2.set(10);
  EXPECT_EQ(g1.get(), 10u);
  EXPECT_EQ(g1.debug_form(), "InMemoryGauge(10)");
  auto c = one.register_counter_vec("c", "d", names);
  c.increase(1);
  // The counter was increased but left no entry; the single one is the gauge.
  EXPECT_EQ(store->size(), 1u);
  EXPECT_EQ(store->read(GaugeKey{"g", {"x"}}), 10u);

  // The caches report their memory usage into the store.
  auto cache = build_blob_cache(CacheBuildInputs{MiB, std::nullopt, 0, 4096, one});
  ASSERT_TRUE(cache);
  (*cache)->insert(oid(1), blob_of(77));
  EXPECT_EQ(store->read(GaugeKey{"hybrid_cache_usage_bytes", {"blobs"}}), 77u);
  EXPECT_EQ(store->read(GaugeKey{"hybrid_cache_capacity_bytes", {"blobs"}}), MiB);
}

TEST(HybridCacheTest, ResizeFromManyThreadsWhileReading) {
  TempDir dir;
  auto cache = blobs(1 * MiB, dir.path() / "blobs");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; !stop.load(); ++i) {
        // Thread t uses only keys that leave the remainder t when divided by 4, so each thread has
        // 128 of the 512 keys to itself. What the threads contend for is the shards and the
        // capacity.
        const auto k = oid((i * 4 + t) % 512);
        cache->insert(k, blob_of(1000));
        (void)cache->get(k);
      }
    });
  // Odd rounds drop the capacity to 0 and even rounds restore it, while inserts and reads go on.
  for (int r = 0; r < 200; ++r) cache->resize_memory((r % 2) ? 0 : MiB);
  stop = true;
  for (auto& t : threads) t.join();
  // The resize is repeated after the join, when no insert can race with it, so the usage must be
  // exactly 0.
  cache->resize_memory(0);
  EXPECT_EQ(cache->engine().memory_usage(), 0u);
}

}  // namespace
}  // namespace orvixfs_core::orvix_data::cache
