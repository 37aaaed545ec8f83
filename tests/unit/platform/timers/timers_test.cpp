/*
 * Checks the cancellable sleeps, the schedule of Interval and the callbacks of TimerQueue. Waits
 * of an hour or more stand for "never": a test that finishes has shown that a stop or the queue's
 * destruction ended them. The queue tests collect results through Fired, which the queue's
 * callbacks fill and the test thread waits on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/timers/interval.h"
#include "platform/timers/sleep.h"
#include "platform/timers/timer_queue.h"

namespace orvix::platform {
namespace {

using namespace std::chrono_literals;

TEST(SleepTest, StopEndsSleepAndStoppedTokenReturnsAtOnce) {
  std::stop_source stop;
  std::thread t([&] { stop.request_stop(); });
  // The stop may come before or during the sleep; both must give Cancelled. The second call below
  // covers a token that is surely stopped.
  EXPECT_EQ(sleep_for(1h, stop.get_token()), std::unexpected(Cancelled{}));
  t.join();
  EXPECT_EQ(sleep_for(1h, stop.get_token()), std::unexpected(Cancelled{}));
  EXPECT_TRUE(sleep_for(0ns).has_value());
  // The temporary stop_source is gone after the call and never asked for a stop, so a deadline
  // already past counts as a finished sleep.
  EXPECT_TRUE(sleep_until(SteadyClock::now() - 1s, std::stop_source().get_token()).has_value());
}

TEST(IntervalTest, MissedTickPolicies) {
  const auto t0 = SteadyClock::time_point{} + 1h;
  const auto p = std::chrono::nanoseconds(100ms);
  struct Case {
    const char* what;
    MissedTickBehavior behavior;
    // Both durations are offsets from the due time t0, with a period of 100 ms. Taken 350 ms late,
    // Burst gives 0 + 100, Delay gives 350 + 100, and Skip gives 400, the next multiple. At
    // exactly 100 ms late Skip gives 200, since the next tick must lie after now.
    SteadyClock::duration taken_after_due;
    SteadyClock::duration next_after_due;
  };
  const Case cases[] = {
      {"on time, burst", MissedTickBehavior::Burst, 0ms, 100ms},
      {"on time, delay", MissedTickBehavior::Delay, 0ms, 100ms},
      {"on time, skip", MissedTickBehavior::Skip, 0ms, 100ms},
      {"3.5 periods late, burst keeps the schedule", MissedTickBehavior::Burst, 350ms, 100ms},
      {"3.5 periods late, delay restarts from now", MissedTickBehavior::Delay, 350ms, 450ms},
      {"3.5 periods late, skip to next multiple", MissedTickBehavior::Skip, 350ms, 400ms},
      {"slightly late, skip", MissedTickBehavior::Skip, 10ms, 100ms},
      {"exactly one period late, skip", MissedTickBehavior::Skip, 100ms, 200ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Interval::next_after(t0, t0 + c.taken_after_due, p, c.behavior), t0 + c.next_after_due) << c.what;
  }
}

TEST(IntervalTest, FirstTickAtOnceThenOnSchedule) {
  const auto start = SteadyClock::now();
  Interval interval(1ms, MissedTickBehavior::Burst, start);
  // tick returns the scheduled time, not the time of waking, so exact equality holds however late
  // the thread runs.
  EXPECT_EQ(interval.tick(), start);
  EXPECT_EQ(interval.tick(), start + 1ms);
  EXPECT_EQ(interval.tick(), start + 2ms);
  std::stop_source stop;
  stop.request_stop();
  // start + 3 ms may already have passed here; the stopped token still has to win over a tick that
  // is due.
  EXPECT_EQ(interval.tick(stop.get_token()), std::unexpected(Cancelled{}));
  interval.reset();
  EXPECT_GT(interval.next_due(), start + 2ms);
}

// What the callbacks of one queue saw, in order.
struct Fired {
  // Guards seen, which the queue's thread may write while the test thread waits or reads.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> seen;

  // The callback keeps a pointer to this Fired, so the object must outlive each queue it is handed
  // to.
  TimerQueue::Callback record(std::string name) {
    return [this, name = std::move(name)](bool due) {
      {
        std::lock_guard lock(mutex);
        seen.push_back(name + (due ? ":due" : ":stopped"));
      }
      cv.notify_all();
    };
  }
  void wait_for(size_t count) {
    std::unique_lock lock(mutex);
    // There is no timeout: a callback that never comes shows up as a hanging test.
    cv.wait(lock, [&] { return seen.size() >= count; });
  }
};

TEST(TimerQueueTest, DueInDeadlineOrderAndAStopFiresAtOnce) {
  Fired fired;  // outlives the queue, whose destructor fires what is left
  TimerQueue queue;
  const auto now = SteadyClock::now();
  std::stop_source stop_later;
  std::stop_source stopped;
  stopped.request_stop();
  queue.schedule(now + 1h, stop_later.get_token(), fired.record("hour"));
  // A default stop_token has no stop state, so only its deadline or the queue's end can fire this
  // entry.
  queue.schedule(now + 2h, std::stop_token{}, fired.record("unstoppable"));
  // The queue's thread is held in a callback while two past deadlines are filed: they are
  // filed only once it is inside, so that it cannot take the first of them along with it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The callback shares ownership of the promise, so it stays alive until set_value has returned,
  // even though inside may wake the test thread earlier.
  auto entered = std::make_shared<std::promise<void>>();
  std::future<void> inside = entered->get_future();
  queue.schedule(now - 1h, std::stop_token{}, [released, entered](bool) {
    entered->set_value();
    released.wait();
  });
  inside.wait();
  // Filed with the younger deadline first, so that filing order and deadline order differ.
  queue.schedule(now - 1s, std::stop_token{}, fired.record("late"));
  queue.schedule(now - 2s, std::stop_token{}, fired.record("later"));
  release.set_value();
  fired.wait_for(2);  // oldest first
  EXPECT_EQ(queue.pending(), 2u);
  queue.schedule(now + 3h, stopped.get_token(), fired.record("already-stopped"));
  stop_later.request_stop();  // the hour's wait ends now
  fired.wait_for(4);
  {
    std::lock_guard lock(fired.mutex);
    ASSERT_EQ(fired.seen.size(), 4u);
    EXPECT_EQ(fired.seen[0], "later:due");
    EXPECT_EQ(fired.seen[1], "late:due");
    // The two stops in either order.
    std::vector<std::string> stops{fired.seen[2], fired.seen[3]};
    std::sort(stops.begin(), stops.end());
    EXPECT_EQ(stops, (std::vector<std::string>{"already-stopped:stopped", "hour:stopped"}));
  }
  EXPECT_EQ(queue.pending(), 1u);  // the unstoppable one waits on
}

TEST(TimerQueueTest, DestroyingTheQueueFiresWhatIsLeftAsStopped) {
  Fired fired;
  {
    TimerQueue queue;
    queue.schedule(SteadyClock::now() + 1h, std::stop_source().get_token(), fired.record("hour"));
    EXPECT_EQ(queue.pending(), 1u);
  }  // does not wait for the hour
  EXPECT_EQ(fired.seen, (std::vector<std::string>{"hour:stopped"}));
}

}  // namespace
}  // namespace orvix::platform
