// Watch task start and restart, the evolution-log and change-operation watch tasks, the hint
// operations over the registrations, applying invalidations, and the stale-write refresh.
#include "orvixfs-core/orvix_ll/sync/realtime.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "orvix-dev/client/vcs/reads/reads.h"
#include "orvix-dev/client/vcs/reads/watch.h"
#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/layout/layout.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "platform/timers/timer_queue.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_ll {

namespace {

namespace vcs = orvix_dev::client::vcs;
using orvix_data::CheckoutRecord;
using orvix_data::DataError;
using orvix_data::RepoState;

constexpr const char* kTarget = "orvixfs_core::orvix_ll::realtime";
constexpr const char* kWatcherTarget = "orvixfs_core::orvix_ll::realtime_watcher";
constexpr std::string_view kStaleWriteMessage = "expected_last_op_id does not match current change state";

bool is_zero(const vcs_proto::ChangeId& id) { return id == vcs_proto::ChangeId{}; }

std::string text(std::string_view view) { return std::string(view); }

// Both op positions of the repository's state raised to at least `op_id`.
void raise_op_positions(const RepoState& state, std::uint64_t op_id) {
  if (state.client == nullptr) return;
  state.client->raise_last_seen_op_id(op_id);
  state.client->raise_snapshot_op_id(op_id);
}

}  // namespace

// ---- Clock and reconnect delay ----

RealtimeClock RealtimeClock::system() {
  return RealtimeClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .after =
          [](std::chrono::milliseconds delay, std::stop_token stop, orvix::platform::TimerQueue::Callback then) {
            orvix::platform::TimerQueue::shared().schedule(orvix::platform::SteadyClock::now() + delay, std::move(stop),
                                                           std::move(then));
          },
  };
}

// ---- Watch tasks as chains of steps ----

struct WatchTask::State {
  std::stop_source stop;  // cancel()
  std::atomic<bool> finished{false};
};

// A moved-from handle holds nothing.
void WatchTask::cancel() const noexcept {
  if (state_) state_->stop.request_stop();
}

bool WatchTask::is_finished() const noexcept { return !state_ || state_->finished.load(std::memory_order_acquire); }

namespace {

// Marks its task finished when the last step, read or wait holding it goes.
struct WatchRun {
  explicit WatchRun(std::shared_ptr<WatchTask::State> s) : state(std::move(s)) {}
  WatchRun(const WatchRun&) = delete;
  WatchRun& operator=(const WatchRun&) = delete;
  ~WatchRun() { state->finished.store(true, std::memory_order_release); }
  std::shared_ptr<WatchTask::State> state;
};

}  // namespace

ReconnectBackoff::ReconnectBackoff(std::uint64_t seed) : rng_(seed == 0 ? 1 : seed) {}

ReconnectBackoff ReconnectBackoff::from_os_random() {
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) seed = 1;
  return ReconnectBackoff(seed);
}

std::chrono::milliseconds ReconnectBackoff::next_delay(std::optional<std::chrono::steady_clock::duration> connected_for) {
  const bool long_lived = connected_for && *connected_for >= std::chrono::seconds(30);
  const std::uint32_t a = long_lived ? 0 : attempt_;
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  const std::uint64_t delay = std::min<std::uint64_t>(1000ull << std::min<std::uint32_t>(a, 5), 30000);
  const std::uint64_t half = delay / 2;
  const std::uint64_t sleep = half + rng_ % (delay - half + 1);
  attempt_ = a == UINT32_MAX ? a : a + 1;
  return std::chrono::milliseconds(sleep);
}

