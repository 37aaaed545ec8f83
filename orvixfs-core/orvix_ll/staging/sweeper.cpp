/*
 * Flushes dirty log entries in the background without a thread that waits between sweeps.
 * LeakyBucket::start makes a SweepLoop and files the first tick; a due tick spawns a sweep task,
 * and that task files the next tick as its last step, so the sweeps of one log follow one another
 * and their schedule needs no lock. A sweep copies the state of the entries, lets
 * SweepSchedule::due choose the keys, flushes them one at a time and hands each outcome to
 * SweepSchedule::record, which sets the wait that later calls of due respect.
 */
#include "orvixfs-core/orvix_ll/staging/sweeper.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "platform/sync/plain_mutex.h"
#include "platform/timers/interval.h"
#include "platform/timers/timer_queue.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_ll {

namespace {
constexpr const char* kBucketTarget = "orvixfs_core::leaky_bucket";
constexpr const char* kWalTarget = "orvixfs_core::write_wal";
}  // namespace

bool FileWalKeyLess::operator()(const FileWalKey& a, const FileWalKey& b) const noexcept {
  return std::make_tuple(a.addr, a.incarnation, a.repo_id.value()) < std::make_tuple(b.addr, b.incarnation, b.repo_id.value());
}

// With the default settings, a file written every 100 ms is not quiet after 500 ms, but its oldest
// unpublished change is then 500 ms old, so the entry is due all the same.
bool sweep_entry_due(const SweepEntry& entry, SweepClock::time_point now, const SweepSettings& settings) {
  if (!entry.dirty || entry.claimed) {
    return false;
  }
  const bool quiet = entry.last_write <= now && now - entry.last_write >= settings.quiet_after;
  const bool old = entry.dirty_since <= now && now - entry.dirty_since >= settings.max_dirty_age;
  return quiet || old;
}

// No failure means that the flush succeeded. Transient alone gets the quick pace; the other error
// classes get the slow one.
SweepVerdict sweep_verdict(std::optional<errors::ErrorClass> failure) {
  if (!failure) {
    return SweepVerdict::Published;
  }
  return *failure == errors::ErrorClass::Transient ? SweepVerdict::BackOff : SweepVerdict::SlowBackOff;
}

std::vector<FileWalKey> SweepSchedule::due(std::span<const SweepEntry> entries, SweepClock::time_point now) {
  std::vector<FileWalKey> out;
  std::unordered_set<FileWalKey, FileWalKeyHash> dirty;
  for (const SweepEntry& entry : entries) {
    // Gathered before the due check, so that a key that is dirty but claimed or too recent keeps
    // its back-off through the erase below.
    if (entry.dirty) {
      dirty.insert(entry.key);
    }
    if (!sweep_entry_due(entry, now, settings_)) {
      continue;
    }
    if (auto it = keys_.find(entry.key); it != keys_.end()) {
      // A transient back-off has no slow_at, so a new write does not shorten it.
      if (it->second.slow_at && *it->second.slow_at != entry.generation) {
        keys_.erase(it);  // written since the failure: a fresh start
      } else if (now < it->second.retry_at) {
        continue;
      }
    }
    out.push_back(entry.key);
  }
  std::erase_if(keys_, [&](const auto& item) { return !dirty.contains(item.first); });
  std::sort(out.begin(), out.end(), FileWalKeyLess{});
  return out;
}

std::chrono::nanoseconds SweepSchedule::record(const FileWalKey& key, std::uint64_t generation, SweepVerdict verdict,
                                               SweepClock::time_point now) {
  if (verdict == SweepVerdict::Published) {
    keys_.erase(key);
    return std::chrono::nanoseconds(0);
  }
  KeyState& state = keys_[key];
  const bool slow = verdict == SweepVerdict::SlowBackOff;
  const std::chrono::nanoseconds first = slow ? kFirstSlowBackOff : 2 * settings_.period;
  const std::chrono::nanoseconds cap = slow ? kMaxSlowBackOff : kMaxBackOff;
  // A change of pace starts the new pace from its first step.
  if (state.slow_at.has_value() != slow) {
    state.delay = std::chrono::nanoseconds(0);
  }
  // With a 100 ms period, transient failures wait 200 ms, 400 ms and so on up to 25.6 s, then 30
  // s. Slow ones wait 1 s, 2 s and so on up to 256 s, then 300 s.
  state.delay = std::min(state.delay.count() == 0 ? first : 2 * state.delay, cap);
  state.retry_at = now + state.delay;
  // Must be cleared on a transient failure, because its presence also tells which pace the stored
  // delay belongs to.
  state.slow_at = slow ? std::optional<std::uint64_t>(generation) : std::nullopt;
  return state.delay;
}

std::optional<std::chrono::nanoseconds> SweepSchedule::back_off(const FileWalKey& key) const {
  if (auto it = keys_.find(key); it != keys_.end()) {
    return it->second.delay;
  }
  return std::nullopt;
}

