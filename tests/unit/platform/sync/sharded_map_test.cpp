#include "platform/sync/sharded_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orvix::platform {
namespace {

TEST(ShardedMapTest, BasicOperations) {
  ShardedMap<uint64_t, std::string> map(4);
  EXPECT_EQ(map.shard_count(), 4u);
  EXPECT_TRUE(map.insert_if_absent(1, "a"));
  EXPECT_FALSE(map.insert_if_absent(1, "b"));
  EXPECT_EQ(map.get(1), "a");
  EXPECT_EQ(map.insert(1, "c"), "a");
  EXPECT_EQ(map.insert(2, "d"), std::nullopt);
  EXPECT_EQ(map.with(2, [](const std::string* v) { return v ? v->size() : 0; }), 1u);
  EXPECT_FALSE(map.with(3, [](const std::string* v) { return v != nullptr; }));
  EXPECT_EQ(map.remove_if(1, [](const std::string& v) { return v == "x"; }), std::nullopt);
  EXPECT_EQ(map.remove_if(1, [](const std::string& v) { return v == "c"; }), "c");
  EXPECT_FALSE(map.contains(1));
  EXPECT_EQ(map.remove(2), "d");
  EXPECT_EQ(map.remove(2), std::nullopt);
  EXPECT_TRUE(map.empty());
}

TEST(ShardedMapTest, EntryVacantAndOccupied) {
  ShardedMap<int, int> map;
  map.entry(5, [](auto& e) {
    EXPECT_TRUE(e.vacant());
    EXPECT_EQ(e.key(), 5);
    e.insert(1);
    EXPECT_TRUE(e.occupied());
  });
  EXPECT_EQ(map.entry(5, [](auto& e) { return e.or_insert(9); }), 1);
  const int removed = map.entry(5, [](auto& e) { return e.remove(); });
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(map.contains(5));
  EXPECT_EQ(map.entry(6, [](auto& e) { return e.or_insert_with([] { return 42; }); }), 42);
}

TEST(ShardedMapTest, RetainAndSnapshot) {
  ShardedMap<int, int> map(8);
  for (int i = 0; i < 100; ++i) map.insert(i, i * 10);
  map.retain([](const int& k, int& v) {
    v += 1;
    return k % 2 == 0;
  });
  auto snap = map.snapshot();
  ASSERT_EQ(snap.size(), 50u);
  for (const auto& [k, v] : snap) {
    EXPECT_EQ(k % 2, 0);
    EXPECT_EQ(v, k * 10 + 1);
  }
  map.clear();
  EXPECT_EQ(map.size(), 0u);
}

// Reference counting as the inode table does it: take = increment (inserting at 1), release =
// decrement, and at zero remove, all in one entry call. Many threads take and release the same
// few keys; every key must end absent and no release may find a missing record.
TEST(ShardedMapTest, EntryMakesDecrementTestAndRemoveAtomic) {
  ShardedMap<int, uint64_t> counts(4);
  std::atomic<int> missing{0};
  std::atomic<int> evictions{0};
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int key = (t + i) % 3;
        counts.entry(key, [](auto& e) {
          if (e.occupied())
            ++e.value();
          else
            e.insert(1);
        });
        counts.entry(key, [&](auto& e) {
          if (e.vacant()) {
            ++missing;
            return;
          }
          if (--e.value() == 0) {
            e.remove();
            ++evictions;
          }
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_GT(evictions.load(), 0);
  EXPECT_TRUE(counts.empty());
}

// Readers of one hot key against writers of the same shard: a reader never sees a value half
// written (both halves are plain fields, changed one after the other under the write lock), a
// write is never lost, and readers on every CPU stripe get through while writers come and go.
TEST(ShardedMapTest, SharedReadsExcludeWrites) {
  struct Pair {
    uint64_t a = 0;
    uint64_t b = 0;
  };
  ShardedMap<int, Pair> map(1);
  map.insert(0, Pair{});
  map.insert(1, Pair{});
  constexpr int kReaders = 6;
  constexpr int kWriters = 2;
  constexpr int kWrites = 5000;
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      while (writing.load()) {
        const bool ok = map.with(r % 2, [](const Pair* p) { return p != nullptr && p->a == p->b; });
        if (!ok) ++torn;
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        map.entry((w + i) % 2, [](auto& e) {
          ++e.value().a;
          ++e.value().b;
        });
      }
    });
  }
  for (auto& th : writers) th.join();
  writing.store(false);
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0u);
  const uint64_t total = map.get(0)->a + map.get(1)->a;
  EXPECT_EQ(total, static_cast<uint64_t>(kWriters) * kWrites);
  EXPECT_EQ(map.size(), 2u);
}

// Each map keys its own hashing: two maps filled alike hold the keys in different shards and
// buckets, which the shard-by-shard snapshot shows as a different order.
TEST(ShardedMapTest, TwoMapsPlaceTheSameKeysDifferently) {
  ShardedMap<uint64_t, int> first(16), second(16);
  for (uint64_t k = 0; k < 1000; ++k) {
    first.insert(k, 0);
    second.insert(k, 0);
  }
  const auto keys = [](const ShardedMap<uint64_t, int>& map) {
    std::vector<uint64_t> out;
    for (const auto& [key, value] : map.snapshot()) out.push_back(key);
    return out;
  };
  EXPECT_NE(keys(first), keys(second));
}

// Reads nested in a read of the same shard, while writers keep coming: a nested read that
// stepped back for a waiting writer would wait for its own outer read and hang this test.
TEST(ShardedMapTest, NestedReadsOfAShardGetThroughWaitingWriters) {
  ShardedMap<uint64_t, uint64_t> map(1);
  map.insert(1, 0);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20'000; ++i) {
        map.with(1, [&](const uint64_t*) {
          EXPECT_TRUE(map.get(1).has_value());
          map.for_each([](uint64_t, uint64_t) {});
        });
      }
    });
  }
  std::thread writer([&] {
    for (uint64_t i = 0; !done.load(); ++i) map.insert(1, i);
  });
  for (auto& r : readers) r.join();
  done = true;
  writer.join();
}

}  // namespace
}  // namespace orvix::platform
