#include "platform/tasks/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/channels/oneshot.h"
#include "platform/sync/notify.h"
#include "platform/tasks/cancel_on_stop.h"
#include "platform/sync/semaphore.h"
#include "platform/timers/sleep.h"
#include "platform/tasks/this_task.h"
#include "tests/unit/platform/deadlock_guard.h"
#include "tests/unit/platform/recording_subscriber.h"

namespace orvix::platform {
namespace {

using namespace std::chrono_literals;

template <class P>
void eventually(P pred) {
  while (!pred()) std::this_thread::yield();
}

// Runs `n` tasks that each wait until all `n` are running: the pool must hold `n` workers at once.
void run_together(TaskPool& pool, int n) {
  std::latch all_running(n);
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < n; ++i) handles.push_back(pool.spawn([&] { all_running.arrive_and_wait(); }));
  for (auto& h : handles) EXPECT_TRUE(h.join().has_value());
}

TEST(TaskPoolTest, SpawnJoinValuesAndThreadName) {
  TaskPool pool({.name = "orvix-napi-background", .min_threads = 1, .max_threads = 4});
  auto h = pool.spawn([] { return std::string(this_task::thread_name()); });
  auto v = pool.spawn([](std::stop_token) {});
  auto r = h.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "orvix-napi-background");
  EXPECT_TRUE(v.join().has_value());
  EXPECT_EQ(pool.block_on([] { return 2 + 2; }), 4);
  EXPECT_EQ(this_task::thread_name(), "");
}

// Eight tasks that each wait for all eight to be running: only an elastic pool gets through,
// whether it grows on every submission or, above its eager workers, once it stalls.
TEST(TaskPoolTest, GrowsWhenTasksBlock) {
  const TaskPoolOptions cases[] = {
      {.name = "elastic", .min_threads = 1, .max_threads = 8},
      {.name = "stalls", .min_threads = 0, .max_threads = 8, .eager_threads = 2, .stall = 200us},
  };
  for (const auto& options : cases) {
    SCOPED_TRACE(options.name);
    TaskPool pool(options);
    run_together(pool, 8);
    EXPECT_GE(pool.thread_count(), 8u);
  }
}

// A stalled pool grows again after its extra workers left: the monitor keeps watching.
TEST(TaskPoolTest, StallGrowthRepeatsAfterWorkersLeave) {
  TaskPool pool({.name = "restall",
                 .min_threads = 0,
                 .max_threads = 4,
                 .eager_threads = 1,
                 .stall = 200us,
                 .keep_alive = std::chrono::milliseconds(1)});
  for (int round = 0; round < 3; ++round) {
    run_together(pool, 4);
    eventually([&] { return pool.thread_count() == 0; });
  }
}

