#include "orvixfs-core/orvix_ll/staging/sweeper.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "platform/timers/interval.h"
#include "platform/tracing.h"

namespace orvixfs_core {

namespace {
constexpr const char* kBucketTarget = "orvixfs_core::leaky_bucket";
constexpr const char* kWalTarget = "orvixfs_core::write_wal";
}  // namespace

bool FileWalKeyLess::operator()(const orvix_ll::FileWalKey& a, const orvix_ll::FileWalKey& b) const noexcept {
  return std::make_tuple(a.addr, a.incarnation, a.repo_id.value()) < std::make_tuple(b.addr, b.incarnation, b.repo_id.value());
}

bool sweep_entry_due(const SweepEntry& entry, SweepClock::time_point now, const SweepSettings& settings) {
  if (!entry.dirty || entry.claimed) {
    return false;
  }
  const bool quiet = entry.last_write <= now && now - entry.last_write >= settings.quiet_after;
  const bool old = entry.dirty_since <= now && now - entry.dirty_since >= settings.max_dirty_age;
  return quiet || old;
}

SweepVerdict sweep_verdict(std::optional<orvix_ll::ErrorClass> failure) {
  if (!failure) {
    return SweepVerdict::Published;
  }
  return *failure == orvix_ll::ErrorClass::Transient ? SweepVerdict::BackOff : SweepVerdict::SlowBackOff;
}

std::vector<orvix_ll::FileWalKey> SweepSchedule::due(std::span<const SweepEntry> entries, SweepClock::time_point now) {
  std::vector<orvix_ll::FileWalKey> out;
  std::unordered_set<orvix_ll::FileWalKey, orvix_ll::FileWalKeyHash> dirty;
  for (const SweepEntry& entry : entries) {
    if (entry.dirty) {
      dirty.insert(entry.key);
    }
    if (!sweep_entry_due(entry, now, settings_)) {
      continue;
    }
    if (auto it = keys_.find(entry.key); it != keys_.end()) {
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

std::chrono::nanoseconds SweepSchedule::record(const orvix_ll::FileWalKey& key, std::uint64_t generation, SweepVerdict verdict,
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
  state.delay = std::min(state.delay.count() == 0 ? first : 2 * state.delay, cap);
  state.retry_at = now + state.delay;
  state.slow_at = slow ? std::optional<std::uint64_t>(generation) : std::nullopt;
  return state.delay;
}

std::optional<std::chrono::nanoseconds> SweepSchedule::back_off(const orvix_ll::FileWalKey& key) const {
  if (auto it = keys_.find(key); it != keys_.end()) {
    return it->second.delay;
  }
  return std::nullopt;
}

void LeakyBucket::sweep(FileWal& wal, SweepSchedule& schedule, SweepClock::time_point now, const WalFlusher& flush) {
  const std::vector<SweepEntry> entries = wal.sweep_entries();
  const std::vector<orvix_ll::FileWalKey> keys = schedule.due(entries, now);
  for (const orvix_ll::FileWalKey& key : keys) {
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
    const orvix_ll::ErrorClass error_class = error.error_class();
    const auto delay = schedule.record(key, generation, sweep_verdict(error_class), now);
    ORVIX_WARN(kWalTarget, "write_wal sweeper: flush failed", {"err", error.debug_form()},
               {"class", std::string(orvix_ll::error_class_name(error_class))}, {"key", key.debug_form()},
               {"retry_in_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count())});
  }
}

void LeakyBucket::start(const std::shared_ptr<FileWal>& wal, const TaskSpawner& spawn, WalFlusher flush) {
  std::weak_ptr<FileWal> weak = wal;
  const SweepSettings settings = wal->sweep_settings();
  auto slot = wal->sweeper_slot().lock();
  if (slot->valid()) {
    ORVIX_WARN(kBucketTarget, "LeakyBucket::start called twice; ignoring");
    return;
  }
  *slot = spawn([weak = std::move(weak), settings, flush = std::move(flush)](std::stop_token stop) {
    orvix::platform::Interval interval(settings.period, orvix::platform::MissedTickBehavior::Burst);
    SweepSchedule schedule(settings);
    for (;;) {
      if (!interval.tick(stop)) {
        return;  // the runtime is stopping
      }
      auto strong = weak.lock();
      if (strong == nullptr) {
        return;
      }
      sweep(*strong, schedule, SweepClock::now(), flush);
    }
  });
}

}  // namespace orvixfs_core