void LeakyBucket::sweep(FileWal& wal, SweepSchedule& schedule, SweepClock::time_point now, const WalFlusher& flush) {
  const std::vector<SweepEntry> entries = wal.sweep_entries();
  const std::vector<FileWalKey> keys = schedule.due(entries, now);
  for (const FileWalKey& key : keys) {
    // Taken from the entries copied before the flush. If a write lands after that copy, the next
    // sweep sees another generation and ends a slow back-off, at worst one attempt too early.
    std::uint64_t generation = 0;
    for (const SweepEntry& entry : entries) {
      if (entry.key == key) {
        generation = entry.generation;
        break;
      }
    }
    auto flushed = flush(wal, key);
    if (flushed) {
      (void)schedule.record(key, generation, SweepVerdict::Published, now);
      continue;
    }
    const WalError& error = flushed.error();
    const errors::ErrorClass error_class = error.error_class();
    const auto delay = schedule.record(key, generation, sweep_verdict(error_class), now);
    ORVIX_WARN(kWalTarget, "write_wal sweeper: flush failed", {"err", error.debug_form()},
               {"class", std::string(errors::error_class_name(error_class))}, {"key", key.debug_form()},
               {"retry_in_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count())});
  }
}

// One sweeper: its schedule, its next tick and the spawner of its sweeps. Held by the log's slot,
// by the pending tick and by the sweep in flight.
struct SweepLoop {
  SweepLoop(std::weak_ptr<FileWal> log, SweepSettings settings, TaskSpawner spawner, WalFlusher flusher)
      : wal(std::move(log)),
        flush(std::move(flusher)),
        schedule(settings),
        next_due(SweepClock::now()),
        spawn(std::move(spawner)) {}

  const std::weak_ptr<FileWal> wal;
  const WalFlusher flush;
  SweepSchedule schedule;           // the sweep in flight only
  SweepClock::time_point next_due;  // likewise
  std::stop_source stop;            // the log's stop: withdraws the pending tick

  orvix::platform::PlainMutex mutex;          // leaf
  TaskSpawner spawn ORVIX_GUARDED_BY(mutex);  // released by stop()
  orvix::platform::JoinHandle<void> in_flight ORVIX_GUARDED_BY(mutex);
};

namespace {

void file_tick(const std::shared_ptr<SweepLoop>& loop);

// Spawns the sweep of a tick that came due; nothing once stopped or refused.
void start_sweep(const std::shared_ptr<SweepLoop>& loop) {
  // stop() takes the same mutex after requesting the stop, so once it has returned, no sweep can
  // be spawned here.
  orvix::platform::PlainLock lock(loop->mutex);
  if (loop->stop.stop_requested() || !loop->spawn) return;
  loop->in_flight = loop->spawn([loop](std::stop_token stop) {
    if (stop.stop_requested() || loop->stop.stop_requested()) return;  // the runtime or the log stopped it
    {
      // The strong reference ends with this block, before the next tick is filed. If it is the
      // last one, the log's destructor runs on this task and requests the stop that the check
      // below sees.
      auto strong = loop->wal.lock();
      if (strong == nullptr) return;
      LeakyBucket::sweep(*strong, loop->schedule, SweepClock::now(), loop->flush);
    }
    if (stop.stop_requested() || loop->stop.stop_requested()) return;
    loop->next_due = orvix::platform::Interval::next_after(loop->next_due, SweepClock::now(), loop->schedule.settings().period,
                                                           orvix::platform::MissedTickBehavior::Burst);
    file_tick(loop);
  });
}

void file_tick(const std::shared_ptr<SweepLoop>& loop) {
  // A callback with `due` false starts nothing, and that ends the chain, since after the first
  // tick it is the sweep that files the next one.
  orvix::platform::TimerQueue::shared().schedule(loop->next_due, loop->stop.get_token(), [loop](bool due) {
    if (due) start_sweep(loop);
  });
}

}  // namespace

void SweeperSlot::stop() {
  if (!loop_) return;
  loop_->stop.request_stop();
  // Declared outside the block, so that whatever the spawner captured is destroyed after the mutex
  // is released.
  TaskSpawner spawn;
  {
    orvix::platform::PlainLock lock(loop_->mutex);
    spawn = std::move(loop_->spawn);
    // A moved-from std::function has an unspecified state; start_sweep tests this one for
    // emptiness.
    loop_->spawn = nullptr;
  }
}

void SweeperSlot::join_running() const {
  if (!loop_) return;
  orvix::platform::JoinHandle<void> running;
  {
    orvix::platform::PlainLock lock(loop_->mutex);
    // The handle is moved out so that the wait happens without the mutex, which start_sweep and
    // stop() need.
    running = std::move(loop_->in_flight);
  }
  if (running.valid()) (void)running.join();
}

bool SweeperSlot::sweep_in_flight() const {
  if (!loop_) return false;
  orvix::platform::PlainLock lock(loop_->mutex);
  return loop_->in_flight.valid() && !loop_->in_flight.is_finished();
}

void LeakyBucket::start(const std::shared_ptr<FileWal>& wal, const TaskSpawner& spawn, WalFlusher flush) {
  // Held to the end of the call, so two concurrent starts cannot both find the slot empty.
  auto slot = wal->sweeper_slot().lock();
  if (slot->valid()) {
    ORVIX_WARN(kBucketTarget, "LeakyBucket::start called twice; ignoring");
    return;
  }
  slot->loop_ = std::make_shared<SweepLoop>(wal, wal->sweep_settings(), spawn, std::move(flush));
  file_tick(slot->loop_);
}

}  // namespace orvixfs_core::orvix_ll