// A task that waits in one of the platform's waits hands its place to queued work at once: the
// pool has one eager worker and a stall it never reaches, so the task that ends the wait runs
// only because the waiting one counts as blocked.
TEST(TaskPoolTest, ATaskInAPlatformWaitHandsItsPlaceToQueuedWork) {
  struct Case {
    const char* name;
    std::function<void(std::function<void()>& release, std::function<void()>& wait)> make;
  };
  const Case cases[] = {
      {"semaphore",
       [](auto& release, auto& wait) {
         auto sem = std::make_shared<Semaphore>(0);
         release = [sem] { sem->add_permits(1); };
         wait = [sem] { (void)sem->acquire(); };
       }},
      {"notify",
       [](auto& release, auto& wait) {
         auto notify = std::make_shared<Notify>();
         release = [notify] { notify->notify_one(); };
         wait = [notify] { notify->notified().wait(); };
       }},
      {"oneshot",
       [](auto& release, auto& wait) {
         auto [tx, rx] = oneshot::channel<int>();
         auto sender = std::make_shared<oneshot::Sender<int>>(std::move(tx));
         auto receiver = std::make_shared<oneshot::Receiver<int>>(std::move(rx));
         release = [sender] { (void)sender->send(1); };
         wait = [receiver] { (void)receiver->recv(); };
       }},
      // A sleep that only the releaser's stop ends.
      {"sleep",
       [](auto& release, auto& wait) {
         auto stop = std::make_shared<std::stop_source>();
         release = [stop] { stop->request_stop(); };
         wait = [stop] { (void)sleep_for(std::chrono::hours(1), stop->get_token()); };
       }},
      // A platform wait inside another marked wait still counts one blocked worker.
      {"nested",
       [](auto& release, auto& wait) {
         auto sem = std::make_shared<Semaphore>(0);
         release = [sem] { sem->add_permits(1); };
         wait = [sem] {
           const this_task::BlockingWait outer;
           (void)sem->acquire();
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskPool pool({.name = "handoff", .min_threads = 0, .max_threads = 4, .eager_threads = 1, .stall = std::chrono::hours(1)});
    std::function<void()> release, wait;
    c.make(release, wait);
    std::atomic<bool> waiter_started{false};
    auto waiter = pool.spawn([&] {
      waiter_started = true;
      wait();
    });
    eventually([&] { return waiter_started.load(); });
    auto releaser = pool.spawn([&] { release(); });
    EXPECT_TRUE(releaser.join().has_value());
    EXPECT_TRUE(waiter.join().has_value());
  }
}

// After a burst has grown the pool, a trickle of short tasks is served by the workers that ran
// last, so the others reach their keep-alive and leave (woken in turn, all would stay).
TEST(TaskPoolTest, ATrickleAfterABurstLetsTheExtraWorkersLeave) {
  TaskPool pool({.name = "trickle",
                 .min_threads = 0,
                 .max_threads = 8,
                 .eager_threads = 2,
                 .stall = 200us,
                 .keep_alive = std::chrono::milliseconds(20)});
  run_together(pool, 8);
  EXPECT_EQ(pool.thread_count(), 8u);
  while (pool.thread_count() > 2) EXPECT_TRUE(pool.spawn([] {}).join().has_value());
}

// Workers park at once (no spinning) and never time out: a wake-up lost between a submission
// and a parked worker would leave a task queued forever and hang this test.
TEST(TaskPoolTest, ParkedWorkersAreWokenForEveryBurst) {
  TaskPool pool({.name = "parking",
                 .min_threads = 4,
                 .max_threads = 4,
                 .keep_alive = std::chrono::hours(1),
                 .spin = std::chrono::microseconds(0)});
  std::vector<std::thread> spawners;
  std::atomic<uint64_t> sum{0};
  for (int t = 0; t < 4; ++t) {
    spawners.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        std::vector<JoinHandle<int>> handles;
        for (int i = 0; i < 1 + round % 7; ++i) handles.push_back(pool.spawn([i] { return i; }));
        for (auto& h : handles) sum += static_cast<uint64_t>(*h.join());
      }
    });
  }
  for (auto& t : spawners) t.join();
  uint64_t expected = 0;
  for (int round = 0; round < 200; ++round)
    for (int i = 0; i < 1 + round % 7; ++i) expected += static_cast<uint64_t>(i);
  EXPECT_EQ(sum.load(), 4 * expected);
  EXPECT_EQ(pool.thread_count(), 4u);
}

TEST(TaskPoolTest, CancelWakesTaskBlockedInSleepAndInSemaphore) {
  TaskPool pool({.name = "cancel", .min_threads = 2, .max_threads = 4});
  Semaphore none(0);
  std::atomic<int> started{0};
  auto sleeper = pool.spawn([&] {
    ++started;
    return sleep_for(1h);
  });
  auto acquirer = pool.spawn([&](std::stop_token stop) {
    ++started;
    return none.acquire(stop).has_value();
  });
  eventually([&] { return started.load() == 2 && none.waiting() == 1; });
  sleeper.cancel();
  acquirer.cancel();
  auto slept = sleeper.join();
  ASSERT_TRUE(slept);
  EXPECT_FALSE(slept->has_value());  // the sleep reported Cancelled
  EXPECT_EQ(acquirer.join(), false);
}

TEST(TaskPoolTest, CancelledBeforeStartNeverRuns) {
  TaskPool pool({.name = "single", .min_threads = 1, .max_threads = 1});
  std::latch release(1);
  auto blocker = pool.spawn([&] { release.wait(); });
  std::atomic<bool> ran{false};
  auto queued = pool.spawn([&] { ran = true; });
  queued.cancel();
  release.count_down();
  EXPECT_EQ(queued.join(), std::unexpected(JoinError::cancelled()));
  EXPECT_TRUE(blocker.join().has_value());
  EXPECT_FALSE(ran);
}

