/*
 * Exercises the mutexes, reader-writer lock, semaphore, notifier and one-time cell by forcing
 * interleavings instead of sleeping. The tests of blocked waiters hold a guard or permit, start a
 * thread that must wait, and often spin in eventually until waiting() or a failing try call shows
 * that thread in line. They then release or request a stop, and join before reading the outcome.
 * No wait here has a time limit, so a lost wake-up shows up as a hang rather than a failed
 * expectation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync/fifo_mutex.h"
#include "platform/sync/mutex.h"
#include "platform/sync/notify.h"
#include "platform/sync/once_cell.h"
#include "platform/sync/rw_lock.h"
#include "platform/sync/semaphore.h"

namespace orvix::platform {
namespace {

// Waits (without a time limit) until `pred` holds; for observing another thread's progress.
template <class P>
void eventually(P pred) {
  while (!pred()) std::this_thread::yield();
}

TEST(MutexTest, GuardsTheValueAcrossThreads) {
  Mutex<int> m(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The temporary guard lives until the end of the full expression, so the read, the addition
      // and the store all happen under one lock.
      for (int i = 0; i < 1000; ++i) *m.lock() += 1;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(*m.lock(), 4000);
}

TEST(MutexTest, TryLockAndCancelledWait) {
  Mutex<> m;
  auto g = m.lock();
  EXPECT_FALSE(m.try_lock());
  std::stop_source stop;
  std::atomic<bool> cancelled{false};
  // The stop may arrive before or after this thread starts waiting. Both orders must end in
  // cancellation, because g stays locked until after the join.
  std::thread waiter([&] { cancelled = !m.lock(stop.get_token()).has_value(); });
  stop.request_stop();
  waiter.join();
  EXPECT_TRUE(cancelled);
  g.unlock();
  EXPECT_TRUE(m.try_lock());
}

TEST(MutexTest, OwnedGuardReleasedOnAnotherThread) {
  auto m = std::make_shared<Mutex<int>>(1);
  auto g = Mutex<int>::lock_owned(m);
  ASSERT_TRUE(g);
  std::weak_ptr<Mutex<int>> weak = m;
  // From here the guard holds the only strong reference, so unlocking it on the other thread also
  // destroys the mutex.
  m.reset();
  std::thread([g = std::move(*g)]() mutable {
    *g = 2;
    g.unlock();
  }).join();
  EXPECT_TRUE(weak.expired());
}

TEST(FifoMutexTest, WaitersAreServedInArrivalOrder) {
  FifoMutex<std::vector<int>> m;
  auto first = m.lock();
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // The push happens under the lock, so the order of the elements is the order in which the lock
    // was granted.
    threads.emplace_back([&, i] { m.lock()->push_back(i); });
    // Each waiter is queued before the next one starts.
    eventually([&] { return m.waiting() == static_cast<size_t>(i + 1); });
  }
  first.unlock();
  for (auto& th : threads) th.join();
  EXPECT_EQ(*m.lock(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(SemaphoreTest, PermitsAcquireManyAndRelease) {
  Semaphore sem(3);
  {
    auto two = sem.acquire_many(2);
    EXPECT_EQ(two.count(), 2u);
    EXPECT_EQ(sem.available_permits(), 1u);
    EXPECT_FALSE(sem.try_acquire(2));
    auto one = sem.try_acquire();
    ASSERT_TRUE(one);
  }
  EXPECT_EQ(sem.available_permits(), 3u);
  // A forgotten permit is not given back, so the total drops for good from 3 to 2.
  sem.acquire().forget();
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(SemaphoreTest, LargeWaiterHoldsBackLaterOnesAndCancelLetsThemThrough) {
  Semaphore sem(1);
  auto held = sem.acquire();
  std::stop_source stop;
  std::atomic<int> state{0};
  // 0 means still waiting, 1 acquired and 2 cancelled, so a wrong grant can be told from a wait
  // that has not ended.
  std::thread big([&] { state = sem.acquire_many(2, stop.get_token()).has_value() ? 1 : 2; });
  eventually([&] { return sem.waiting() == 1; });
  held.release();
  // One permit free, but the waiter for two is first in line.
  EXPECT_EQ(sem.available_permits(), 1u);
  // Fails despite the free permit: a newcomer may not overtake the queued request for two, which
  // could otherwise starve.
  EXPECT_FALSE(sem.try_acquire());
  stop.request_stop();
  big.join();
  EXPECT_EQ(state.load(), 2);
  EXPECT_TRUE(sem.try_acquire());
}

TEST(SemaphoreTest, AddPermitsWakesWaiterAndOwnedPermitKeepsSemaphoreAlive) {
  auto sem = std::make_shared<Semaphore>(0);
  // Starts out as an error, so the later check passes only if the waiter stored a real permit. The
  // plain variable is read only after the join.
  std::expected<SemaphorePermit, Cancelled> got = std::unexpected(Cancelled{});
  std::thread waiter([&] { got = Semaphore::acquire_owned(sem, 3); });
  while (sem->waiting() != 1) std::this_thread::yield();
  sem->add_permits(2);
  EXPECT_EQ(sem->waiting(), 1u);  // two of three
  sem->add_permits(1);
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->count(), 3u);
  std::weak_ptr<Semaphore> weak = sem;
  sem.reset();
  EXPECT_FALSE(weak.expired());
  got->release();
  EXPECT_TRUE(weak.expired());
}

TEST(RwLockTest, ReadersShareWritersExclude) {
  RwLock<int> lock(0);
  auto r1 = lock.read();
  auto r2 = lock.try_read();
  EXPECT_TRUE(r2);
  EXPECT_FALSE(lock.try_write());
  auto up = lock.try_upgradable_read();
  ASSERT_TRUE(up);
  EXPECT_FALSE(lock.try_upgradable_read());
  // Leaves r1 as the only plain reader, so the upgrade below depends on r1 alone.
  r2.reset();
  std::atomic<bool> upgraded{false};
  std::thread t([&, up = std::move(*up)]() mutable {
    auto w = std::move(up).upgrade();
    *w = 5;
    upgraded = true;
    auto r = std::move(w).downgrade();
    EXPECT_EQ(*r, 5);
  });
  // The upgrade waits for r1 to leave and holds back new readers meanwhile.
  eventually([&] { return lock.waiting() == 1 || upgraded; });
  // The loop above also stops on upgraded, so an upgrade granted too early fails here instead of
  // spinning forever.
  EXPECT_FALSE(upgraded);  // r1 still held
  EXPECT_FALSE(lock.try_read());
  r1.unlock();
  t.join();
  EXPECT_EQ(*lock.read(), 5);
}

TEST(RwLockTest, PendingUpgradeHoldsBackNewReadersAndCancelRestores) {
  RwLock<int> lock(0);
  auto reader = lock.read();
  auto up = lock.upgradable_read();
  std::stop_source stop;
  std::atomic<int> result{0};
  // Called on an lvalue, unlike the consuming std::move(up).upgrade() further down: after a
  // cancelled attempt, up must still hold its upgradable lock.
  std::thread t([&] { result = up.upgrade(stop.get_token()).has_value() ? 1 : 2; });
  // A refused try_read is the sign that the upgrade is pending. Any guard obtained while polling
  // is dropped at once, so it does not block the upgrade.
  eventually([&] { return !lock.try_read().has_value(); });
  stop.request_stop();
  t.join();
  EXPECT_EQ(result.load(), 2);
  EXPECT_TRUE(lock.try_read());  // readers admitted again
  EXPECT_EQ(*up, 0);             // still upgradable
  EXPECT_FALSE(lock.try_write());
  reader.unlock();
  auto w = std::move(up).upgrade();
  *w = 1;
  auto u2 = std::move(w).downgrade_to_upgradable();
  EXPECT_TRUE(lock.try_read());
  EXPECT_FALSE(lock.try_upgradable_read());
}

TEST(RwLockTest, WriterCancelledWhileReadersRemain) {
  RwLock<> lock;
  auto reader = lock.read();
  std::stop_source stop;
  std::atomic<int> result{0};
  std::thread t([&] { result = lock.write(stop.get_token()).has_value() ? 1 : 2; });
  eventually([&] { return !lock.try_read().has_value(); });
  stop.request_stop();
  t.join();
  EXPECT_EQ(result.load(), 2);
  reader.unlock();
  // Succeeds only if the cancelled writer left no pending mark behind.
  EXPECT_TRUE(lock.try_write());
}

// Readers on the lock-free path beside writers and upgrades: a writer is always alone, every
// waiter is woken (the threads finish), and no update is lost.
TEST(RwLockTest, ReadersWritersAndUpgradesUnderContention) {
  RwLock<long> lock(0);
  std::atomic<int> readers_in{0};
  std::atomic<int> writers_in{0};
  std::atomic<bool> overlap{false};
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto r = lock.read();
        // Counted only while r is held, since r outlives the decrement. A nonzero count seen by a
        // writer therefore proves an overlap.
        readers_in.fetch_add(1);
        if (writers_in.load() != 0) overlap = true;
        readers_in.fetch_sub(1);
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds / 4; ++i) {
        // One thread writes directly and the other upgrades, 500 rounds each, so the final value
        // must be 1000.
        auto w = t == 0 ? lock.write() : lock.upgradable_read().upgrade();
        if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) overlap = true;
        *w += 1;
        writers_in.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(*lock.read(), 2 * (kRounds / 4));
}

TEST(NotifyTest, StoredPermitAndNotifyAll) {
  Notify n;
  n.notify_one();
  n.notify_one();  // at most one permit
  {
    auto a = n.notified();
    EXPECT_TRUE(a.is_notified());
    a.wait();
  }
  // The first waiter used up the single stored permit, so this one starts unnotified even though
  // notify_one ran twice.
  auto b = n.notified();
  EXPECT_FALSE(b.is_notified());
  auto c = n.notified();
  n.notify_all();
  EXPECT_TRUE(b.is_notified());
  EXPECT_TRUE(c.is_notified());
  auto d = n.notified();
  EXPECT_FALSE(d.is_notified());  // notify_all stores nothing
}

TEST(NotifyTest, DroppedNotificationPassesToNextWaiter) {
  Notify n;
  // Held by pointer so that it can be destroyed before b, without ever waiting.
  std::unique_ptr<Notified> a(new Notified(n.notified()));
  auto b = n.notified();
  n.notify_one();
  EXPECT_TRUE(a->is_notified());
  EXPECT_FALSE(b.is_notified());
  a.reset();
  EXPECT_TRUE(b.is_notified());
}

TEST(NotifyTest, CancelledWait) {
  Notify n;
  auto w = n.notified();
  std::stop_source stop;
  // Stopped before the wait begins, so wait must notice a stop that is already requested.
  stop.request_stop();
  EXPECT_FALSE(w.wait(stop.get_token()).has_value());
}

// Producer sets a flag and notifies; the consumer registers before checking the flag.
// Every round must complete: a wake-up lost between check and wait would hang here.
TEST(NotifyTest, NoLostWakeUp) {
  Notify n;
  std::atomic<int> flag{0};
  constexpr int kRounds = 2000;
  std::thread consumer([&] {
    for (int i = 1; i <= kRounds; ++i) {
      for (;;) {
        auto w = n.notified();
        // Uses >= because the producer does not wait for the consumer: if flag is already 10 at
        // round 3, rounds 3 to 10 pass without waiting.
        if (flag.load() >= i) break;
        w.wait();
      }
    }
  });
  for (int i = 1; i <= kRounds; ++i) {
    // The store must precede the notification, or a woken consumer could read the old flag and
    // wait again with nothing left to wake it in the last round.
    flag.store(i);
    n.notify_all();
  }
  // notify_all stores nothing: the consumer still finishes because it registered first.
  consumer.join();
  SUCCEED();
}

TEST(OnceCellTest, InitialisedOnceUnderConcurrency) {
  OnceCell<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Threads that lose the race must get the winner's value, not run their own initialiser.
      const int& v = cell.get_or_init([&] {
        ++runs;
        return 7;
      });
      EXPECT_EQ(v, 7);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(cell.set(8));
  EXPECT_EQ(*cell.get(), 7);
}

TEST(OnceCellTest, FailedTryInitLeavesCellEmpty) {
  OnceCell<std::string> cell;
  auto err = cell.get_or_try_init([]() -> std::expected<std::string, int> { return std::unexpected(3); });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), 3);
  EXPECT_EQ(cell.get(), nullptr);
  // Runs a second initialiser, which is possible only because the failure stored nothing.
  auto ok = cell.get_or_try_init([]() -> std::expected<std::string, int> { return "x"; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(**ok, "x");
}

}  // namespace
}  // namespace orvix::platform
