#pragma once
// The sweeper: a background job per file system that publishes write-ahead-log entries nobody
// flushes explicitly. Every `period` it picks the entries that are dirty, not being flushed, and
// quiet for `quiet_after` or dirty for `max_dirty_age`, and flushes them one after another in key
// order through the flush the core gives it. LeakyBucket::start starts it.
//
// Each sweep is a task of its own: it ends by filing the next tick with the process's timer
// queue, whose callback spawns the next sweep, so no thread waits between sweeps. Stopping the
// sweeper (the log going) withdraws the pending tick at once; a sweep running then finishes,
// holding the log, and files no further tick.
//
// A failed flush backs its key off: a transient failure for twice the period, doubling up to
// 30 s; a failure that a plain retry is unlikely to mend (bad input, fatal) for 1 s, doubling up
// to 5 min, and a new write of the file retries it at the next sweep. Every failure is logged
// with its class. No key is given up while it is dirty. Explicit flushes are not affected.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "orvixfs-core/errors/error_class.h"
#include "orvixfs-core/orvix_ll/inode/file_wal_key.h"
#include "platform/tasks/task.h"

namespace orvixfs_core::orvix_ll {

class FileWal;
class WalError;

// Publishes one entry of the log (the core claims, publishes and completes it).
using WalFlusher = std::function<std::expected<void, WalError>(FileWal&, const FileWalKey&)>;

using SweepClock = std::chrono::steady_clock;

// Starts a boxed task on the background runtime and returns its handle.
using TaskSpawner = std::function<orvix::platform::JoinHandle<void>(std::function<void(std::stop_token)>)>;

// Orders keys by addr, then incarnation, then repo_id, each as an unsigned number.
struct FileWalKeyLess {
  bool operator()(const FileWalKey& a, const FileWalKey& b) const noexcept;
};

struct SweepSettings {
  std::chrono::nanoseconds period{std::chrono::milliseconds(100)};  // must be non-zero
  std::chrono::nanoseconds quiet_after{std::chrono::milliseconds(500)};
  std::chrono::nanoseconds max_dirty_age{std::chrono::milliseconds(500)};
};

// One write-ahead-log entry as a sweep sees it, read under its bucket lock.
struct SweepEntry {
  FileWalKey key;
  bool dirty = false;
  bool claimed = false;
  SweepClock::time_point last_write{};
  SweepClock::time_point dirty_since{};
  std::uint64_t generation = 0;
};

// Dirty, not claimed, and quiet or old enough at `now` (a time point later than `now` counts as
// too recent).
[[nodiscard]] bool sweep_entry_due(const SweepEntry& entry, SweepClock::time_point now, const SweepSettings& settings);

// What the sweeper does after a flush of a key.
enum class SweepVerdict : std::uint8_t {
  Published,    // forget the key's failures
  BackOff,      // a transient failure: wait before the next automatic attempt
  SlowBackOff,  // bad input or fatal: wait longer, or until the key is written again
};
[[nodiscard]] SweepVerdict sweep_verdict(std::optional<errors::ErrorClass> failure);

// The sweeper's memory between sweeps: per-key back-off. Not synchronised; one sweeper task owns
// it.
class SweepSchedule {
 public:
  static constexpr std::chrono::nanoseconds kMaxBackOff = std::chrono::seconds(30);
  static constexpr std::chrono::nanoseconds kFirstSlowBackOff = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds kMaxSlowBackOff = std::chrono::minutes(5);

  explicit SweepSchedule(SweepSettings settings) : settings_(settings) {}

  // The due keys of `entries` at `now` in ascending key order, without keys that are backing
  // off. A slow back-off ends early when the entry was written since the failure. Forgets keys
  // that are no longer dirty.
  [[nodiscard]] std::vector<FileWalKey> due(std::span<const SweepEntry> entries, SweepClock::time_point now);

  // Folds in a flush of `key` whose entry stood at `generation` when the sweep picked it.
  // Returns the back-off the key now waits (zero once published).
  std::chrono::nanoseconds record(const FileWalKey& key, std::uint64_t generation, SweepVerdict verdict,
                                  SweepClock::time_point now);

  // The back-off the key waits now; none when it has none.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> back_off(const FileWalKey& key) const;
  [[nodiscard]] const SweepSettings& settings() const { return settings_; }

 private:
  struct KeyState {
    std::chrono::nanoseconds delay{0};
    SweepClock::time_point retry_at{};
    std::optional<std::uint64_t> slow_at;  // the generation a slow back-off applies to
  };

  SweepSettings settings_;
  std::map<FileWalKey, KeyState, FileWalKeyLess> keys_;
};

struct SweepLoop;

// The log's hold on its sweeper.
class SweeperSlot {
 public:
  SweeperSlot() = default;
  SweeperSlot(const SweeperSlot&) = delete;
  SweeperSlot& operator=(const SweeperSlot&) = delete;
  ~SweeperSlot() { stop(); }

  [[nodiscard]] bool valid() const noexcept { return loop_ != nullptr; }
  // Withdraws the pending tick and lets go of the spawner; a sweep running now finishes. Never
  // waits.
  void stop();
  // Waits for the sweep running now, if any; after stop() no other one starts.
  void join_running() const;
  // Whether a sweep task is queued or running (false while the sweeper waits for its tick).
  [[nodiscard]] bool sweep_in_flight() const;

 private:
  friend class LeakyBucket;
  std::shared_ptr<SweepLoop> loop_;
};

class LeakyBucket {
 public:
  // Starts the sweeper of `wal` with `spawn`, once per log: a second call logs "LeakyBucket::start
  // called twice; ignoring" and changes nothing. Its tasks hold the log only weakly; the sweeper
  // ends when the log stops it or is gone at a tick, or when a sweep's task is stopped or refused
  // (the runtime shutting down). `spawn` must stay callable until the log stops the sweeper,
  // which releases it. Never fails.
  static void start(const std::shared_ptr<FileWal>& wal, const TaskSpawner& spawn, WalFlusher flush);

  // One sweep at `now`: walks the log, flushes the due keys in order with `flush`, logs failures
  // and folds them into `schedule`. The task calls it at every tick; tests call it with their own
  // clock.
  static void sweep(FileWal& wal, SweepSchedule& schedule, SweepClock::time_point now, const WalFlusher& flush);
};

}  // namespace orvixfs_core::orvix_ll