TEST(TaskPoolTest, ShutdownStopsRunningDropsQueuedAndRefusesNew) {
  TaskPool pool({.name = "shutdown", .min_threads = 1, .max_threads = 1});
  std::atomic<bool> running{false};
  auto long_task = pool.spawn([&](std::stop_token stop) {
    running = true;
    return sleep_for(1h, stop).has_value();
  });
  eventually([&] { return running.load(); });
  std::atomic<bool> ran{false};
  auto queued = pool.spawn([&] { ran = true; });
  pool.shutdown();
  EXPECT_EQ(long_task.join(), false);
  EXPECT_EQ(queued.join(), std::unexpected(JoinError::cancelled()));
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool.spawn([] { return 1; }).join(), std::unexpected(JoinError::cancelled()));
  EXPECT_EQ(pool.thread_count(), 0u);
}

// Shutdown runs the stop callbacks of running tasks; one that submits to the same pool must find
// it unlocked (and get its task dropped).
TEST(TaskPoolTest, StopCallbackMaySpawnIntoThePoolDuringShutdown) {
  TaskPool pool({.name = "stop-spawn", .min_threads = 1, .max_threads = 2});
  std::atomic<bool> registered{false};
  std::optional<JoinHandle<int>> late;
  auto task = pool.spawn([&](std::stop_token stop) {
    std::stop_callback on_stop(stop, [&] { late.emplace(pool.spawn([] { return 1; })); });
    registered = true;
    (void)sleep_for(1h, stop);
  });
  eventually([&] { return registered.load(); });
  testing::finishes_without_deadlock([&] { pool.shutdown(); }, "shutdown");
  EXPECT_TRUE(task.join().has_value());
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->join(), std::unexpected(JoinError::cancelled()));
}

TEST(TaskPoolTest, ExceptionBecomesPanickedAndDroppedHandleDetaches) {
  TaskPool pool({.name = "faults", .min_threads = 1, .max_threads = 2});
  auto h = pool.spawn([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(h.join(), std::unexpected(JoinError::panicked("boom")));
  std::atomic<bool> done{false};
  {
    auto detached = pool.spawn([&] { done = true; });
  }
  eventually([&] { return done.load(); });
}

TEST(TaskPoolTest, ShutdownFromOwnWorkerDoesNotDeadlock) {
  auto pool = std::make_unique<TaskPool>(TaskPoolOptions{.name = "self", .min_threads = 1, .max_threads = 2});
  auto h = pool->spawn([&] { pool->shutdown(); });
  EXPECT_TRUE(h.join().has_value());
  pool.reset();
}

TEST(TaskPoolTest, SpansAreEnteredInsideSpawnedTasks) {
  auto sub = std::make_shared<testing::RecordingSubscriber>();
  tracing::ScopedSubscriber scoped(sub);
  TaskPool pool({.name = "spans", .min_threads = 1, .max_threads = 2});
  auto span = ORVIX_SPAN(tracing::Level::Info, "t", "orvix_fs", {"orvix_instance_id", uint64_t{3}});
  JoinHandle<void> h;
  {
    auto entered = span.enter();
    h = pool.spawn([] {
      auto inner = ORVIX_SPAN(tracing::Level::Debug, "t", "lookup");
      auto e = inner.enter();
      ORVIX_INFO("t", "in task");
    });
  }
  ASSERT_TRUE(h.join());
  auto outside = pool.spawn([] { ORVIX_INFO("t", "no span"); });
  ASSERT_TRUE(outside.join());
  auto events = sub->take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].span_chain, (std::vector<std::string>{"lookup", "orvix_fs"}));
  EXPECT_TRUE(events[1].span_chain.empty());
}

TEST(CancelOnStopTest, RunsOnStopOnlyWhileAlive) {
  std::stop_source source;
  std::atomic<int> calls{0};
  {
    CancelOnStop hook(source.get_token(), [&] { ++calls; });
    EXPECT_EQ(calls.load(), 0);
    source.request_stop();
    EXPECT_EQ(calls.load(), 1);
  }
  CancelOnStop late(source.get_token(), [&] { ++calls; });  // already stopped: runs at once
  EXPECT_EQ(calls.load(), 2);
  std::stop_source other;
  {
    CancelOnStop gone(other.get_token(), [&] { ++calls; });
  }
  other.request_stop();
  EXPECT_EQ(calls.load(), 2);
  CancelOnStop outside_task(this_task::stop_token(), [&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace orvix::platform
