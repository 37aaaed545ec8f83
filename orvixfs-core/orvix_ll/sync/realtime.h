#pragma once
// The realtime synchronisation of a file system's repositories: per repository a registration
// (RealtimeWatch) with two watch tasks, the evolution-log task and the change-operation task, the
// hint buffer between them, the resets they lead to, and the refresh after a stale write.
//
// The tasks run through the file system's TaskSpawner and hold only a weak reference to the
// OrvixLL: a strong one only while they check their currency or process one event, never while
// they wait on a stream or for a reconnect. A watch task is a chain of short steps: a read of its
// stream is a callback registration whose item is handled by a new step, and the reconnect delay
// is a timer registration whose callback spawns the step that opens the next stream, so no thread
// waits for an item or a delay.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "orvix-dev/client/errors/vcs_error.h"
#include "orvixfs-core/orvix_data/data_error.h"
#include "orvixfs-core/orvix_ll/inode/ll_error.h"
#include "orvixfs-core/orvix_ll/sync/realtime_watcher.h"
#include "orvixfs-core/orvix_ll/sync/startup.h"
#include "platform/tasks/task.h"
#include "platform/timers/timer_queue.h"
#include "vcs-proto/ids/change_id.h"
#include "vcs-proto/ids/object_oid.h"

namespace orvixfs_core::orvix_ll {

class OrvixLL;

// Where a commit advance leaves the change: the op position its commit covers, and the commit.
struct InvalidationBase {
  std::uint64_t through_op_id = 0;
  vcs_proto::CommitOid commit_oid{};
  // The commit's root tree, when it was read before the gate (VcsOps::prefetch_reset_trees).
  std::optional<vcs_proto::TreeOid> root_tree;
};

// The resets of a repository's local view that the realtime synchronisation chooses between.
// enable_realtime installs the core's own; tests may replace them (RealtimeOps::set_repo_resets).
// Without resets an invalidation fails and nothing is reset.
class RepoResets {
 public:
  virtual ~RepoResets() = default;
  // Everything local of the repository is dropped and its view rebuilt from `root`.
  [[nodiscard]] virtual std::expected<void, LlError> reset_repo_state(OrvixLL& ll, std::string_view org, std::string_view repo,
                                                                      const vcs_proto::TreeOid& root) = 0;
  // The view follows the advanced commit while local state the commit lacks survives; no
  // conflicts and no tree hints. Maintains the gate's published base itself.
  [[nodiscard]] virtual std::expected<void, LlError> reset_after_commit_advance(OrvixLL& ll, std::string_view org,
                                                                                std::string_view repo,
                                                                                const InvalidationBase& base,
                                                                                const vcs_proto::TreeOid& root) = 0;
  // Only the hinted paths are evicted.
  [[nodiscard]] virtual std::expected<void, LlError> selective_reset_repo_state(OrvixLL& ll, std::string_view org,
                                                                                std::string_view repo, const DrainedHints& hints,
                                                                                const vcs_proto::TreeOid& root) = 0;
};

// The clock and timer of the watch tasks' reconnects; tests replace them. Each task keeps its
// own copy, which a cancelled task may still call after the file system is gone: the functions
// own what they read.
struct RealtimeClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Calls `then(true)` once `delay` has passed, or `then(false)` as soon as `stop` is requested
  // first; never inside this call, and with no thread waiting meanwhile.
  std::function<void(std::chrono::milliseconds delay, std::stop_token stop, orvix::platform::TimerQueue::Callback then)> after;
  [[nodiscard]] static RealtimeClock system();  // the process's timer queue
};

// The handle of one watch task (its run of steps and the waits between them).
class WatchTask {
 public:
  struct State;
  explicit WatchTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Cuts the open stream and its pending read, withdraws a pending reconnect delay and ends the
  // chain at its next step; waits for nothing.
  void cancel() const noexcept;
  // No step runs or is queued, and no read or delay waits, any more.
  [[nodiscard]] bool is_finished() const noexcept;

 private:
  std::shared_ptr<State> state_;
};

// The reconnect delay of one watch task: exponential in the number of quick failures in a row,
// with jitter between half the delay and the delay.
class ReconnectBackoff {
 public:
  // A seed of 0 becomes 1.
  explicit ReconnectBackoff(std::uint64_t seed);
  // A seed from the operating system's random source (1 when it cannot be read).
  [[nodiscard]] static ReconnectBackoff from_os_random();

