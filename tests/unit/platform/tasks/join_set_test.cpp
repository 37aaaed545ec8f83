#include "platform/tasks/join_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <thread>

#include "platform/timers/sleep.h"
#include "tests/unit/platform/deadlock_guard.h"

namespace orvix::platform {
namespace {

using namespace std::chrono_literals;

TEST(JoinSetTest, ResultsArriveAsTasksFinish) {
  TaskPool pool({.name = "js", .min_threads = 2, .max_threads = 8});
  JoinSet<int> set(pool);
  std::latch release_first(1);
  set.spawn([&] {
    release_first.wait();
    return 1;
  });
  set.spawn([] { return 2; });
  EXPECT_EQ(set.size(), 2u);
  auto first = set.join_next();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, 2);
  release_first.count_down();
  auto second = set.join_next();
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(**second, 1);
  EXPECT_FALSE(set.join_next().has_value());
  EXPECT_TRUE(set.empty());
}

TEST(JoinSetTest, ConcurrencyLimitHoldsAndAllComplete) {
  TaskPool pool({.name = "js-bounded", .min_threads = 1, .max_threads = 16});
  JoinSet<int> set(pool, 3);
  std::atomic<int> now{0}, peak{0};
  for (int i = 0; i < 30; ++i) {
    set.spawn([&, i] {
      const int n = ++now;
      int p = peak.load();
      while (n > p && !peak.compare_exchange_weak(p, n)) {}
      std::this_thread::yield();
      --now;
      return i;
    });
  }
  std::vector<int> got;
  while (auto r = set.join_next()) got.push_back(r->value());
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
  EXPECT_LE(peak.load(), 3);
}

TEST(JoinSetTest, CancelAllStopsRunningAndDropsWaiting) {
  TaskPool pool({.name = "js-cancel", .min_threads = 1, .max_threads = 8});
  JoinSet<bool> set(pool, 2);
  std::atomic<int> started{0};
  for (int i = 0; i < 5; ++i) {
    set.spawn([&](std::stop_token stop) {
      ++started;
      return sleep_for(1h, stop).has_value();
    });
  }
  while (started.load() < 2) std::this_thread::yield();
  set.cancel_all();
  int stopped = 0, dropped = 0;
  while (auto r = set.join_next()) {
    if (r->has_value()) {
      EXPECT_FALSE(**r);  // the sleep was cut short
      ++stopped;
    } else {
      EXPECT_TRUE(r->error().is_cancelled());
      ++dropped;
    }
  }
  EXPECT_EQ(stopped, 2);
  EXPECT_EQ(dropped, 3);
  EXPECT_EQ(started.load(), 2);
}

TEST(JoinSetTest, DestructorCancelsAndWaits) {
  TaskPool pool({.name = "js-drop", .min_threads = 1, .max_threads = 4});
  std::atomic<int> started{0}, finished{0};
  {
    JoinSet<void> set(pool);
    for (int i = 0; i < 3; ++i)
      set.spawn([&](std::stop_token stop) {
        ++started;
        (void)sleep_for(1h, stop);
        ++finished;
      });
    while (started.load() < 3) std::this_thread::yield();
  }
  EXPECT_EQ(finished.load(), 3);
}

// A set made inside a pool task follows that task's stop: the running tasks are stopped, the
// waiting ones dropped, and one spawned after the stop does not run on.
TEST(JoinSetTest, TheOwningTasksStopCancelsItsSet) {
  TaskPool pool({.name = "js-owner", .min_threads = 2, .max_threads = 8});
  std::latch running(1);
  std::latch stopped(1);
  std::atomic<int> started{0};
  auto owner = pool.spawn([&] {
    JoinSet<bool> set(pool, 1);
    auto sleeper = [&started](std::stop_token stop) {
      started.fetch_add(1);
      return sleep_for(1h, stop).has_value();
    };
    set.spawn(sleeper);
    set.spawn(sleeper);
    running.count_down();
    stopped.wait();
    set.spawn(sleeper);
    int cut = 0, dropped = 0;
    while (auto r = set.join_next()) {
      if (r->has_value()) {
        EXPECT_FALSE(**r);
        ++cut;
      } else {
        EXPECT_TRUE(r->error().is_cancelled());
        ++dropped;
      }
    }
    return std::pair{cut, dropped};
  });
  running.wait();
  // The first sleeper runs before the stop, so it is the one cut short.
  while (started.load() < 1) std::this_thread::yield();
  owner.cancel();
  stopped.count_down();
  std::optional<std::expected<std::pair<int, int>, JoinError>> outcome;
  testing::finishes_without_deadlock([&] { outcome = owner.join(); }, "owner");
  ASSERT_TRUE(outcome && outcome->has_value());
  // The first sleeper was cut short; the second waited for a slot; the third came after the stop.
  EXPECT_EQ((*outcome)->first + (*outcome)->second, 3);
  EXPECT_GE((*outcome)->first, 1);
}

// A task whose stop callback spawns a sleeper into its own set: neither cancel_all nor the
// destructor may hold the set's lock while requesting stops, and the destructor also stops what
// the callback spawned.
TEST(JoinSetTest, StopCallbackMaySpawnIntoTheSet) {
  TaskPool pool({.name = "js-stop-spawn", .min_threads = 1, .max_threads = 8});
  for (const bool explicit_cancel : {true, false}) {
    SCOPED_TRACE(explicit_cancel ? "cancel_all" : "destructor");
    auto set = std::make_unique<JoinSet<int>>(pool);
    JoinSet<int>* target = set.get();  // still reachable while the destructor runs
    std::latch registered(1);
    set->spawn([&](std::stop_token stop) {
      std::stop_callback on_stop(stop, [&] {
        target->spawn([](std::stop_token late) {
          (void)sleep_for(1h, late);
          return 2;
        });
      });
      registered.count_down();
      (void)sleep_for(1h, stop);
      return 1;
    });
    registered.wait();
    if (explicit_cancel) {
      testing::finishes_without_deadlock([&] { set->cancel_all(); }, "cancel_all");
      auto first = set->join_next();
      ASSERT_TRUE(first && first->has_value());
      EXPECT_EQ(**first, 1);
    }
    // Returns only once the late sleeper was stopped too.
    testing::finishes_without_deadlock([&] { set.reset(); }, "~JoinSet");
  }
}

}  // namespace
}  // namespace orvix::platform
