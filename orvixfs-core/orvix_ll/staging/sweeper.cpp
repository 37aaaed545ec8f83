#include "orvixfs-core/orvix_ll/staging/sweeper.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "platform/interval.h"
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
  return *failure == orvix_ll::ErrorClass::Transient ? SweepVerdict::BackOff : SweepVerdict::Stop;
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
      if (it->second.stopped_at) {
        if (*it->second.stopped_at == entry.generation) {
          continue;  // not written since the failure that stopped it
        }
        keys_.erase(it);  // written again: a fresh start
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

bool SweepSchedule::record(const orvix_ll::FileWalKey& key, std::uint64_t generation, SweepVerdict verdict,
                           SweepClock::time_point now) {
  switch (verdict) {
    case SweepVerdict::Published: keys_.erase(key); return false;
    case SweepVerdict::BackOff: {
      KeyState& state = keys_[key];
      state.stopped_at.reset();
      state.delay = state.delay.count() == 0 ? 2 * settings_.period : std::min(2 * state.delay, kMaxBackOff);
      state.delay = std::min(state.delay, kMaxBackOff);
      state.retry_at = now + state.delay;
      return false;
    }
    case SweepVerdict::Stop: {
      KeyState& state = keys_[key];
      const bool first = state.stopped_at != generation;
      state.stopped_at = generation;
      return first;
    }
  }
  return false;
}

std::optional<std::chrono::nanoseconds> SweepSchedule::back_off(const orvix_ll::FileWalKey& key) const {
  if (auto it = keys_.find(key); it != keys_.end() && !it->second.stopped_at) {
    return it->second.delay;
  }
  return std::nullopt;
}

void LeakyBucket::sweep(FileWal& wal, SweepSchedule& schedule, SweepClock::time_point now) {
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
    auto flushed = wal.flush_key(key);
    if (flushed) {
      (void)schedule.record(key, generation, SweepVerdict::Published, now);
      continue;
    }
    const WalError& error = flushed.error();
    ORVIX_WARN(kWalTarget, "write_wal sweeper: flush failed", {"err", error.debug_form()});
    const SweepVerdict verdict = sweep_verdict(error.error_class());
    if (schedule.record(key, generation, verdict, now)) {
      ORVIX_WARN(kWalTarget, "write_wal sweeper: automatic retries of this file stop until it is written again",
                 {"key", key.debug_form()}, {"err", error.debug_form()});
    }
  }
}

void LeakyBucket::start(const std::shared_ptr<FileWal>& wal, const TaskSpawner& spawn) {
  std::weak_ptr<FileWal> weak = wal;
  const SweepSettings settings = wal->sweep_settings();
  auto slot = wal->sweeper_slot().lock();
  if (slot->valid()) {
    ORVIX_WARN(kBucketTarget, "LeakyBucket::start called twice; ignoring");
    return;
  }
  *slot = spawn([weak = std::move(weak), settings](std::stop_token stop) {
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
      sweep(*strong, schedule, SweepClock::now());
    }
  });
}

}  // namespace orvixfs_core
