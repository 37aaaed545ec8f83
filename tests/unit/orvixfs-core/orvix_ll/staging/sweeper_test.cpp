/*
 * Covers the background flushing of staged writes, from the rule for one entry up to the running
 * sweeper. The rule and the schedule are tested on made-up entries and times, so those tests need
 * no sleeping: due() names the keys to flush, and record() takes the outcome and sets the back-off
 * that the next due() respects. SweeperTest then sweeps a real log, first by calling
 * LeakyBucket::sweep with chosen times and later through LeakyBucket::start on a task pool. Its
 * `publish` stub notes an address before it succeeds or fails, so failed attempts are counted too.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include "orvixfs-core/orvix_ll/staging/sweeper.h"
#include "platform/tasks/task_pool.h"
#include "platform/timers/timer_queue.h"
#include "tests/unit/orvixfs-core/core_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

using namespace std::chrono_literals;
using orvix::platform::tracing::ScopedSubscriber;

// An hour after the start of the clock, so that taking ages of a few seconds from it does not lead
// to negative time points.
const SweepClock::time_point T0 = SweepClock::time_point(std::chrono::hours(1));

// Ages are counted back from T0, and a negative age gives a point after it. The dirty age comes
// first in this list while SweepEntry takes the write time first, so the two are swapped below.
SweepEntry entry_at(std::uint64_t addr, SweepClock::duration since_dirty, SweepClock::duration since_write, bool dirty = true,
                    bool claimed = false, std::uint64_t generation = 1) {
  return SweepEntry{FileWalKey{addr, 1, vcs_proto::RepoId(7)}, dirty, claimed, T0 - since_write, T0 - since_dirty, generation};
}

TEST(SweepRule, DueWhenQuietOrOldEnough) {
  const SweepSettings settings;  // 100 ms, 500 ms, 500 ms
  struct Case {
    const char* shows;
    SweepEntry entry;
    bool due;
  };
  // Both limits include their end: 500 ms is due and 499 ms is not. The third entry was written 0
  // ms ago and is due through its dirty age alone, so a file that is written without pause still
  // gets published.
  const std::vector<Case> cases = {
      {"quiet for exactly 500 ms", entry_at(1, 500ms, 500ms), true},
      {"written 499 ms ago, dirty 499 ms", entry_at(1, 499ms, 499ms), false},
      {"written just now but dirty for 500 ms", entry_at(1, 500ms, 0ms), true},
      {"clean", entry_at(1, 5s, 5s, false), false},
      {"claimed by a running flush", entry_at(1, 5s, 5s, true, true), false},
      {"time points after now count as too recent", entry_at(1, -1s, -1s), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sweep_entry_due(c.entry, T0, settings), c.due) << c.shows;
  }
}

TEST(SweepSchedule, DueKeysInKeyOrder) {
  SweepSchedule schedule{SweepSettings{}};
  std::vector<SweepEntry> entries = {entry_at(9, 1s, 1s), entry_at(3, 1s, 1s), entry_at(5, 1ms, 1ms)};
  // Shares address 3 with two others to show the order of comparison: the second field decides
  // before the repository ID, so 0 with ID 9 comes ahead of 1 with ID 2.
  entries.push_back(SweepEntry{FileWalKey{3, 0, vcs_proto::RepoId(9)}, true, false, T0 - 1s, T0 - 1s, 1});
  entries.push_back(SweepEntry{FileWalKey{3, 1, vcs_proto::RepoId(2)}, true, false, T0 - 1s, T0 - 1s, 1});
  const auto due = schedule.due(entries, T0);
  // Five entries go in and four come out, because address 5 was written only 1 ms ago.
  ASSERT_EQ(due.size(), 4u);
  EXPECT_EQ(due[0], (FileWalKey{3, 0, vcs_proto::RepoId(9)}));
  EXPECT_EQ(due[1], (FileWalKey{3, 1, vcs_proto::RepoId(2)}));
  EXPECT_EQ(due[2], (FileWalKey{3, 1, vcs_proto::RepoId(7)}));
  EXPECT_EQ(due[3].addr, 9u);
}

TEST(SweepSchedule, TransientFailuresBackOffDoublingToThirtySeconds) {
  SweepSchedule schedule{SweepSettings{}};
  const std::vector<SweepEntry> entries = {entry_at(1, 1s, 1s)};
  const FileWalKey key = entries[0].key;
  SweepClock::time_point now = T0;
  std::vector<std::chrono::milliseconds> delays;
  for (int i = 0; i < 10; ++i) {
    // From the second round on, `now` lies exactly at the end of the last back-off, so this also
    // shows that the wait is over at that moment and not one tick later.
    ASSERT_EQ(schedule.due(entries, now).size(), 1u) << i;
    const auto delay = schedule.record(key, 1, SweepVerdict::BackOff, now);
    EXPECT_EQ(schedule.back_off(key), delay);
    delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
    EXPECT_TRUE(schedule.due(entries, now + delay - 1ms).empty()) << i;
    now += delay;
  }
  // The ninth step would double 25600 ms to 51200 ms and is cut to the limit of 30000 ms, where it
  // stays.
  const std::vector<std::chrono::milliseconds> expected = {200ms,  400ms,   800ms,   1600ms,  3200ms,
                                                           6400ms, 12800ms, 25600ms, 30000ms, 30000ms};
  EXPECT_EQ(delays, expected);
  // A success forgets the back-off.
  (void)schedule.record(key, 1, SweepVerdict::Published, now);
  EXPECT_FALSE(schedule.back_off(key));
}

TEST(SweepSchedule, ABadInputOrFatalFailureBacksOffSlowerAndANewWriteEndsIt) {
  SweepSchedule schedule{SweepSettings{}};
  std::vector<SweepEntry> entries = {entry_at(1, 1s, 1s, true, false, 4)};
  const FileWalKey key = entries[0].key;
  SweepClock::time_point now = T0;
  std::vector<std::chrono::seconds> delays;
  for (int i = 0; i < 11; ++i) {
    ASSERT_EQ(schedule.due(entries, now).size(), 1u) << i;  // never given up
    const auto delay = schedule.record(key, 4, SweepVerdict::SlowBackOff, now);
    EXPECT_EQ(schedule.back_off(key), delay);
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(delay));
    EXPECT_TRUE(schedule.due(entries, now + delay - 1ms).empty()) << i;
    now += delay;
  }
  // The tenth step would be 512 s and is cut to 300 s. The first nine double from 1 s.
  const std::vector<std::chrono::seconds> expected = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
  EXPECT_EQ(delays, expected);

  // A write since the failure retries at the next sweep, from the first step again.
  (void)schedule.record(key, 4, SweepVerdict::SlowBackOff, now);
  entries[0].generation = 5;
  // The failure was recorded for generation 4 and the entry now has 5, which lifts the wait after
  // 1 ms although 300 s were set.
  ASSERT_EQ(schedule.due(entries, now + 1ms).size(), 1u);
  EXPECT_EQ(schedule.record(key, 5, SweepVerdict::SlowBackOff, now), SweepSchedule::kFirstSlowBackOff);
  // A transient failure after it takes the transient pace.
  EXPECT_EQ(schedule.record(key, 5, SweepVerdict::BackOff, now), 200ms);
  // Once clean (published elsewhere) the key is forgotten.
  entries[0].dirty = false;
  // Seeing the key clean is enough for due() to drop its back-off; no call to record() is needed.
  EXPECT_TRUE(schedule.due(entries, now).empty());
  EXPECT_FALSE(schedule.back_off(key));
}

// Neither error class ends the retries: bad input and fatal failures only get the slower pace.
TEST(SweepSchedule, VerdictByErrorClass) {
  EXPECT_EQ(sweep_verdict(std::nullopt), SweepVerdict::Published);
  EXPECT_EQ(sweep_verdict(ErrorClass::Transient), SweepVerdict::BackOff);
  EXPECT_EQ(sweep_verdict(ErrorClass::BadInput), SweepVerdict::SlowBackOff);
  EXPECT_EQ(sweep_verdict(ErrorClass::Fatal), SweepVerdict::SlowBackOff);
}

class SweeperTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    build_mount();
    data->blobs[blob_oid(0x22)] = bytes_of("stored");
    publish = [this](const FileWalKey& key, std::uint64_t, const std::optional<orvix_data::WriteBase>&,
                     std::span<const std::uint8_t>) -> std::expected<WalVersion, LlError> {
      // In the test with a started sweeper this runs on a thread of the pool while the test body
      // reads the list, so both sides take the mutex.
      std::lock_guard lock(mutex);
      flushed.push_back(key.addr);
      if (failure) {
        return std::unexpected(*failure);
      }
      return WalVersion{};
    };
  }
  // Returns a copy made under the lock, for use while a sweep may still be running.
  std::vector<std::uint64_t> flushed_now() {
    std::lock_guard lock(mutex);
    return flushed;
  }

  std::mutex mutex;
  std::vector<std::uint64_t> flushed;
  std::optional<LlError> failure;
};

TEST_F(SweeperTest, ASweepFlushesDueEntriesInKeyOrder) {
  const auto b = held_file(repo, "b");
  const auto a = held_file(repo, "a");
  for (auto addr : {a, b}) {
    ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key_of(addr), 0, bytes_of("x")));
  }
  SweepSchedule schedule(wal->sweep_settings());
  // Taken after the writes, so their age at this time is far below the quiet period. The later
  // sweep gets a time 600 ms ahead instead of a real pause.
  const auto now = SweepClock::now();
  LeakyBucket::sweep(*wal, schedule, now, StagingOps::sweep_flusher(ll));  // just written: not due
  EXPECT_TRUE(flushed.empty());
  LeakyBucket::sweep(*wal, schedule, now + 600ms, StagingOps::sweep_flusher(ll));
  EXPECT_EQ(flushed, (std::vector<std::uint64_t>{std::min(a, b), std::max(a, b)}));
  EXPECT_TRUE(wal->dirty_keys().empty());
}

TEST_F(SweeperTest, AFileThatFailsWithoutAWriteIsRetriedUntilItIsPublished) {
  auto capture = std::make_shared<RecordingSubscriber>();
  ScopedSubscriber scoped(capture);
  const auto f = held_file(repo, "f");
  const FileWalKey key = key_of(f);
  ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key, 0, bytes_of("x")));
  struct Failure {
    LlError error;
    const char* class_name;
  };
  const Failure failures[] = {
      {LlError(LlError::InvalidArgument{"refused"}), "bad-input"},
      {LlError::internal("broken"), "fatal"},
  };
  SweepSchedule schedule(wal->sweep_settings());
  // One second ahead, so that the entry is already due at the first sweep.
  auto now = SweepClock::now() + 1s;
  for (const auto& step : failures) {
    failure = step.error;
    const std::size_t before = flushed_now().size();
    LeakyBucket::sweep(*wal, schedule, now, StagingOps::sweep_flusher(ll));
    // Only 100 ms after a failure whose back-off is at least 1 s, so of the two sweeps just one
    // reaches the stub.
    LeakyBucket::sweep(*wal, schedule, now + 100ms, StagingOps::sweep_flusher(ll));  // backing off
    EXPECT_EQ(flushed_now().size(), before + 1) << step.class_name;
    const auto logged = capture->with_message("write_wal sweeper: flush failed");
    ASSERT_FALSE(logged.empty());
    bool has_class = false;
    for (const auto& field : logged.back().fields) {
      if (field.name == "class") has_class = field.value == step.class_name;
    }
    EXPECT_TRUE(has_class) << step.class_name;
    // Jumps to the end of the back-off, which is 1 s after the first failure and 2 s after the
    // second, since the generation of the entry has not changed in between.
    now += *schedule.back_off(key);
  }
  EXPECT_TRUE(wal->is_dirty(key));
  // Mended on the service's side: the next retry publishes without a new write.
  failure.reset();
  LeakyBucket::sweep(*wal, schedule, now, StagingOps::sweep_flusher(ll));
  // Two refused attempts and the successful one.
  EXPECT_EQ(flushed_now().size(), 3u);
  EXPECT_FALSE(wal->is_dirty(key));
}

// A spawner that counts the sweeps started and running, and holds `held` while the sweeper keeps it.
struct CountingSpawner {
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  // The closure made by on() holds a copy, so use_count tells whether someone still keeps a
  // spawner.
  std::shared_ptr<int> held = std::make_shared<int>(0);

  TaskSpawner on(orvix::platform::TaskPool& pool) {
    // `this` and `pool` are plain references: both objects must outlive the tasks that are spawned
    // through the closure.
    return [this, &pool, held = held](std::function<void(std::stop_token)> task) {
      // The task itself does not copy `held`, so a queued or running sweep does not raise the use
      // count.
      return pool.spawn([this, task = std::move(task)](std::stop_token stop) {
        ++running;
        ++started;
        task(stop);
        --running;
      });
    };
  }
};

TEST_F(SweeperTest, TheSweeperPublishesQuietEntriesAndStopsWithTheLog) {
  orvix::platform::TaskPool pool(orvix::platform::TaskPoolOptions{"sweeper-test", 1, 4});
  CountingSpawner counting;
  const TaskSpawner spawn = counting.on(pool);
  LeakyBucket::start(wal, spawn, StagingOps::sweep_flusher(ll));
  {
    auto capture = std::make_shared<RecordingSubscriber>();
    ScopedSubscriber scoped(capture);
    LeakyBucket::start(wal, spawn, StagingOps::sweep_flusher(ll));
    EXPECT_EQ(capture->with_message("LeakyBucket::start called twice; ignoring").size(), 1u);
  }
  const auto f = held_file(repo, "f");
  ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key_of(f), 0, bytes_of("x")));
  // Polls for at most 300 * 10 ms = 3 s and ends as soon as the entry is clean.
  for (int i = 0; i < 300 && wal->is_dirty(key_of(f)); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(wal->is_dirty(key_of(f)));
  EXPECT_EQ(flushed_now().size(), 1u);
  EXPECT_GT(counting.started.load(), 1);  // one task per sweep

  // The log's teardown withdraws the tick and lets go of the spawner at once.
  {
    auto slot = wal->sweeper_slot().lock();
    // First no new sweep may start, then a running one is waited for. The other way round, a sweep
    // could begin right after the wait.
    slot->stop();
    slot->join_running();
    EXPECT_FALSE(slot->sweep_in_flight());
  }
  EXPECT_EQ(counting.held.use_count(), 2);  // `counting` and `spawn`
  EXPECT_EQ(counting.running.load(), 0);
  // The log and the core belong to the fixture and would outlive the pool and `counting`, which
  // are local. They are let go here while both still exist.
  wal.reset();
  ll.reset();
}

TEST_F(SweeperTest, AnIdleSweeperRunsNoTaskAndItsLogGoesAtOnce) {
  auto scratch = ScratchDir::create_in_temp("orvixfs-sweeper-test");
  ASSERT_TRUE(scratch.has_value());
  auto heap = MmapHeap::create(std::move(*scratch), 1 << 20);
  ASSERT_TRUE(heap.has_value());
  WalConfig config;
  // Long enough that only the first sweep can happen during the test.
  config.period = std::chrono::hours(1);
  auto idle = FileWal::create(std::move(*heap), config);

  orvix::platform::TaskPool pool(orvix::platform::TaskPoolOptions{"sweeper-test", 1, 4});
  CountingSpawner counting;
  LeakyBucket::start(idle, counting.on(pool), StagingOps::sweep_flusher(ll));
  // The first sweep runs at once; the next one is an hour away.
  for (int i = 0; i < 300 && (counting.started.load() == 0 || idle->sweeper_slot().lock()->sweep_in_flight()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(counting.started.load(), 1);
  EXPECT_EQ(counting.running.load(), 0);  // no worker waits for the tick
  // The waiting tick is a timer and holds no worker. The queue is shared, so timers of others may
  // be in it and the check is only for a lower bound.
  EXPECT_GE(orvix::platform::TimerQueue::shared().pending(), 1u);
  EXPECT_EQ(counting.held.use_count(), 2);  // `counting` and the sweeper

  idle.reset();  // does not wait for the hour
  // Only the copy in `counting` is left, so the sweeper gave up its spawner together with the log.
  EXPECT_EQ(counting.held.use_count(), 1);
  EXPECT_EQ(counting.started.load(), 1);
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
