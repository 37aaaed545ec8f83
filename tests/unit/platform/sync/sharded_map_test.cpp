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

}  // namespace
}  // namespace orvix::platform