  // The delay before the next connection, given the time since the last connection attempt
  // (none when it cannot be measured, which counts as short). Advances the attempt counter.
  [[nodiscard]] std::chrono::milliseconds next_delay(std::optional<std::chrono::steady_clock::duration> connected_for);
  // An event arrived: the next failure waits the shortest delay again.
  void reset() { attempt_ = 0; }
  [[nodiscard]] std::uint32_t attempt() const { return attempt_; }

 private:
  std::uint64_t rng_ = 1;
  std::uint32_t attempt_ = 0;
};

// The registration of one repository's watch tasks. Dropping it requests the abort of both
// tasks, then releases their handles and the hints.
struct RealtimeWatch {
  vcs_proto::ChangeId change_id{};
  std::uint64_t generation = 0;
  std::optional<WatchTask> change_ops_task;
  std::optional<WatchTask> evolog_task;
  PendingInvalidations hints;

  RealtimeWatch() = default;
  RealtimeWatch(vcs_proto::ChangeId change, std::uint64_t gen) : change_id(change), generation(gen) {}
  RealtimeWatch(RealtimeWatch&&) noexcept = default;
  RealtimeWatch& operator=(RealtimeWatch&& other) noexcept;
  ~RealtimeWatch();
  void abort_tasks() const;
};

// A copy of a registration's state, for diagnostics.
struct RealtimeWatchInfo {
  vcs_proto::ChangeId change_id{};
  std::uint64_t generation = 0;
  std::uint64_t highest_op_id = 0;
  std::uint64_t pending_paths = 0;
  bool tasks_installed = false;
};

// A commit advance whose reset failed: kept per repository until a reset of that change
// succeeds, so that a restarted task pair still resets the view (no stale view survives a
// failed reset): its stream starts one position before the checkout's, and the event the
// checkout stands at is reset again when it arrives.
struct PendingReset {
  vcs_proto::ChangeId change_id{};
  InvalidationBase base;
};

// When a watch task of a repository last stopped on an error it does not retry, and how often
// in a row: repairs wait out a growing pause after such stops.
struct WatchStop {
  std::chrono::steady_clock::time_point at{};
  std::uint32_t count = 0;
};

// The pause after the n-th permanent stop in a row (n >= 1): 1 s doubling up to 5 min.
[[nodiscard]] std::chrono::milliseconds repair_pause(std::uint32_t stops);

// Whether a stream error ends the watch task (a status other than Cancelled, Unknown,
// DeadlineExceeded, ResourceExhausted, Internal or Unavailable, or no status at all).
[[nodiscard]] bool is_permanent_watch_error(const orvix_dev::client::VcsError& error);

// Whether a refused write is the service's stale-write refusal: status Aborted with a message
// holding "expected_last_op_id does not match current change state".
[[nodiscard]] bool is_stale_write(const orvix_data::DataError& error);

// The hint operations of the realtime synchronisation over one file system's registrations,
// name index and compiled layout.
class RealtimeHints {
 public:
  explicit RealtimeHints(OrvixLL& ll) : ll_(ll) {}

  // Appends one operation's invalidations to the repository's buffer when the registration
  // is (change_id, generation).
  void record(std::string_view org, std::string_view repo, const vcs_proto::ChangeId& change_id, std::uint64_t generation,
              std::uint64_t op_id, std::vector<vcs_proto::FsInvalidation> invalidations);
  // The paths of the operations up to `through_op_id`, or none when the buffer cannot vouch
  // for them.
  [[nodiscard]] std::optional<DrainedHints> drain(std::string_view org, std::string_view repo,
                                                  const vcs_proto::ChangeId& change_id, std::uint64_t generation,
                                                  std::uint64_t through_op_id);
  [[nodiscard]] std::vector<WatchEvent> watch_paths(std::string_view org, std::string_view repo,
                                                    const std::optional<DrainedHints>& drained);
  [[nodiscard]] std::vector<std::string> mount_paths(std::string_view org, std::string_view repo, std::string_view relative_path);

 private:
  OrvixLL& ll_;
};

// The watcher steps of opening and realisation, run by the watch tasks of this file.
[[nodiscard]] std::shared_ptr<RealtimeHooks> make_realtime_hooks();
// The resets of the inode core (reset.cpp), the default of a file system that runs watchers.
[[nodiscard]] std::shared_ptr<RepoResets> core_repo_resets();

}  // namespace orvixfs_core::orvix_ll