std::chrono::milliseconds repair_pause(std::uint32_t stops) {
  const std::uint32_t shift = std::min<std::uint32_t>(stops == 0 ? 0 : stops - 1, 9);
  return std::min(std::chrono::milliseconds(1000ll << shift), std::chrono::milliseconds(300'000));
}

bool is_permanent_watch_error(const orvix_dev::client::VcsError& error) {
  const auto* status = error.status();
  if (status == nullptr) return true;
  switch (status->code) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE: return false;
    default: return true;
  }
}

bool is_stale_write(const DataError& error) {
  const auto* status = error.vcs_status();
  return status != nullptr && status->code == grpc::StatusCode::ABORTED &&
         status->message.find(kStaleWriteMessage) != std::string::npos;
}

// ---- Registrations ----

RealtimeWatch& RealtimeWatch::operator=(RealtimeWatch&& other) noexcept {
  if (this != &other) {
    abort_tasks();
    change_id = other.change_id;
    generation = other.generation;
    change_ops_task = std::move(other.change_ops_task);
    evolog_task = std::move(other.evolog_task);
    hints = std::move(other.hints);
  }
  return *this;
}

RealtimeWatch::~RealtimeWatch() { abort_tasks(); }

void RealtimeWatch::abort_tasks() const {
  if (change_ops_task) change_ops_task->cancel();
  if (evolog_task) evolog_task->cancel();
}

// ---- Hints ----

void RealtimeHints::record(std::string_view org, std::string_view repo, const vcs_proto::ChangeId& change_id,
                           std::uint64_t generation, std::uint64_t op_id, std::vector<vcs_proto::FsInvalidation> invalidations) {
  const auto repo_id = ll_.data() ? ll_.data()->repo_id_by_name(org, repo) : std::nullopt;
  if (!repo_id) {
    ORVIX_WARN(kTarget, "discarding realtime invalidation for unresolved repository", {"org", text(org)}, {"repo", text(repo)});
    return;
  }
  const std::size_t count = invalidations.size();
  const bool recorded = ll_.parts().realtime.update_watch(*repo_id, [&](RealtimeWatch* watch) {
    if (watch == nullptr || watch->change_id != change_id || watch->generation != generation) return false;
    const auto outcome = watch->hints.record(op_id, std::move(invalidations));
    if (outcome.overflowed) {
      ORVIX_WARN(kWatcherTarget,
                 "pending invalidation buffer overflowed; degrading to full invalidation until a drain covers "
                 "the lost range",
                 {"change_id", watch->change_id.to_reverse_hex()}, {"lost_through_op_id", watch->hints.lost_through_op_id()});
    }
    return true;
  });
  if (recorded) {
    ORVIX_DEBUG(kTarget, "recorded realtime op invalidation hints", {"org", text(org)}, {"repo", text(repo)}, {"op_id", op_id},
                {"path_count", static_cast<std::uint64_t>(count)});
  }
}

std::optional<DrainedHints> RealtimeHints::drain(std::string_view org, std::string_view repo,
                                                 const vcs_proto::ChangeId& change_id, std::uint64_t generation,
                                                 std::uint64_t through_op_id) {
  const auto repo_id = ll_.data() ? ll_.data()->repo_id_by_name(org, repo) : std::nullopt;
  if (!repo_id) return std::nullopt;
  auto drained = ll_.parts().realtime.update_watch(*repo_id, [&](RealtimeWatch* watch) -> std::optional<DrainedHints> {
    if (watch == nullptr || watch->change_id != change_id || watch->generation != generation) return std::nullopt;
    return watch->hints.drain(through_op_id);
  });
  if (drained) {
    ORVIX_DEBUG(kTarget, "drained realtime op invalidation hints after commit advance", {"org", text(org)}, {"repo", text(repo)},
                {"path_count", static_cast<std::uint64_t>(drained->size())});
  }
  return drained;
}

std::vector<std::string> RealtimeHints::mount_paths(std::string_view org, std::string_view repo, std::string_view relative_path) {
  const auto tree = ll_.layout().tree();
  const auto repo_id = ll_.data() ? ll_.data()->repo_id_by_name(org, repo) : std::nullopt;
  if (tree == nullptr || !repo_id) return {};
  std::vector<MountEndpointView> mounts;
  mounts.reserve(tree->mounts.size());
  for (const auto& mount : tree->mounts) {
    mounts.push_back(MountEndpointView{
        .absolute_path = mount.path,
        .components = mount.components,
        .repo_id = mount.repo_id.empty() ? std::nullopt : std::optional<std::string>(mount.repo_id),
        .index = mount.mount,
    });
  }
  const LongestMountPrefix deepest = [&](std::span<const std::string> components) -> std::optional<std::size_t> {
    auto found = layout::Layout::longest_mount_prefix(*tree, components);
    if (!found) return std::nullopt;
    return found->mount;
  };
  return orvix_ll::mount_paths(mounts, deepest, *repo_id, relative_path);
}

std::vector<WatchEvent> RealtimeHints::watch_paths(std::string_view org, std::string_view repo,
                                                   const std::optional<DrainedHints>& drained) {
  std::vector<WatchEvent> events;
  if (drained && !drained->empty()) {
    for (const auto& [path, recursive] : *drained) {
      for (auto& absolute : mount_paths(org, repo, path)) {
        events.push_back(WatchEvent{std::move(absolute), recursive});
      }
    }
    return events;
  }
  for (auto& root : mount_paths(org, repo, "")) events.push_back(WatchEvent{std::move(root), true});
  return events;
}

// ---- The watch tasks ----

class RealtimeTasks {
 public:
  struct TaskArgs {
    std::string org;
    std::string repo;
    std::weak_ptr<OrvixLL> ll;
    std::shared_ptr<RepoState> state;
    vcs_proto::ChangeId change_id{};
    std::uint64_t generation = 0;
    RealtimeClock clock;
  };

  static bool repo_state(OrvixLL& ll, std::string_view org, std::string_view repo);
  static std::expected<void, LlError> restart(OrvixLL& ll, std::string_view org, std::string_view repo);
  static std::expected<void, LlError> refresh(OrvixLL& ll, std::string_view org, std::string_view repo);

  // The two watch tasks, their first step started through `spawner`.
  static WatchTask start_evolog(TaskArgs args, std::uint64_t evolog_id, vcs_proto::CommitOid commit_oid,
                                const TaskSpawner& spawner);
  static WatchTask start_change_ops(TaskArgs args, const TaskSpawner& spawner);
  // Runs `step` as a new task on the spawner of the still-living file system (below).
  static void spawn_step(const std::weak_ptr<OrvixLL>& weak, std::function<void(std::stop_token)> step);

  // A task stopped on an error it does not retry: repairs pause before restarting it.
  static void note_permanent_stop(OrvixLL& ll, const std::string& repo_id) { ll.parts().realtime.note_permanent_stop(repo_id); }
  static void note_stream_alive(OrvixLL& ll, const std::string& repo_id) { ll.parts().realtime.note_stream_alive(repo_id); }

 private:
  enum class Next : std::uint8_t { Continue, Reconnect, End };
  struct Evolog;
  struct ChangeOps;
  template <class Task>
  class Chain;
  // A task's stream after the currency check, opened with `stop`; none when the task ends.
  static std::optional<vcs::WatchStream<vcs_proto::EvoLogEvent>> open(Evolog& task, std::stop_token stop);
  static std::optional<vcs::WatchStream<vcs_proto::OpEvent>> open(ChangeOps& task, std::stop_token stop);
  // One item of a task's stream.
  static Next handle_event(Evolog& task, const vcs_proto::EvoLogEvent& event);
  static Next handle_event(ChangeOps& task, vcs_proto::OpEvent& event);
  // `fetched` is the change as read before the gate was taken, if it was.
  using FetchedChange = std::optional<std::expected<vcs::ChangeWithConflicts, orvix_dev::client::VcsError>>;
  static bool commit_advance_work(OrvixLL& ll, Evolog& task, const InvalidationBase& base, FetchedChange fetched);
};

// Runs `step` as a new task on the spawner of the still-living file system, or drops it here
// when the file system is gone (a stopped runtime drops it inside its spawn). Never called on
// one of gRPC's callback threads: what a step holds (its stream, the repository's client and
// with them the channel, maybe the file system) must not be released there. The reference taken
// on the file system goes with the task, so that a drop of the file system meanwhile releases
// it on the runtime's worker, never on the caller's thread (the timer queue's, which nothing
// joins: a file system released there could outlive the process's static objects).
void RealtimeTasks::spawn_step(const std::weak_ptr<OrvixLL>& weak, std::function<void(std::stop_token)> step) {
  auto ll = weak.lock();
  if (ll == nullptr || !ll->parts().spawner) return;
  const TaskSpawner& spawner = ll->parts().spawner;
  spawner([ll = std::move(ll), step = std::move(step)](std::stop_token stop) { step(std::move(stop)); }).detach();
}

struct RealtimeTasks::Evolog {
  using Item = vcs_proto::EvoLogEvent;
  static constexpr const char* kStopped = "evolog watcher stopped";
  static constexpr const char* kReconnecting = "evolog watcher reconnecting";
  TaskArgs args;
  std::string repo_id;
  std::uint64_t resume = 0;
  vcs_proto::CommitOid known_commit{};
  bool caught_up = false;
  std::optional<std::uint64_t> retry_event;
  ReconnectBackoff backoff = ReconnectBackoff::from_os_random();
  std::chrono::steady_clock::time_point connected_at{};
  bool first_run = true;
};

struct RealtimeTasks::ChangeOps {
  using Item = vcs_proto::OpEvent;
  static constexpr const char* kStopped = "change op watcher stopped";
  static constexpr const char* kReconnecting = "change op watcher reconnecting";
  TaskArgs args;
  std::string repo_id;
  std::uint64_t resume = 0;
  ReconnectBackoff backoff = ReconnectBackoff::from_os_random();
  std::chrono::steady_clock::time_point connected_at{};
};

namespace {

std::optional<std::chrono::steady_clock::duration> since(const RealtimeClock& clock,
                                                         std::chrono::steady_clock::time_point start) {
  const auto now = clock.now();
  if (now < start) return std::nullopt;
  return now - start;
}

}  // namespace

// One watch task as a chain of steps, each a task on the file system's spawner, at most one at
// a time. A connecting step checks currency, opens the stream and asks for one item. The item's
// arrival (on one of gRPC's callback threads, or at once) is handed through the timer queue's
// thread to a new step, which handles it and asks for the next: items are handled in order, and
// no step waits for one. The stream's end or failure, or a handling that asks to reconnect, files
// the reconnect delay with the task's clock; its end starts the next connecting step. The chain
// ends with the task's cancellation (which also cuts the stream and its pending read), the
// runtime's stop or the file system's drop, at the next step at the latest.
template <class Task>
class RealtimeTasks::Chain final : public std::enable_shared_from_this<Chain<Task>> {
 public:
  using Stream = vcs::WatchStream<typename Task::Item>;

  Chain(std::shared_ptr<WatchTask::State> state, Task task)
      : run_(std::make_shared<WatchRun>(std::move(state))), task_(std::move(task)) {}

  static WatchTask start(Task task, const TaskSpawner& spawner) {
    auto state = std::make_shared<WatchTask::State>();
    auto chain = std::make_shared<Chain>(state, std::move(task));
    spawner([chain](std::stop_token stop) { chain->connect(stop); }).detach();
    return WatchTask(std::move(state));
  }

 private:
  [[nodiscard]] bool stopped(const std::stop_token& step_stop) const {
    return step_stop.stop_requested() || run_->state->stop.stop_requested();
  }

  void connect(const std::stop_token& step_stop) {
    if (stopped(step_stop)) return;
    stream_ = open(task_, run_->state->stop.get_token());
    if (!stream_) return;
    first_item_ = true;
    context_ = orvix::platform::tracing::Context::capture();
    read();
  }

  // The chain is held by the pending read's callback alone until the item arrives.
  void read() {
    stream_->next_async([chain = this->shared_from_this()](typename Stream::Outcome item) mutable {
      chain->arrived_ = std::move(item);
      orvix::platform::TimerQueue::shared().schedule(orvix::platform::SteadyClock::now(), {},
                                                     [chain = std::move(chain)](bool) mutable { hand_off(std::move(chain)); });
    });
  }

  // On the timer queue's thread: the item's step runs in the context of its stream's connecting
  // step (its spans and subscriber), as a loop over the stream would.
  static void hand_off(std::shared_ptr<Chain> chain) {
    const std::weak_ptr<OrvixLL> ll = chain->task_.args.ll;
    const auto entered = chain->context_.enter();
    spawn_step(ll, [chain = std::move(chain)](std::stop_token stop) { chain->handle(stop); });
  }

  void handle(const std::stop_token& step_stop) {
    typename Stream::Outcome item = std::move(*arrived_);
    arrived_.reset();
    if (stopped(step_stop)) return;
    auto& a = task_.args;
    if (!item) {
      if (is_permanent_watch_error(item.error())) {
        ORVIX_WARN(kTarget, Task::kStopped, {"org", a.org}, {"repo", a.repo}, {"err", item.error().display()});
        if (auto ll = a.ll.lock()) note_permanent_stop(*ll, task_.repo_id);
        return;
      }
      ORVIX_WARN(kTarget, Task::kReconnecting, {"org", a.org}, {"repo", a.repo}, {"err", item.error().display()});
      reconnect();
      return;
    }
    if (!item->has_value()) {
      reconnect();
      return;
    }
    if (first_item_) {
      first_item_ = false;
      if (auto ll = a.ll.lock()) note_stream_alive(*ll, task_.repo_id);
    }
    const Next next = handle_event(task_, **item);
    if (next == Next::End || stopped(step_stop)) return;
    if (next == Next::Reconnect) {
      reconnect();
      return;
    }
    // Only an event handled to its end starts the delays over: one whose handling failed is
    // delivered again after the reconnect, and its retries wait longer each time.
    task_.backoff.reset();
    read();
  }

  void reconnect() {
    stream_.reset();
    const auto delay = task_.backoff.next_delay(since(task_.args.clock, task_.connected_at));
    task_.args.clock.after(delay, run_->state->stop.get_token(), [chain = this->shared_from_this()](bool due) mutable {
      if (!due) return;
      const std::weak_ptr<OrvixLL> ll = chain->task_.args.ll;
      spawn_step(ll, [chain = std::move(chain)](std::stop_token stop) { chain->connect(stop); });
    });
  }

  std::shared_ptr<WatchRun> run_;  // first: the task counts as finished once the rest is gone
  Task task_;
  std::optional<Stream> stream_;
  std::optional<typename Stream::Outcome> arrived_;  // handed from the read's callback to `handle`
  bool first_item_ = true;
  orvix::platform::tracing::Context context_;  // of the stream's connecting step
};

// The commit-advance work of one evolution-log event, under the gate held in publication mode
// by the caller. True when the view was reset.
bool RealtimeTasks::commit_advance_work(OrvixLL& ll, Evolog& task, const InvalidationBase& base, FetchedChange fetched) {
  const std::uint64_t through_op_id = base.through_op_id;
  const vcs_proto::CommitOid& commit = base.commit_oid;
  const auto& args = task.args;
  const auto repo_id = ll.data()->repo_id_by_name(args.org, args.repo);
  // After a failed reset the hints of the lost advance are gone: the view is reset whole.
  const bool pending = repo_id && ll.parts().realtime.has_pending_reset(*repo_id);
  std::optional<DrainedHints> hints;
  if (through_op_id != 0) {
    hints = ll.realtime_ops().realtime_hints().drain(args.org, args.repo, args.change_id, args.generation, through_op_id);
  }
  if (pending) hints.reset();
  // The change read before the gate stands for this commit's conflicts only when it shows this
  // commit; otherwise (the change moved on meanwhile, or the read failed) it is read again here.
  auto change = fetched && *fetched && (*fetched)->change.current_commit_oid == commit
                    ? std::move(*fetched)
                    : vcs::get_change(*args.state->client, args.change_id);
  if (change) {
    ll.data()->replace_repo_state(args.org, args.repo, std::move(change->conflicts));
  } else {
    ORVIX_WARN(kTarget, "failed to refresh conflict metadata after evolog event", {"org", args.org}, {"repo", args.repo},
               {"err", change.error().display()});
  }
  auto events = ll.realtime_ops().realtime_hints().watch_paths(args.org, args.repo, hints);
  auto applied = ll.realtime_ops().apply_realtime_invalidation(args.org, args.repo, std::move(hints), base);
  if (!applied) {
    if (repo_id) {
      ll.parts().realtime.mark_pending_reset(*repo_id, PendingReset{args.change_id, base});
    }
    ORVIX_ERROR(kTarget, "failed to reset repo state after realtime commit advance", {"org", args.org}, {"repo", args.repo},
                {"err", applied.error().display()});
    return false;
  }
  raise_op_positions(*args.state, through_op_id);
  if (repo_id) {
    ll.parts().realtime.settle_pending_reset(*repo_id, args.change_id);
  }
  for (auto& event : events) {
    ll.parts().realtime.broadcast(std::move(event));
  }
  return true;
}

RealtimeTasks::Next RealtimeTasks::handle_event(Evolog& task, const vcs_proto::EvoLogEvent& event) {
  auto& args = task.args;
  if (!event.change_id) {
    ORVIX_WARN(kTarget, "evolog event missing change id", {"org", args.org}, {"repo", args.repo});
    return Next::Continue;
  }
  if (!event.commit_oid) {
    ORVIX_WARN(kTarget, "evolog event missing commit oid", {"org", args.org}, {"repo", args.repo});
    return Next::Continue;
  }
  if (*event.change_id != args.change_id) {
    task.resume = event.id;
    return Next::Continue;
  }
  if (!task.caught_up) {
    if (*event.commit_oid == task.known_commit) task.caught_up = true;
    task.resume = event.id;
    return Next::Continue;
  }
  auto ll = args.ll.lock();
  if (ll == nullptr || !ll->realtime_ops().realtime_task_is_current(args.org, args.repo, args.change_id, args.generation)) {
    return Next::End;
  }
  {
    // The change's conflicts and the commit's trees are read before the gate when the event will
    // be reset: lookups and writes of the repository wait for the gate, never for these calls.
    FetchedChange fetched;
    InvalidationBase base{event.compacted_through_op_id, *event.commit_oid, std::nullopt};
    if (auto seen = ll->data()->refresh_change(args.org, args.repo); !seen || seen->commit_oid != *event.commit_oid ||
                                                                     task.retry_event == event.id ||
                                                                     ll->realtime_ops().pending_reset(args.org, args.repo)) {
      fetched = vcs::get_change(*args.state->client, args.change_id);
      auto root = ll->vcs_ops().prefetch_reset_trees(args.org, args.repo, *event.commit_oid);
      if (!root) {
        // The reset would list the same trees under the gate: the event is read again instead.
        ORVIX_WARN(kTarget, "failed to read the trees of the commit of an evolog event", {"org", args.org}, {"repo", args.repo},
                   {"err", root.error().display()});
        return Next::Reconnect;
      }
      base.root_tree = *root;
    }
    auto guard = ll->gates().gate(args.org, args.repo)->begin_publication();
    auto advanced = ll->data()->advance_active_change(args.org, args.repo, args.change_id, event.id, *event.commit_oid);
    if (!advanced) {
      ORVIX_WARN(kTarget, "failed to advance checkout from evolog event", {"org", args.org}, {"repo", args.repo},
                 {"err", advanced.error().display()});
      return Next::Reconnect;
    }
    auto snapshot = ll->data()->refresh_change(args.org, args.repo);
    if (!snapshot) {
      ORVIX_WARN(kTarget, "failed to read checkout for evolog publication", {"org", args.org}, {"repo", args.repo},
                 {"err", snapshot.error().display()});
      return Next::Reconnect;
    }
    // The event the checkout stands at is reset again after a failed reset of it, in this task
    // (retry_event) or in an earlier pair, while the repository's pending reset marks it: a
    // refresh that reset the view meanwhile settled the mark and sent the events.
    const bool shows_event =
        snapshot->change_id == args.change_id && snapshot->evolog_id == event.id && snapshot->commit_oid == *event.commit_oid;
    bool failed_before = false;
    if (shows_event) {
      const auto mark = ll->realtime_ops().pending_reset(args.org, args.repo);
      const bool marked = mark && mark->change_id == args.change_id;
      const bool unmarkable = !ll->data()->repo_id_by_name(args.org, args.repo);  // no mark was set
      failed_before = marked || (task.retry_event == event.id && unmarkable);
    }
    const bool retry = failed_before;
    task.retry_event.reset();
    if (*advanced || retry) {
      if (!commit_advance_work(*ll, task, base, std::move(fetched))) {
        task.retry_event = event.id;
        return Next::Reconnect;
      }
    }
  }
  task.resume = event.id;
  return Next::Continue;
}

WatchTask RealtimeTasks::start_evolog(TaskArgs args, std::uint64_t evolog_id, vcs_proto::CommitOid commit_oid,
                                      const TaskSpawner& spawner) {
  Evolog task;
  task.repo_id = args.state->client->repo_id();
  task.args = std::move(args);
  task.resume = evolog_id;
  task.known_commit = commit_oid;
  task.caught_up = evolog_id != 0;
  return Chain<Evolog>::start(std::move(task), spawner);
}

std::optional<vcs::WatchStream<vcs_proto::EvoLogEvent>> RealtimeTasks::open(Evolog& task, std::stop_token stop) {
  auto& a = task.args;
  {
    auto ll = a.ll.lock();
    if (ll == nullptr || !ll->realtime_ops().realtime_task_is_current(a.org, a.repo, a.change_id, a.generation))
      return std::nullopt;
    // A commit advance whose reset failed in an earlier pair: the checkout already stands at
    // its event, which the stream delivers again and which is reset then, as after a failure
    // in this task. No lock is held while the stream is opened or a reconnect waits.
    if (task.first_run && task.resume != 0) {
      if (auto mark = ll->realtime_ops().pending_reset(a.org, a.repo); mark && mark->change_id == a.change_id) task.resume -= 1;
    }
    task.first_run = false;
  }
  task.connected_at = a.clock.now();
  return vcs::watch_evolog(*a.state->client, a.change_id, task.resume, std::move(stop));
}

WatchTask RealtimeTasks::start_change_ops(TaskArgs args, const TaskSpawner& spawner) {
  ChangeOps task;
  task.resume = args.state->client->snapshot_op_id();
  task.repo_id = args.state->client->repo_id();
  task.args = std::move(args);
  return Chain<ChangeOps>::start(std::move(task), spawner);
}

std::optional<vcs::WatchStream<vcs_proto::OpEvent>> RealtimeTasks::open(ChangeOps& task, std::stop_token stop) {
  auto& a = task.args;
  {
    auto ll = a.ll.lock();
    if (ll == nullptr || !ll->realtime_ops().realtime_task_is_current(a.org, a.repo, a.change_id, a.generation))
      return std::nullopt;
  }
  task.connected_at = a.clock.now();
  return vcs::watch_change_ops(*a.state->client, a.change_id, task.resume, std::move(stop));
}

RealtimeTasks::Next RealtimeTasks::handle_event(ChangeOps& task, vcs_proto::OpEvent& event) {
  auto& a = task.args;
  if (!event.change_id) {
    ORVIX_WARN(kTarget, "watch_change_ops event missing change id", {"org", a.org}, {"repo", a.repo});
    return Next::Continue;
  }
  task.resume = event.op_id;
  if (*event.change_id != a.change_id) return Next::Continue;
  auto ll = a.ll.lock();
  if (ll == nullptr || !ll->realtime_ops().realtime_task_is_current(a.org, a.repo, a.change_id, a.generation)) return Next::End;
  ll->realtime_ops().realtime_hints().record(a.org, a.repo, a.change_id, a.generation, event.op_id,
                                             std::move(event.invalidations));
  return Next::Continue;
}

// ---- Start, restart, currency ----

std::expected<void, LlError> RealtimeOps::start_realtime_watchers(std::string_view org, std::string_view repo,
                                                                  const CheckoutRecord& checkout,
                                                                  std::shared_ptr<RepoState> state) {
  const auto repo_id = parts_.data ? parts_.data->repo_id_by_name(org, repo) : std::nullopt;
  if (!repo_id) {
    return std::unexpected(LlError::internal_owned("cannot watch unresolved repository " + text(org) + "/" + text(repo)));
  }
  auto gate = parts_.gates.gate(org, repo);
  const std::uint64_t published = state && state->client ? state->client->last_seen_op_id() : 0;
  gate->set_write_base(orvix_data::WriteBase{checkout.commit_oid, published}, false);
  // A mark of another change is settled by the switch's own reset.
  parts_.realtime.drop_pending_reset_unless(*repo_id, checkout.change_id);
  if (is_zero(checkout.change_id)) {
    parts_.realtime.drop_watch(*repo_id);
    return {};
  }
  const std::uint64_t generation = parts_.realtime.register_watch(*repo_id, checkout.change_id);

  RealtimeTasks::TaskArgs args{
      .org = text(org),
      .repo = text(repo),
      .ll = core_.weak_from_this(),
      .state = state,
      .change_id = checkout.change_id,
      .generation = generation,
      .clock = parts_.realtime.clock(),
  };
  std::optional<WatchTask> ops_slot = RealtimeTasks::start_change_ops(args, parts_.spawner);
  std::optional<WatchTask> evolog_slot =
      RealtimeTasks::start_evolog(std::move(args), checkout.evolog_id, checkout.commit_oid, parts_.spawner);

  enum class Installed : std::uint8_t { Yes, Replaced, Removed };
  const Installed installed = parts_.realtime.update_watch(*repo_id, [&](RealtimeWatch* watch) {
    if (watch == nullptr) return Installed::Removed;
    if (watch->generation != generation || watch->change_id != checkout.change_id) return Installed::Replaced;
    watch->change_ops_task = std::move(ops_slot);
    watch->evolog_task = std::move(evolog_slot);
    return Installed::Yes;
  });
  if (installed != Installed::Yes) {
    // Replaced or removed, the registration no longer holds these tasks: stopped here, since a
    // task left to its next currency check may wait on a quiet stream for ever.
    if (ops_slot) ops_slot->cancel();
    if (evolog_slot) evolog_slot->cancel();
    ORVIX_WARN(kTarget, "realtime watcher replaced before task handles were installed", {"org", text(org)}, {"repo", text(repo)});
  }
  return {};
}

bool RealtimeOps::realtime_task_is_current(std::string_view org, std::string_view repo, const vcs_proto::ChangeId& change_id,
                                           std::uint64_t generation) {
  const auto repo_id = parts_.data ? parts_.data->repo_id_by_name(org, repo) : std::nullopt;
  if (!repo_id) return false;
  const bool registered = parts_.realtime.with_watch(*repo_id, [&](const RealtimeWatch* watch) {
    return watch != nullptr && watch->change_id == change_id && watch->generation == generation;
  });
  if (!registered) return false;
  auto checkout = parts_.data->refresh_change(org, repo);
  return checkout && checkout->change_id == change_id;
}

bool RealtimeTasks::repo_state(OrvixLL& ll, std::string_view org, std::string_view repo) {
  if (ll.data() == nullptr) return false;
  auto found = ll.data()->checkout_and_id(org, repo);
  if (!found) return false;
  const CheckoutRecord& checkout = found->first;
  if (is_zero(checkout.change_id)) return true;
  const auto& repo_id = found->second;
  if (!repo_id) return false;
  enum class State : std::uint8_t { None, OtherChange, Starting, Running, Finished };
  const State state = ll.parts().realtime.with_watch(*repo_id, [&](const RealtimeWatch* watch) {
    if (watch == nullptr) return State::None;
    if (watch->change_id != checkout.change_id) return State::OtherChange;
    if (!watch->change_ops_task || !watch->evolog_task) return State::Starting;
    return watch->change_ops_task->is_finished() || watch->evolog_task->is_finished() ? State::Finished : State::Running;
  });
  if (state == State::Starting || state == State::Running) return true;
  if (state != State::Finished) return false;
  // A task that stopped on an error it does not retry is repaired only after a pause, so a
  // stopped watcher does not make every caller refresh and restart.
  return ll.parts().realtime.repair_pausing(*repo_id);
}

std::expected<void, LlError> RealtimeTasks::restart(OrvixLL& ll, std::string_view org, std::string_view repo) {
  if (ll.data() == nullptr) return std::unexpected(LlError::not_initialized("data layer"));
  auto state = ll.data()->repo_state(org, repo);
  if (!state) return std::unexpected(LlError(std::move(state.error())));
  const orvix_data::CheckoutState copy = *(*state)->checkout->read();
  return ll.realtime_ops().start_realtime_watchers(org, repo, CheckoutRecord{copy.change_id, copy.evolog_id, copy.commit_oid},
                                                   *state);
}

std::optional<PendingReset> RealtimeOps::pending_reset(std::string_view org, std::string_view repo) const {
  const auto repo_id = parts_.data ? parts_.data->repo_id_by_name(org, repo) : std::nullopt;
  if (!repo_id) return std::nullopt;
  return parts_.realtime.pending_reset(*repo_id);
}

std::optional<RealtimeWatchInfo> RealtimeOps::realtime_watch_info(std::string_view org, std::string_view repo) const {
  const auto repo_id = parts_.data ? parts_.data->repo_id_by_name(org, repo) : std::nullopt;
  if (!repo_id) return std::nullopt;
  return parts_.realtime.with_watch(*repo_id, [](const RealtimeWatch* watch) -> std::optional<RealtimeWatchInfo> {
    if (watch == nullptr) return std::nullopt;
    return RealtimeWatchInfo{watch->change_id, watch->generation, watch->hints.highest_op_id(), watch->hints.pending_paths(),
                             watch->change_ops_task && watch->evolog_task};
  });
}

// ---- Invalidation and refresh ----

bool RealtimeOps::repo_has_local_state(std::string_view org, std::string_view repo) {
  if (auto gate = parts_.gates.existing_gate(org, repo); gate && gate->acknowledged_count() != 0) {
    return true;
  }
  if (parts_.ephemeral != nullptr) {
    if (auto root = parts_.ephemeral->resolve(org, repo, ""); root && !root->list_children().empty()) return true;
  }
  std::vector<std::uint64_t> copies;
  parts_.inodes.for_each([&](const std::uint64_t& addr, const InodeRecord& record) {
    if (record.repo_root && !record.detached && std::holds_alternative<backing::BlobCopy>(record.backing)) {
      copies.push_back(addr);
    }
  });
  for (const auto addr : copies) {
    if (core_.inode_ops().inode_org(addr) == org && core_.inode_ops().inode_repo(addr) == repo) return true;
  }
  return false;
}

std::expected<void, LlError> RealtimeOps::apply_realtime_invalidation(std::string_view org, std::string_view repo,
                                                                      std::optional<DrainedHints> hints, InvalidationBase base) {
  if (parts_.data == nullptr) return std::unexpected(LlError::not_initialized("data layer"));
  // The root read before the gate stands while the checkout is at its commit.
  const auto checkout = parts_.data->refresh_change(org, repo);
  auto root = base.root_tree && checkout && checkout->commit_oid == base.commit_oid
                  ? std::expected<vcs_proto::TreeOid, DataError>(*base.root_tree)
                  : parts_.data->resolve_root_tree(org, repo);
  if (!root) return std::unexpected(LlError(std::move(root.error())));
  if (parts_.realtime.resets() == nullptr) return std::unexpected(LlError::internal("repository resets are not installed"));
  auto gate = parts_.gates.gate(org, repo);

  bool local = repo_has_local_state(org, repo);
  if (!local) {
    if (auto wal = core_.staging_ops().file_wal(); wal) {
      const vcs_proto::RepoId number(parts_.gates.number(org, repo));
      for (const auto& key : (*wal)->dirty_keys()) {
        if (key.repo_id == number) {
          local = true;
          break;
        }
      }
    }
  }
  // Drained hints reset their paths alone. Otherwise the reset after a commit advance compares
  // every inode with the new tree and retires only those it changes: a commit that changes no
  // file, or other files, leaves a read of an entry in flight untouched.
  if (!local && hints && !hints->empty()) {
    if (repo_has_local_state(org, repo)) {
      ORVIX_INFO(kTarget, "local state appeared; resetting against the new commit", {"org", text(org)}, {"repo", text(repo)});
    } else if (auto selective = parts_.realtime.resets()->selective_reset_repo_state(core_, org, repo, *hints, *root);
               !selective) {
      ORVIX_WARN(kTarget, "selective realtime cache invalidation failed; falling back to a reset against the new commit",
                 {"org", text(org)}, {"repo", text(repo)}, {"err", selective.error().display()});
    } else {
      gate->set_write_base(orvix_data::WriteBase{base.commit_oid, base.through_op_id}, false);
      return {};
    }
  }
  hints.reset();
  return parts_.realtime.resets()->reset_after_commit_advance(core_, org, repo, base, *root);
}

std::expected<void, LlError> RealtimeTasks::refresh(OrvixLL& ll, std::string_view org, std::string_view repo) {
  if (ll.data() == nullptr) return std::unexpected(LlError::not_initialized("data layer"));
  auto state = ll.data()->repo_state(org, repo);
  if (!state) return std::unexpected(LlError(std::move(state.error())));
  const auto gate = ll.gates().gate(org, repo);
  struct Read {
    vcs::ChangeWithConflicts reply;
    std::optional<vcs_proto::TreeOid> root;  // read when a reset follows
  };
  // The change and the trees of its commit, read before the gate: lookups and writes of the
  // repository wait for the gate, never for these calls.
  auto read_change = [&](const orvix_data::CheckoutState& at) -> std::expected<Read, LlError> {
    auto reply = vcs::get_change(*(*state)->client, at.change_id);
    if (!reply) {
      return std::unexpected(LlError(
          DataError::sdk(orvix_dev::client::SdkError(std::move(reply.error())), "get_change", at.change_id.to_reverse_hex())));
    }
    if (!reply->change.current_commit_oid) return std::unexpected(LlError::internal("get_change returned no current commit"));
    Read read{std::move(*reply), std::nullopt};
    const vcs_proto::CommitOid commit = *read.reply.change.current_commit_oid;
    if (commit != at.commit_oid || ll.realtime_ops().pending_reset(org, repo) || gate->acknowledged_count() != 0) {
      auto root = ll.vcs_ops().prefetch_reset_trees(org, repo, commit);
      if (!root) return std::unexpected(std::move(root.error()));
      read.root = *root;
    }
    return read;
  };
  const orvix_data::CheckoutState seen = *(*state)->checkout->read();
  if (is_zero(seen.change_id)) return {};
  auto read = read_change(seen);
  if (!read) return std::unexpected(std::move(read.error()));

  auto guard = gate->begin_publication();
  const orvix_data::CheckoutState checkout = *(*state)->checkout->read();
  if (is_zero(checkout.change_id)) return {};
  // The checkout moved past the reply meanwhile (another change, or a later event): read again.
  if (checkout.change_id != seen.change_id || checkout.evolog_id > read->reply.change.evolog_id) {
    read = read_change(checkout);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  ll.data()->replace_repo_state(org, repo, std::move(read->reply.conflicts));
  const vcs_proto::Change& change = read->reply.change;
  const InvalidationBase base{change.compacted_through_op_id, *change.current_commit_oid, read->root};
  auto advanced = ll.data()->advance_active_change(org, repo, checkout.change_id, change.evolog_id, base.commit_oid);
  if (!advanced) return std::unexpected(LlError(std::move(advanced.error())));
  const auto repo_id = ll.data()->repo_id_by_name(org, repo);
  const bool pending = repo_id && ll.parts().realtime.has_pending_reset(*repo_id);
  // A commit taken in here is one the evolution-log task will find no advance for, and a marked
  // advance of this change whose reset failed is settled here: their watch events go out from
  // here, made as the task makes them (the hints of the watched change drained through the
  // commit, else, and after a failed reset, the mount roots).
  const auto mark = pending ? ll.realtime_ops().pending_reset(org, repo) : std::nullopt;
  const bool marked_here = mark && mark->change_id == checkout.change_id;
  std::vector<WatchEvent> events;
  if (*advanced || marked_here) {
    std::optional<DrainedHints> hints;
    if (auto watch = ll.realtime_ops().realtime_watch_info(org, repo);
        watch && watch->change_id == checkout.change_id && change.compacted_through_op_id != 0) {
      hints = ll.realtime_ops().realtime_hints().drain(org, repo, watch->change_id, watch->generation,
                                                       change.compacted_through_op_id);
    }
    if (pending) hints.reset();
    events = ll.realtime_ops().realtime_hints().watch_paths(org, repo, hints);
  }
  bool invalidate = *advanced || pending;
  if (!invalidate) invalidate = gate->acknowledged_count() != 0;
  if (invalidate) {
    auto applied = ll.realtime_ops().apply_realtime_invalidation(org, repo, std::nullopt, base);
    if (!applied) {
      // The evolution-log task resets the marked advance again and sends its events then.
      if (repo_id && *advanced) {
        ll.parts().realtime.mark_pending_reset(*repo_id, PendingReset{checkout.change_id, base});
      }
      return applied;
    }
    if (repo_id) {
      ll.parts().realtime.settle_pending_reset(*repo_id, checkout.change_id);
    }
  }
  raise_op_positions(**state, change.compacted_through_op_id);
  for (auto& event : events) {
    ll.parts().realtime.broadcast(std::move(event));
  }
  return {};
}

LlError RealtimeOps::handle_stale_write(std::string_view org, std::string_view repo, DataError error) {
  if (!is_stale_write(error)) return LlError(std::move(error));
  auto refreshed = refresh_after_stale_write(org, repo);
  if (refreshed) return LlError(LlError::StaleWrite{});
  ORVIX_WARN(kTarget, "failed to refresh local state after stale write", {"org", text(org)}, {"repo", text(repo)},
             {"original_error", error.display()}, {"refresh_error", refreshed.error().display()});
  return LlError(std::move(error));
}

std::expected<void, LlError> RealtimeOps::record_own_snapshot(std::string_view org, std::string_view repo,
                                                              const vcs_proto::ChangeId& change_id, std::uint64_t evolog_id,
                                                              const vcs_proto::CommitOid& commit_oid,
                                                              std::uint64_t compacted_through_op_id) {
  if (parts_.data == nullptr) return std::unexpected(LlError::not_initialized("data layer"));
  auto advanced = parts_.data->advance_active_change(org, repo, change_id, evolog_id, commit_oid);
  if (!advanced) return std::unexpected(LlError(std::move(advanced.error())));
  if (auto state = parts_.data->repo_state(org, repo)) raise_op_positions(**state, compacted_through_op_id);
  return {};
}

// ---- Hooks ----

class WatchTaskHooks final : public RealtimeHooks {
 public:
  bool realtime_repo_state(OrvixLL& ll, std::string_view org, std::string_view repo) override {
    return RealtimeTasks::repo_state(ll, org, repo);
  }
  bool requires_repo_state() const override { return true; }  // repo_state reads the checkout
  std::expected<void, LlError> restart_realtime_if_needed(OrvixLL& ll, std::string_view org, std::string_view repo) override {
    return RealtimeTasks::restart(ll, org, repo);
  }
  std::expected<void, LlError> refresh_after_stale_write(OrvixLL& ll, std::string_view org, std::string_view repo) override {
    return RealtimeTasks::refresh(ll, org, repo);
  }
  std::expected<void, LlError> start_realtime_watchers(OrvixLL& ll, std::string_view org, std::string_view repo,
                                                       const orvix_data::CheckoutState& checkout,
                                                       std::shared_ptr<RepoState> state) override {
    return ll.realtime_ops().start_realtime_watchers(
        org, repo, CheckoutRecord{checkout.change_id, checkout.evolog_id, checkout.commit_oid}, std::move(state));
  }
};

// The core's own resets.
class CoreResets final : public RepoResets {
 public:
  std::expected<void, LlError> reset_repo_state(OrvixLL& ll, std::string_view org, std::string_view repo,
                                                const vcs_proto::TreeOid& root) override {
    return ll.vcs_ops().reset_repo_state(org, repo, root);
  }
  std::expected<void, LlError> reset_after_commit_advance(OrvixLL& ll, std::string_view org, std::string_view repo,
                                                          const InvalidationBase& base, const vcs_proto::TreeOid& root) override {
    return ll.vcs_ops().reset_after_commit_advance(org, repo, orvix_data::WriteBase{base.commit_oid, base.through_op_id},
                                                   std::nullopt, {}, root);
  }
  std::expected<void, LlError> selective_reset_repo_state(OrvixLL& ll, std::string_view org, std::string_view repo,
                                                          const DrainedHints& hints, const vcs_proto::TreeOid& root) override {
    return ll.vcs_ops().selective_reset_repo_state(org, repo, hints, root);
  }
};

std::shared_ptr<RealtimeHooks> make_realtime_hooks() { return std::make_shared<WatchTaskHooks>(); }

std::shared_ptr<RepoResets> core_repo_resets() { return std::make_shared<CoreResets>(); }

std::expected<void, LlError> RealtimeOps::start_realtime_watchers(std::string_view org, std::string_view repo,
                                                                  const orvix_data::CheckoutState& checkout,
                                                                  std::shared_ptr<orvix_data::RepoState> state) {
  if (parts_.realtime.hooks() == nullptr) {
    return {};
  }
  return parts_.realtime.hooks()->start_realtime_watchers(core_, org, repo, checkout, std::move(state));
}

}  // namespace orvixfs_core::orvix_ll
