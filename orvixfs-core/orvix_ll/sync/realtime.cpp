// Watch task start and restart, the evolution-log and change-operation watch loops, the hint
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
// Matched as a substring of the status message in is_stale_write, together with the ABORTED code;
// a changed server wording would make stale writes pass through as ordinary errors.
constexpr std::string_view kStaleWriteMessage = "expected_last_op_id does not match current change state";

// A default-constructed change id stands for "no active change": start_realtime_watchers then
// registers no watch, repo_state reports nothing to repair, and refresh returns success without
// asking the server.
bool is_zero(const vcs_proto::ChangeId& id) { return id == vcs_proto::ChangeId{}; }

std::string text(std::string_view view) { return std::string(view); }

// Both op positions of the repository's state raised to at least `op_id`.
void raise_op_positions(const RepoState& state, std::uint64_t op_id) {
  // A state without a client has no op positions to raise.
  if (state.client == nullptr) return;
  // The two positions feed the next start of the watchers: last_seen_op_id becomes the op of the
  // write base, and snapshot_op_id becomes the point from which the change-op stream resumes.
  state.client->raise_last_seen_op_id(op_id);
  state.client->raise_snapshot_op_id(op_id);
}

}  // namespace

// ---- Clock and reconnect delay ----

RealtimeClock RealtimeClock::system() {
  // Time is reached through these two functions so that the watch code never calls the steady
  // clock or the timer queue directly; a different RealtimeClock replaces both together.
  return RealtimeClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .after =
          [](std::chrono::milliseconds delay, std::stop_token stop, orvix::platform::TimerQueue::Callback then) {
            // The queue takes a due time, not a delay, so the delay is added to the present moment
            // here. The stop token travels with the entry, and the callback learns through its
            // bool whether the wait really came due.
            orvix::platform::TimerQueue::shared().schedule(orvix::platform::SteadyClock::now() + delay, std::move(stop),
                                                           std::move(then));
          },
  };
}

// ---- Watch tasks as steps ----

struct WatchTask::State {
  // Shared by the handle in the registration and the running chain, so a cancel reaches a step in
  // progress as well as a wait between two steps.
  std::stop_source stop;  // cancel()
  std::atomic<bool> finished{false};
};

// A moved-from handle holds nothing.
void WatchTask::cancel() const noexcept {
  // The null check matters after RealtimeWatch's move assignment: the source's optionals stay
  // engaged but hold moved-from handles, and its destructor still calls cancel on them.
  if (state_) state_->stop.request_stop();
}

// A handle without state counts as finished. The acquire load pairs with the release store in
// ~WatchRun, so whoever sees true also sees what the task wrote before it ended.
bool WatchTask::is_finished() const noexcept { return !state_ || state_->finished.load(std::memory_order_acquire); }

namespace {

// One step of a watch task: one stream, to its end. The delay before the next step, or none
// when the task ends.
using WatchStep = std::function<std::optional<std::chrono::milliseconds>(const std::stop_token& stop)>;

// Marks its task finished when the last step or wait holding it goes.
struct WatchRun {
  // Takes shared ownership of the state, so the finished flag can still be set after the
  // registration has dropped its handle.
  explicit WatchRun(std::shared_ptr<WatchTask::State> s) : state(std::move(s)) {}
  // Copying is forbidden because the destructor is the signal: a copy going out of scope would
  // report the task finished while its chain still ran.
  WatchRun(const WatchRun&) = delete;
  WatchRun& operator=(const WatchRun&) = delete;
  ~WatchRun() { state->finished.store(true, std::memory_order_release); }
  std::shared_ptr<WatchTask::State> state;
};

// What a task carries from one step to the next. It is copied into the timer callback and the
// spawned step, and those copies keep `run` alive, so a task waiting out a delay still counts as
// running. The file system is held weakly, so a pending reconnect does not keep it alive.
struct WatchChain {
  std::shared_ptr<WatchRun> run;
  std::shared_ptr<const WatchStep> step;
  std::weak_ptr<OrvixLL> ll;  // its spawner starts the next step
  RealtimeClock clock;
};

// Runs one step to its end on the calling thread, then hands the chain to the clock, whose
// callback spawns the next step. No thread is occupied during the delay. Steps of one chain follow
// each other and do not overlap, which is why their shared task state needs no lock.
void run_watch_step(const WatchChain& chain, const std::stop_token& pool_stop) {
  // A step stops with the runtime or with its task's cancellation.
  std::stop_source stop;
  // Two stop sources are merged into the local one. A stop_callback whose token has already been
  // stopped runs at once in its constructor, so an early cancellation is not lost. Both callbacks
  // are declared after `stop` and so are unregistered before it is destroyed.
  std::stop_callback on_pool(pool_stop, [&stop] { stop.request_stop(); });
  std::stop_callback on_cancel(chain.run->state->stop.get_token(), [&stop] { stop.request_stop(); });
  const auto delay = (*chain.step)(stop.get_token());
  // Returning here lets go of this step's hold on the chain; once the last copy is gone, ~WatchRun
  // marks the task finished. The stop is tested again because it may have arrived while the step
  // was ending with a delay.
  if (!delay || stop.stop_requested()) return;
  // The wait gets the task's own token, since the local `stop` dies with this call. The chain is
  // captured by value for the same reason.
  chain.clock.after(*delay, chain.run->state->stop.get_token(), [chain](bool due) {
    // A wait that did not come due ends the chain: the callback's copy is dropped and no further
    // step is spawned.
    if (!due) return;
    // The file system may have gone during the delay, so it is locked only now. A missing file
    // system or an empty spawner ends the task quietly.
    auto ll = chain.ll.lock();
    if (ll == nullptr || !ll->spawner()) return;
    // The next step receives a fresh stop token from the spawner, while the cancellation token
    // inside the chain stays the same for the task's whole life. Detaching means nobody waits on
    // the spawned step; its end is seen through WatchRun.
    ll->spawner()([chain](std::stop_token step_stop) { run_watch_step(chain, step_stop); }).detach();
  });
}

}  // namespace

// A zero seed is replaced by 1 because the xorshift generator maps zero to zero and would produce
// no jitter from then on.
ReconnectBackoff::ReconnectBackoff(std::uint64_t seed) : rng_(seed == 0 ? 1 : seed) {}

ReconnectBackoff ReconnectBackoff::from_os_random() {
  std::uint64_t seed = 0;
  // A failed or short read falls back to a fixed seed: the delays remain valid, but processes in
  // this situation share the same jitter sequence.
  if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) seed = 1;
  return ReconnectBackoff(seed);
}

// Exponential delay with jitter in its upper half. For attempt 0 the ceiling is 1000 ms and the
// result lies in 500 to 1000 ms; for attempt 3 it is 8000 ms, giving 4000 to 8000; from attempt 5
// on, 32000 is cut to 30000, giving 15000 to 30000.
std::chrono::milliseconds ReconnectBackoff::next_delay(std::optional<std::chrono::steady_clock::duration> connected_for) {
  // A connection that held for at least 30 seconds starts the series over. An empty duration, as
  // `since` gives when the clock reads earlier than the start, counts as short-lived.
  const bool long_lived = connected_for && *connected_for >= std::chrono::seconds(30);
  const std::uint32_t a = long_lived ? 0 : attempt_;
  // One xorshift step. It is a bijection on 64-bit values, so a nonzero state stays nonzero.
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  // The exponent is clamped to 5 before the shift; a large attempt count would otherwise shift by
  // more than the width of the type, which is undefined.
  const std::uint64_t delay = std::min<std::uint64_t>(1000ull << std::min<std::uint32_t>(a, 5), 30000);
  const std::uint64_t half = delay / 2;
  // The +1 makes the upper bound reachable: with delay 1000 and half 500 the remainder is taken
  // modulo 501, so the sum runs from 500 to 1000 inclusive.
  const std::uint64_t sleep = half + rng_ % (delay - half + 1);
  // Counts on from `a`, not from attempt_, so after a long-lived connection the next failure is
  // attempt 1. The count stays at its maximum instead of wrapping back to short delays.
  attempt_ = a == UINT32_MAX ? a : a + 1;
  return std::chrono::milliseconds(sleep);
}

// Pause that doubles with the number of permanent stops: 0 or 1 stops give 1 s, 2 give 2 s, 9 give
// 256 s. From 10 on, the shift is held at 9 and 512 s is cut to 300 s.
std::chrono::milliseconds repair_pause(std::uint32_t stops) {
  const std::uint32_t shift = std::min<std::uint32_t>(stops == 0 ? 0 : stops - 1, 9);
  return std::min(std::chrono::milliseconds(1000ll << shift), std::chrono::milliseconds(300'000));
}

// Decides between reconnecting and ending a watch task. The listed codes can pass with time and
// are retried; other codes, such as NOT_FOUND or PERMISSION_DENIED, would meet the same answer
// again.
bool is_permanent_watch_error(const orvix_dev::client::VcsError& error) {
  const auto* status = error.status();
  // An error that carries no gRPC status is not retried either.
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

// Unwraps the error layer by layer, from data layer to SDK to version-control client to gRPC
// status; a missing layer means the error came from elsewhere and is no stale write.
bool is_stale_write(const DataError& error) {
  const auto* sdk = error.get<DataError::Sdk>();
  if (sdk == nullptr) return false;
  const auto* vcs_error = sdk->error.source.vcs();
  if (vcs_error == nullptr) return false;
  const auto* status = vcs_error->status();
  // Both tests are needed: ABORTED is a general code for concurrency conflicts, and the message
  // singles out the one that a refresh answers.
  return status != nullptr && status->code == grpc::StatusCode::ABORTED &&
         status->message.find(kStaleWriteMessage) != std::string::npos;
}

// ---- Registrations ----

RealtimeWatch& RealtimeWatch::operator=(RealtimeWatch&& other) noexcept {
  // Without this guard a self-assignment would cancel the registration's own tasks.
  if (this != &other) {
    // The old tasks are cancelled before their handles are overwritten; afterwards nothing here
    // could reach them, and they would run on until their next currency check.
    abort_tasks();
    change_id = other.change_id;
    generation = other.generation;
    change_ops_task = std::move(other.change_ops_task);
    evolog_task = std::move(other.evolog_task);
    hints = std::move(other.hints);
  }
  return *this;
}

// Erasing a registration from the map therefore also stops its two tasks, which
// start_realtime_watchers relies on when it replaces or removes one.
RealtimeWatch::~RealtimeWatch() { abort_tasks(); }

// Requests the stop and does not wait for it. The optionals are empty until
// start_realtime_watchers has installed the handles, hence the checks.
void RealtimeWatch::abort_tasks() const {
  if (change_ops_task) change_ops_task->cancel();
  if (evolog_task) evolog_task->cancel();
}

// ---- Hints ----

void RealtimeHints::record(std::string_view org, std::string_view repo, const vcs_proto::ChangeId& change_id,
                           std::uint64_t generation, std::uint64_t op_id, std::vector<vcs_proto::FsInvalidation> invalidations) {
  // Registrations are keyed by repository id, so the name has to resolve first; without a data
  // layer the lookup counts as unresolved.
  const auto repo_id = ll_.data() ? ll_.data()->repo_id_by_name(org, repo) : std::nullopt;
  if (!repo_id) {
    ORVIX_WARN(kTarget, "discarding realtime invalidation for unresolved repository", {"org", text(org)}, {"repo", text(repo)});
    return;
  }
  // Read before the vector is moved into the buffer, for the debug line below.
  const std::size_t count = invalidations.size();
  // The identity check and the recording happen within one entry call, so a registration cannot be
  // swapped between them.
  const bool recorded = ll_.realtime_watches_.entry(*repo_id, [&](auto& entry) {
    if (!entry.occupied()) return false;
    RealtimeWatch& watch = entry.value();
    // A task of an earlier pair may still deliver an event after its replacement. The generation
    // tells the pairs apart even when both watch the same change, and such hints are dropped.
    if (watch.change_id != change_id || watch.generation != generation) return false;
    const auto outcome = watch.hints.record(op_id, std::move(invalidations));
    // After an overflow single paths no longer describe the change completely, so the loss is
    // logged with the op up to which it reaches.
    if (outcome.overflowed) {
      ORVIX_WARN(kWatcherTarget,
                 "pending invalidation buffer overflowed; degrading to full invalidation until a drain covers "
                 "the lost range",
                 {"change_id", watch.change_id.to_reverse_hex()}, {"lost_through_op_id", watch.hints.lost_through_op_id()});
    }
    return true;
  });
  if (recorded) {
    ORVIX_DEBUG(kTarget, "recorded realtime op invalidation hints", {"org", text(org)}, {"repo", text(repo)}, {"op_id", op_id},
                {"path_count", static_cast<std::uint64_t>(count)});
  }
}

// Takes the buffered hints up to `through_op_id` out of the registration. An empty optional means
// the repository or registration did not match; watch_paths and apply_realtime_invalidation treat
// it, like an empty set, as "anything may have changed".
std::optional<DrainedHints> RealtimeHints::drain(std::string_view org, std::string_view repo,
                                                 const vcs_proto::ChangeId& change_id, std::uint64_t generation,
                                                 std::uint64_t through_op_id) {
  const auto repo_id = ll_.data() ? ll_.data()->repo_id_by_name(org, repo) : std::nullopt;
  if (!repo_id) return std::nullopt;
  auto drained = ll_.realtime_watches_.entry(*repo_id, [&](auto& entry) -> std::optional<DrainedHints> {
    if (!entry.occupied()) return std::nullopt;
    RealtimeWatch& watch = entry.value();
    // The same identity rule as in `record`: a task of a replaced pair must not empty the buffer
    // of its successor.
    if (watch.change_id != change_id || watch.generation != generation) return std::nullopt;
    return watch.hints.drain(through_op_id);
  });
  if (drained) {
    ORVIX_DEBUG(kTarget, "drained realtime op invalidation hints after commit advance", {"org", text(org)}, {"repo", text(repo)},
                {"path_count", static_cast<std::uint64_t>(drained->size())});
  }
  return drained;
}

// Translates a path inside the repository into the absolute paths where mounts show it. One
// repository may be mounted more than once, so one input can yield several results, or none
// without a layout or a resolved repository.
std::vector<std::string> RealtimeHints::mount_paths(std::string_view org, std::string_view repo, std::string_view relative_path) {
  const auto tree = ll_.layout_tree();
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
  // Lets the shared helper ask which mount owns an absolute path, so that it can take into account
  // a deeper mount lying over part of another one.
  const LongestMountPrefix deepest = [&](std::span<const std::string> components) -> std::optional<std::size_t> {
    auto found = layout::Layout::longest_mount_prefix(*tree, components);
    if (!found) return std::nullopt;
    return found->mount;
  };
  // The qualification is required: unqualified, the name would find this member function instead
  // of the free one.
  return orvix_ll::mount_paths(mounts, deepest, *repo_id, relative_path);
}

// Turns drained hints into change events, one for each hint at each place it is mounted. For
// instance, two hinted paths in a repository visible at two mounts give up to four events, and
// each keeps the recursive flag of its hint.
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
  // Without usable hints the changed paths are unknown, so the roots are reported recursively.
  for (auto& root : mount_paths(org, repo, "")) events.push_back(WatchEvent{std::move(root), true});
  return events;
}

// ---- The watch tasks ----

class RealtimeTasks {
 public:
  // Identity and handles given to both tasks of a pair. The weak pointer is locked for short
  // stretches, so a task parked on a quiet stream does not keep the file system alive; the shared
  // state keeps the client alive for the stream.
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

  // The steps of the two tasks.
  static WatchStep evolog_task(TaskArgs args, std::uint64_t evolog_id, vcs_proto::CommitOid commit_oid);
  static WatchStep change_ops_task(TaskArgs args);

  // A task stopped on an error it does not retry: repairs pause before restarting it.
  static void note_permanent_stop(OrvixLL& ll, const std::string& repo_id) {
    // The clock is read before the entry is taken, so the injected function does not run inside
    // the map's entry call.
    const auto now = ll.realtime_clock_.now();
    ll.watch_stops_.entry(repo_id, [&](auto& entry) {
      auto& stop = entry.or_insert(WatchStop{});
      stop.at = now;
      // The count drives repair_pause, so it stays at the maximum instead of wrapping to zero,
      // which would bring back the shortest pause.
      stop.count = stop.count == UINT32_MAX ? stop.count : stop.count + 1;
    });
  }
  // Called on a stream's first item: a stream that delivers has recovered, and a later permanent
  // stop starts again from the 1 s pause.
  static void note_stream_alive(OrvixLL& ll, const std::string& repo_id) {
    if (ll.watch_stops_.contains(repo_id)) (void)ll.watch_stops_.remove(repo_id);
  }

 private:
  // What the stream loop does after an event: read the next one, leave the stream and wait before
  // reopening it, or end the task for good.
  enum class Next : std::uint8_t { Continue, Reconnect, End };
  struct Evolog;
  struct ChangeOps;
  static std::optional<std::chrono::milliseconds> evolog_step(Evolog& task, const std::stop_token& stop);
  static std::optional<std::chrono::milliseconds> change_ops_step(ChangeOps& task, const std::stop_token& stop);
  static Next handle_evolog_event(Evolog& task, const vcs_proto::EvoLogEvent& event);
  // Returns false when the view could not be reset; the caller must then leave its resume point
  // where it is so the event comes again.
  static bool commit_advance_work(OrvixLL& ll, Evolog& task, std::uint64_t through_op_id, const vcs_proto::CommitOid& commit);
};

// State of the evolution-log task that outlives a single stream: the steps share it, so a
// reconnect continues where the last stream stopped.
struct RealtimeTasks::Evolog {
  TaskArgs args;
  // The stream is opened from this event id. It moves on once an event has been dealt with or
  // skipped, not when one fails.
  std::uint64_t resume = 0;
  vcs_proto::CommitOid known_commit{};
  // While false, events are history the checkout already contains; they are skipped until
  // `known_commit` appears.
  bool caught_up = false;
  // Event whose reset failed in this task. When it is delivered again the checkout no longer
  // advances, so this mark is what causes the reset to be repeated.
  std::optional<std::uint64_t> retry_event;
  ReconnectBackoff backoff = ReconnectBackoff::from_os_random();
  std::chrono::steady_clock::time_point connected_at{};
  bool first_run = true;
};

struct RealtimeTasks::ChangeOps {
  TaskArgs args;
  // Last op id taken from the stream. A reconnect resumes here, so hints already recorded are not
  // requested anew.
  std::uint64_t resume = 0;
  ReconnectBackoff backoff = ReconnectBackoff::from_os_random();
  // Kept in the task so a permanent stop can be noted without resolving the name again.
  std::string repo_id;
};

namespace {

// How long ago `start` was, or nothing if the clock reads earlier than it, instead of a negative
// duration.
std::optional<std::chrono::steady_clock::duration> since(const RealtimeClock& clock,
                                                         std::chrono::steady_clock::time_point start) {
  const auto now = clock.now();
  if (now < start) return std::nullopt;
  return now - start;
}

}  // namespace

// The commit-advance work of one evolution-log event, under the gate held in publication mode
// by the caller. True when the view was reset.
bool RealtimeTasks::commit_advance_work(OrvixLL& ll, Evolog& task, std::uint64_t through_op_id,
                                        const vcs_proto::CommitOid& commit) {
  // The order below matters: hints are drained, the conflict data replaced, the view reset, the op
  // positions raised, and the change events sent last, so a receiver that reads on an event finds
  // the reset view.
  const auto& args = task.args;
  const auto repo_id = ll.data()->repo_id_by_name(args.org, args.repo);
  // After a failed reset the hints of the lost advance are gone: the view is reset whole.
  const bool pending = repo_id && ll.pending_resets_.contains(*repo_id);
  std::optional<DrainedHints> hints;
  // An event that names no compacted op gives no bound for draining; the hints then stay buffered
  // and the reset covers the whole repository.
  if (through_op_id != 0) {
    hints = ll.realtime_hints().drain(args.org, args.repo, args.change_id, args.generation, through_op_id);
  }
  // The hints were still drained, which clears the buffer through this op, but they describe this
  // advance alone and not the one whose reset failed. Dropping them forces the full reset.
  if (pending) hints.reset();
  // A failure here is logged and does not stop the advance: the earlier conflict data stays in
  // place while the view is still reset.
  auto change = vcs::get_change(*args.state->client, args.change_id);
  if (change) {
    ll.data()->replace_repo_state(args.org, args.repo, std::move(change->conflicts));
  } else {
    ORVIX_WARN(kTarget, "failed to refresh conflict metadata after evolog event", {"org", args.org}, {"repo", args.repo},
               {"err", change.error().display()});
  }
  // Built before the hints are moved into the reset below, which consumes them.
  auto events = ll.realtime_hints().watch_paths(args.org, args.repo, hints);
  auto applied = ll.apply_realtime_invalidation(args.org, args.repo, std::move(hints), InvalidationBase{through_op_id, commit});
  if (!applied) {
    if (repo_id) {
      // The checkout has already advanced and the hints are spent, so this mark is the remaining
      // record that the view lags behind. It outlives this task and is honoured by a later pair or
      // by a stale-write refresh.
      ll.pending_resets_.insert(*repo_id, PendingReset{args.change_id, InvalidationBase{through_op_id, commit}});
    }
    ORVIX_ERROR(kTarget, "failed to reset repo state after realtime commit advance", {"org", args.org}, {"repo", args.repo},
                {"err", applied.error().display()});
    return false;
  }
  // Raised after the reset succeeded; on failure the positions must not claim ops that the view
  // does not show yet.
  raise_op_positions(*args.state, through_op_id);
  if (repo_id) {
    (void)ll.pending_resets_.remove_if(*repo_id, [&](const PendingReset& mark) { return mark.change_id == args.change_id; });
  }
  for (auto& event : events) {
    (void)ll.change_tx_.send(Invalidation{std::move(event.path), event.recursive});
  }
  return true;
}

// Applies one event to the checkout and the view. The resume point is the commit record of this
// method: each failure path returns before moving it, so the next stream delivers the same event
// again.
RealtimeTasks::Next RealtimeTasks::handle_evolog_event(Evolog& task, const vcs_proto::EvoLogEvent& event) {
  auto& args = task.args;
  // A delivered event shows that the stream works, so the backoff is reset even if the event
  // itself is skipped.
  task.backoff.reset();
  if (!event.change_id) {
    ORVIX_WARN(kTarget, "evolog event missing change id", {"org", args.org}, {"repo", args.repo});
    return Next::Continue;
  }
  if (!event.commit_oid) {
    ORVIX_WARN(kTarget, "evolog event missing commit oid", {"org", args.org}, {"repo", args.repo});
    return Next::Continue;
  }
  // Events of other changes need no work, yet the resume point passes them so a reconnect does not
  // replay them.
  if (*event.change_id != args.change_id) {
    task.resume = event.id;
    return Next::Continue;
  }
  // Example: the checkout stands at commit C2 with no known event id, and the stream sends C1, C2,
  // C3. C1 and C2 are skipped, C2 sets caught_up, and C3 is the first event applied.
  if (!task.caught_up) {
    if (*event.commit_oid == task.known_commit) task.caught_up = true;
    task.resume = event.id;
    return Next::Continue;
  }
  // Locked for this event and not for the stream's lifetime. A pair that has been replaced ends
  // here instead of advancing a checkout that belongs to its successor.
  auto ll = args.ll.lock();
  if (ll == nullptr || !ll->realtime_task_is_current(args.org, args.repo, args.change_id, args.generation)) {
    return Next::End;
  }
  {
    // Held from the advance through the reset, so work that takes the same gate does not see a
    // checkout that has moved while the view has not.
    auto guard = ll->acquire_for_publication(args.org, args.repo);
    auto advanced = ll->data()->advance_active_change(args.org, args.repo, args.change_id, event.id, *event.commit_oid);
    if (!advanced) {
      ORVIX_WARN(kTarget, "failed to advance checkout from evolog event", {"org", args.org}, {"repo", args.repo},
                 {"err", advanced.error().display()});
      return Next::Reconnect;
    }
    // Read back after the advance, because the checkout may stand at another event than this one.
    auto snapshot = ll->data()->refresh_change(args.org, args.repo);
    if (!snapshot) {
      ORVIX_WARN(kTarget, "failed to read checkout for evolog publication", {"org", args.org}, {"repo", args.repo},
                 {"err", snapshot.error().display()});
      return Next::Reconnect;
    }
    // The event the checkout stands at is reset again after a failed reset of it, in this task
    // (retry_event) or in an earlier pair (the repository's pending reset).
    const bool shows_event =
        snapshot->change_id == args.change_id && snapshot->evolog_id == event.id && snapshot->commit_oid == *event.commit_oid;
    // An empty retry_event compares unequal to any id, so no separate check is needed.
    bool failed_before = task.retry_event == event.id;
    if (!failed_before && shows_event) {
      const auto mark = ll->pending_reset(args.org, args.repo);
      failed_before = mark && mark->change_id == args.change_id;
    }
    // A repeated reset is made only if the checkout still stands exactly at this event; change,
    // event id and commit must all agree.
    const bool retry = failed_before && shows_event;
    // Cleared first and set again on failure, so a successful pass leaves no old mark behind.
    task.retry_event.reset();
    // An event that did not move the checkout and has no failed reset behind it needs no reset; it
    // falls through and is merely passed by the resume point.
    if (*advanced || retry) {
      if (!commit_advance_work(*ll, task, event.compacted_through_op_id, *event.commit_oid)) {
        task.retry_event = event.id;
        return Next::Reconnect;
      }
    }
  }
  task.resume = event.id;
  return Next::Continue;
}

WatchStep RealtimeTasks::evolog_task(TaskArgs args, std::uint64_t evolog_id, vcs_proto::CommitOid commit_oid) {
  auto task = std::make_shared<Evolog>();
  task->args = std::move(args);
  task->resume = evolog_id;
  task->known_commit = commit_oid;
  // A nonzero event id tells the stream exactly where to resume, so there is no history to skip.
  // With zero, the position has to be found through `known_commit`.
  task->caught_up = evolog_id != 0;
  // The state sits behind a shared pointer because std::function needs a copyable target and is
  // held const by the chain, while the steps have to change the state.
  return [task](const std::stop_token& stop) { return evolog_step(*task, stop); };
}

// Opens one stream and reads it until it fails, ends or is stopped. An empty result ends the task;
// a delay asks run_watch_step for another step after it.
std::optional<std::chrono::milliseconds> RealtimeTasks::evolog_step(Evolog& task, const std::stop_token& stop) {
  auto& a = task.args;
  if (stop.stop_requested()) return std::nullopt;
  std::string repo_id;
  {
    auto ll = a.ll.lock();
    // Checked before a connection is opened, so a replaced pair does not reconnect.
    if (ll == nullptr || !ll->realtime_task_is_current(a.org, a.repo, a.change_id, a.generation)) return std::nullopt;
    repo_id = a.state->client->repo_id();
    // A commit advance whose reset failed in an earlier pair: the checkout already stands at
    // its event, which the stream delivers again and which is reset then, as after a failure
    // in this task. No lock is held while the stream is opened or a reconnect waits.
    if (task.first_run && task.resume != 0) {
      // Example: the checkout stands at event 7 and the reset for 7 failed. Resuming from 6 brings
      // 7 again; the advance reports no movement, but the pending mark and the matching checkout
      // make handle_evolog_event repeat the reset.
      if (auto mark = ll->pending_reset(a.org, a.repo); mark && mark->change_id == a.change_id) task.resume -= 1;
    }
    task.first_run = false;
  }
  task.connected_at = a.clock.now();
  // The stop token goes into the stream so that a cancellation can end a wait on a quiet
  // connection.
  auto stream = vcs::watch_evolog(*a.state->client, a.change_id, task.resume, stop);
  bool first_item = true;
  while (true) {
    auto item = stream.next();
    // Tested before the item is looked at: a cancelled stream may end with an error, which would
    // otherwise be logged as a reconnect or noted as a permanent stop.
    if (stop.stop_requested()) return std::nullopt;
    if (!item) {
      if (is_permanent_watch_error(item.error())) {
        ORVIX_WARN(kTarget, "evolog watcher stopped", {"org", a.org}, {"repo", a.repo}, {"err", item.error().display()});
        // Noted so that repo_state holds back repairs for a while; the task itself ends and is not
        // restarted from here.
        if (auto ll = a.ll.lock()) note_permanent_stop(*ll, repo_id);
        return std::nullopt;
      }
      ORVIX_WARN(kTarget, "evolog watcher reconnecting", {"org", a.org}, {"repo", a.repo}, {"err", item.error().display()});
      break;
    }
    // The server closed the stream without an error, which leads to a reconnect like a transient
    // failure.
    if (!item->has_value()) break;
    if (first_item) {
      first_item = false;
      if (auto ll = a.ll.lock()) note_stream_alive(*ll, repo_id);
    }
    const Next next = handle_evolog_event(task, **item);
    if (next == Next::End) return std::nullopt;
    if (next == Next::Reconnect) break;
  }
  // The time since connecting decides whether the delay series continues or starts over.
  return task.backoff.next_delay(since(a.clock, task.connected_at));
}

WatchStep RealtimeTasks::change_ops_task(TaskArgs args) {
  auto task = std::make_shared<ChangeOps>();
  // Both reads from args.state must come before `args` is moved into the task below.
  task->resume = args.state->client->snapshot_op_id();
  task->repo_id = args.state->client->repo_id();
  task->args = std::move(args);
  return [task](const std::stop_token& stop) { return change_ops_step(*task, stop); };
}

// Reads change operations and stores their invalidations as hints in the registration. The view is
// not touched here; the evolution-log task drains the hints when a commit covering those ops
// arrives.
std::optional<std::chrono::milliseconds> RealtimeTasks::change_ops_step(ChangeOps& task, const std::stop_token& stop) {
  auto& a = task.args;
  if (stop.stop_requested()) return std::nullopt;
  {
    auto ll = a.ll.lock();
    if (ll == nullptr || !ll->realtime_task_is_current(a.org, a.repo, a.change_id, a.generation)) return std::nullopt;
  }
  const auto connected_at = a.clock.now();
  auto stream = vcs::watch_change_ops(*a.state->client, a.change_id, task.resume, stop);
  bool first_item = true;
  while (true) {
    auto item = stream.next();
    if (stop.stop_requested()) return std::nullopt;
    if (!item) {
      if (is_permanent_watch_error(item.error())) {
        ORVIX_WARN(kTarget, "change op watcher stopped", {"org", a.org}, {"repo", a.repo}, {"err", item.error().display()});
        if (auto ll = a.ll.lock()) note_permanent_stop(*ll, task.repo_id);
        return std::nullopt;
      }
      ORVIX_WARN(kTarget, "change op watcher reconnecting", {"org", a.org}, {"repo", a.repo}, {"err", item.error().display()});
      break;
    }
    if (!item->has_value()) break;
    vcs_proto::OpEvent& event = **item;
    task.backoff.reset();
    if (first_item) {
      first_item = false;
      if (auto ll = a.ll.lock()) note_stream_alive(*ll, task.repo_id);
    }
    // Without a change id the event cannot be attributed; it is skipped and the resume point
    // stays.
    if (!event.change_id) {
      ORVIX_WARN(kTarget, "watch_change_ops event missing change id", {"org", a.org}, {"repo", a.repo});
      continue;
    }
    // Moved before the change is compared, so ops of other changes are not replayed after a
    // reconnect either.
    task.resume = event.op_id;
    if (*event.change_id != a.change_id) continue;
    // The strong reference lives for one loop pass and is gone before the next blocking read.
    auto ll = a.ll.lock();
    if (ll == nullptr || !ll->realtime_task_is_current(a.org, a.repo, a.change_id, a.generation)) return std::nullopt;
    ll->realtime_hints().record(a.org, a.repo, a.change_id, a.generation, event.op_id, std::move(event.invalidations));
  }
  return task.backoff.next_delay(since(a.clock, connected_at));
}

// ---- Start, restart, currency ----

std::expected<void, LlError> OrvixLL::start_realtime_watchers(std::string_view org, std::string_view repo,
                                                              const CheckoutRecord& checkout, std::shared_ptr<RepoState> state) {
  const auto repo_id = data_ ? data_->repo_id_by_name(org, repo) : std::nullopt;
  if (!repo_id) {
    return std::unexpected(LlError::internal_owned("cannot watch unresolved repository " + text(org) + "/" + text(repo)));
  }
  // The write base is set before the check for an active change, so it follows the checkout even
  // when no watcher is started.
  auto gate = publication_gate(org, repo);
  const std::uint64_t published = state && state->client ? state->client->last_seen_op_id() : 0;
  gate->set_write_base(orvix_data::WriteBase{checkout.commit_oid, published}, false);
  // A mark of another change is settled by the switch's own reset.
  (void)pending_resets_.remove_if(*repo_id, [&](const PendingReset& mark) { return mark.change_id != checkout.change_id; });
  // With no active change the old registration is removed, which cancels its tasks, and no new
  // pair is started.
  if (is_zero(checkout.change_id)) {
    (void)realtime_watches_.remove(*repo_id);
    return {};
  }
  // A new number for each start, so a second pair for the same change can be told from the first.
  // The registration is inserted under it before the tasks start: a step begins by checking that
  // it is current and would end at once without one.
  const std::uint64_t generation = realtime_generation_.fetch_add(1) + 1;
  (void)realtime_watches_.remove(*repo_id);
  (void)realtime_watches_.insert_if_absent(*repo_id, RealtimeWatch(checkout.change_id, generation));

  RealtimeTasks::TaskArgs args{
      .org = text(org),
      .repo = text(repo),
      .ll = weak_from_this(),
      .state = state,
      .change_id = checkout.change_id,
      .generation = generation,
      .clock = realtime_clock_,
  };
  // Builds a task around its first step. The returned handle and the chain share one state, so the
  // handle can cancel the chain and see it finish, although the spawned step is detached.
  auto start = [&](WatchStep step) {
    auto task = std::make_shared<WatchTask::State>();
    WatchChain chain{std::make_shared<WatchRun>(task), std::make_shared<const WatchStep>(std::move(step)), weak_from_this(),
                     realtime_clock_};
    spawner_([chain = std::move(chain)](std::stop_token stop) { run_watch_step(chain, stop); }).detach();
    return WatchTask(std::move(task));
  };
  // Kept in locals at first: the steps may already be running while the handles are not yet in the
  // registration, which repo_state reports as Starting.
  std::optional<WatchTask> ops_slot = start(RealtimeTasks::change_ops_task(args));
  std::optional<WatchTask> evolog_slot = start(RealtimeTasks::evolog_task(args, checkout.evolog_id, checkout.commit_oid));

  enum class Installed : std::uint8_t { Yes, Replaced, Removed };
  // Another start or a removal may have come in since the insertion. The handles are moved only if
  // the registration is still this one; otherwise they stay in the locals for the cancellation
  // below.
  const Installed installed = realtime_watches_.entry(*repo_id, [&](auto& entry) {
    if (!entry.occupied()) return Installed::Removed;
    RealtimeWatch& watch = entry.value();
    if (watch.generation != generation || watch.change_id != checkout.change_id) return Installed::Replaced;
    watch.change_ops_task = std::move(ops_slot);
    watch.evolog_task = std::move(evolog_slot);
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

// Two conditions have to hold: the registration carries this change and generation, and the
// checkout still names the change. The second catches a switch of the checkout that has not
// replaced the registration yet.
bool OrvixLL::realtime_task_is_current(std::string_view org, std::string_view repo, const vcs_proto::ChangeId& change_id,
                                       std::uint64_t generation) {
  const auto repo_id = data_ ? data_->repo_id_by_name(org, repo) : std::nullopt;
  if (!repo_id) return false;
  const bool registered = realtime_watches_.with(*repo_id, [&](const RealtimeWatch* watch) {
    return watch != nullptr && watch->change_id == change_id && watch->generation == generation;
  });
  if (!registered) return false;
  auto checkout = data_->refresh_change(org, repo);
  return checkout && checkout->change_id == change_id;
}

// True means the caller has nothing to repair: no active change, a pair starting or running, or a
// stopped pair still inside its pause. A missing registration or one for another change gives
// false and so permits a restart.
bool RealtimeTasks::repo_state(OrvixLL& ll, std::string_view org, std::string_view repo) {
  if (ll.data() == nullptr) return false;
  auto checkout = ll.data()->refresh_change(org, repo);
  if (!checkout) return false;
  if (is_zero(checkout->change_id)) return true;
  const auto repo_id = ll.data()->repo_id_by_name(org, repo);
  if (!repo_id) return false;
  enum class State : std::uint8_t { None, OtherChange, Starting, Running, Finished };
  const State state = ll.realtime_watches_.with(*repo_id, [&](const RealtimeWatch* watch) {
    if (watch == nullptr) return State::None;
    if (watch->change_id != checkout->change_id) return State::OtherChange;
    // A pair whose handles are not installed yet counts as healthy, so a second caller does not
    // start a competing one.
    if (!watch->change_ops_task || !watch->evolog_task) return State::Starting;
    // One finished task is enough to call for a repair, since the two work together: one gathers
    // hints and the other applies commits.
    return watch->change_ops_task->is_finished() || watch->evolog_task->is_finished() ? State::Finished : State::Running;
  });
  if (state == State::Starting || state == State::Running) return true;
  if (state != State::Finished) return false;
  // A task that stopped on an error it does not retry is repaired only after a pause, so a
  // stopped watcher does not make every caller refresh and restart.
  const auto stop = ll.watch_stops_.get(*repo_id);
  // After a third stop the pause is 4 s: within it the method returns true, later false. Tasks
  // that finished without a recorded stop give false right away.
  return stop && ll.realtime_clock_.now() - stop->at < repair_pause(stop->count);
}

// Starts a new pair from the checkout as it stands now. Replacing the registration cancels the
// tasks of the old pair, so nothing has to be stopped here first.
std::expected<void, LlError> RealtimeTasks::restart(OrvixLL& ll, std::string_view org, std::string_view repo) {
  if (ll.data() == nullptr) return std::unexpected(LlError::internal("data layer must be initialized in OrvixLL::new"));
  auto state = ll.data()->repo_state(org, repo);
  if (!state) return std::unexpected(LlError(std::move(state.error())));
  // Copied in one statement, so the read guard is released before the watchers are started.
  const orvix_data::CheckoutState copy = *(*state)->checkout->read();
  return ll.start_realtime_watchers(org, repo, CheckoutRecord{copy.change_id, copy.evolog_id, copy.commit_oid}, *state);
}

std::optional<PendingReset> OrvixLL::pending_reset(std::string_view org, std::string_view repo) const {
  const auto repo_id = data_ ? data_->repo_id_by_name(org, repo) : std::nullopt;
  if (!repo_id) return std::nullopt;
  return pending_resets_.get(*repo_id);
}

std::optional<RealtimeWatchInfo> OrvixLL::realtime_watch_info(std::string_view org, std::string_view repo) const {
  const auto repo_id = data_ ? data_->repo_id_by_name(org, repo) : std::nullopt;
  if (!repo_id) return std::nullopt;
  return realtime_watches_.with(*repo_id, [](const RealtimeWatch* watch) -> std::optional<RealtimeWatchInfo> {
    if (watch == nullptr) return std::nullopt;
    // The last field is true once both task handles are installed; it does not say whether the
    // tasks are still running.
    return RealtimeWatchInfo{watch->change_id, watch->generation, watch->hints.highest_op_id(), watch->hints.pending_paths(),
                             watch->change_ops_task && watch->evolog_task};
  });
}

// ---- Invalidation and refresh ----

bool OrvixLL::repo_has_local_state(std::string_view org, std::string_view repo) {
  // Acknowledged writes counted by the gate are local state, even if neither the ephemeral heap
  // nor an inode shows them.
  if (auto gate = gates_.get(RepoPair{text(org), text(repo)}); gate && (*gate)->acknowledged_count() != 0) {
    return true;
  }
  if (ephemeral_ != nullptr) {
    if (auto root = ephemeral_->resolve(org, repo, ""); root && !root->list_children().empty()) return true;
  }
  // The walk merely collects addresses of attached inodes backed by a blob copy; their
  // organisation and repository are looked up afterwards, outside the table's iteration.
  std::vector<std::uint64_t> copies;
  itable_.for_each([&](const std::uint64_t& addr, const InodeRecord& record) {
    if (record.repo_root && !record.detached && std::holds_alternative<backing::BlobCopy>(record.backing)) {
      copies.push_back(addr);
    }
  });
  for (const auto addr : copies) {
    if (inode_org(addr) == org && inode_repo(addr) == repo) return true;
  }
  return false;
}

// Brings the view to the checkout's current root tree by one of three routes: a reset made for
// local state, a selective reset along the hints, or a full reset of the repository.
std::expected<void, LlError> OrvixLL::apply_realtime_invalidation(std::string_view org, std::string_view repo,
                                                                  std::optional<DrainedHints> hints, InvalidationBase base) {
  // Resolved before anything is reset, so a failure here leaves the view as it was.
  auto root = data_ ? data_->resolve_root_tree(org, repo)
                    : std::expected<vcs_proto::TreeOid, DataError>(
                          std::unexpected(DataError::internal("data layer must be initialized in OrvixLL::new")));
  if (!root) return std::unexpected(LlError(std::move(root.error())));
  if (repo_resets_ == nullptr) return std::unexpected(LlError::internal("repository resets are not installed"));
  auto gate = publication_gate(org, repo);

  // Local state may also exist as dirty keys in the write-ahead log, which repo_has_local_state
  // does not look at, so the log is searched when that check finds nothing.
  bool local = repo_has_local_state(org, repo);
  if (!local) {
    if (auto wal = file_wal(); wal) {
      const vcs_proto::RepoId number(repo_number(org, repo));
      for (const auto& key : (*wal)->dirty_keys()) {
        if (key.repo_id == number) {
          local = true;
          break;
        }
      }
    }
  }
  // The hints are not used on this route, and the write base is handed to the reset instead of
  // being set below.
  if (local) return repo_resets_->reset_after_commit_advance(*this, org, repo, base, *root);

  bool full = true;
  if (hints && !hints->empty()) {
    // Asked a second time because a write may have arrived since the first check; a selective
    // reset could leave its state standing, so the full one is taken.
    if (repo_has_local_state(org, repo)) {
      ORVIX_INFO(kTarget, "using full realtime reset to discard local state", {"org", text(org)}, {"repo", text(repo)});
    } else if (auto selective = repo_resets_->selective_reset_repo_state(*this, org, repo, *hints, *root); !selective) {
      ORVIX_WARN(kTarget, "selective realtime cache invalidation failed; falling back to full repo reset", {"org", text(org)},
                 {"repo", text(repo)}, {"err", selective.error().display()});
    } else {
      full = false;
    }
  }
  hints.reset();
  if (full) {
    if (auto reset = repo_resets_->reset_repo_state(*this, org, repo, *root); !reset) return reset;
  }
  // Set after a successful reset; had the reset failed, the gate would keep the base that matches
  // the old view.
  gate->set_write_base(orvix_data::WriteBase{base.commit_oid, base.through_op_id}, false);
  return {};
}

// Fetches the change from the server and catches up with it directly, without waiting for the
// watch stream. The guard is held to the end, so the checkout and the view move together as they
// do for an evolution-log event.
std::expected<void, LlError> RealtimeTasks::refresh(OrvixLL& ll, std::string_view org, std::string_view repo) {
  if (ll.data() == nullptr) return std::unexpected(LlError::internal("data layer must be initialized in OrvixLL::new"));
  auto guard = ll.acquire_for_publication(org, repo);
  auto state = ll.data()->repo_state(org, repo);
  if (!state) return std::unexpected(LlError(std::move(state.error())));
  const orvix_data::CheckoutState checkout = *(*state)->checkout->read();
  // Nothing is checked out as a change, so there is nothing to fetch.
  if (is_zero(checkout.change_id)) return {};
  auto reply = vcs::get_change(*(*state)->client, checkout.change_id);
  if (!reply) {
    return std::unexpected(LlError(DataError::sdk(orvix_dev::client::SdkError(std::move(reply.error())), "get_change",
                                                  checkout.change_id.to_reverse_hex())));
  }
  // Only the conflicts are moved out of the reply; its `change` part is still read below.
  ll.data()->replace_repo_state(org, repo, std::move(reply->conflicts));
  const vcs_proto::Change& change = reply->change;
  if (!change.current_commit_oid) return std::unexpected(LlError::internal("get_change returned no current commit"));
  auto advanced = ll.data()->advance_active_change(org, repo, checkout.change_id, change.evolog_id, *change.current_commit_oid);
  if (!advanced) return std::unexpected(LlError(std::move(advanced.error())));
  const auto repo_id = ll.data()->repo_id_by_name(org, repo);
  const bool pending = repo_id && ll.pending_resets_.contains(*repo_id);
  // A pending mark requires a reset even when the checkout did not move, because an earlier
  // advance is still missing from the view.
  bool invalidate = *advanced || pending;
  // Acknowledged writes call for a reset as well, although the server's commit is the one already
  // known.
  if (!invalidate) invalidate = ll.publication_gate(org, repo)->acknowledged_count() != 0;
  if (invalidate) {
    // No hints are passed, so the selective route is ruled out.
    auto applied = ll.apply_realtime_invalidation(org, repo, std::nullopt,
                                                  InvalidationBase{change.compacted_through_op_id, *change.current_commit_oid});
    if (!applied) {
      // Marked only when this call moved the checkout. If it did not, either the earlier mark
      // still stands or no advance was lost.
      if (repo_id && *advanced) {
        ll.pending_resets_.insert(*repo_id, PendingReset{checkout.change_id, InvalidationBase{change.compacted_through_op_id,
                                                                                              *change.current_commit_oid}});
      }
      return applied;
    }
    if (repo_id) {
      (void)ll.pending_resets_.remove_if(*repo_id,
                                         [&](const PendingReset& mark) { return mark.change_id == checkout.change_id; });
    }
  }
  raise_op_positions(**state, change.compacted_through_op_id);
  return {};
}

// Chooses the error a failed write reports. Other errors pass through unchanged. A stale one
// triggers a refresh and becomes StaleWrite, which tells the caller that the local state is now
// current; if the refresh fails, the original error is returned and the refresh error is just
// logged.
LlError OrvixLL::handle_stale_write(std::string_view org, std::string_view repo, DataError error) {
  if (!is_stale_write(error)) return LlError(std::move(error));
  auto refreshed = refresh_after_stale_write(org, repo);
  if (refreshed) return LlError(LlError::StaleWrite{});
  ORVIX_WARN(kTarget, "failed to refresh local state after stale write", {"org", text(org)}, {"repo", text(repo)},
             {"original_error", error.display()}, {"refresh_error", refreshed.error().display()});
  return LlError(std::move(error));
}

// Moves the checkout and op positions to a snapshot this process made itself. It does not reset
// the view or send change events.
std::expected<void, LlError> OrvixLL::record_own_snapshot(std::string_view org, std::string_view repo,
                                                          const vcs_proto::ChangeId& change_id, std::uint64_t evolog_id,
                                                          const vcs_proto::CommitOid& commit_oid,
                                                          std::uint64_t compacted_through_op_id) {
  if (data_ == nullptr) return std::unexpected(LlError::internal("data layer must be initialized in OrvixLL::new"));
  auto advanced = data_->advance_active_change(org, repo, change_id, evolog_id, commit_oid);
  if (!advanced) return std::unexpected(LlError(std::move(advanced.error())));
  // If the state cannot be read, the positions stay as they are and the call still succeeds, since
  // the checkout has already advanced.
  if (auto state = data_->repo_state(org, repo)) raise_op_positions(**state, compacted_through_op_id);
  return {};
}

// ---- Hooks ----

namespace {

// Connects the hook interface to the static steps above. It holds no state; what it works on is in
// the OrvixLL passed to each call.
class WatchTaskHooks final : public RealtimeHooks {
 public:
  bool realtime_repo_state(OrvixLL& ll, std::string_view org, std::string_view repo) override {
    return RealtimeTasks::repo_state(ll, org, repo);
  }
  std::expected<void, LlError> restart_realtime_if_needed(OrvixLL& ll, std::string_view org, std::string_view repo) override {
    return RealtimeTasks::restart(ll, org, repo);
  }
  std::expected<void, LlError> refresh_after_stale_write(OrvixLL& ll, std::string_view org, std::string_view repo) override {
    return RealtimeTasks::refresh(ll, org, repo);
  }
  std::expected<void, LlError> start_realtime_watchers(OrvixLL& ll, std::string_view org, std::string_view repo,
                                                       const orvix_data::CheckoutState& checkout,
                                                       std::shared_ptr<RepoState> state) override {
    // The watchers need a fixed starting point, so change, event id and commit are copied out of
    // the checkout state.
    return ll.start_realtime_watchers(org, repo, CheckoutRecord{checkout.change_id, checkout.evolog_id, checkout.commit_oid},
                                      std::move(state));
  }
};

// The core's own resets.
class CoreResets final : public RepoResets {
 public:
  std::expected<void, LlError> reset_repo_state(OrvixLL& ll, std::string_view org, std::string_view repo,
                                                const vcs_proto::TreeOid& root) override {
    return ll.reset_repo_state(org, repo, root);
  }
  std::expected<void, LlError> reset_after_commit_advance(OrvixLL& ll, std::string_view org, std::string_view repo,
                                                          const InvalidationBase& base, const vcs_proto::TreeOid& root) override {
    // The two structures order their fields differently: InvalidationBase is built as op then
    // commit, WriteBase as commit then op, so they are converted by name here.
    return ll.reset_after_commit_advance(org, repo, orvix_data::WriteBase{base.commit_oid, base.through_op_id}, std::nullopt, {},
                                         root);
  }
  std::expected<void, LlError> selective_reset_repo_state(OrvixLL& ll, std::string_view org, std::string_view repo,
                                                          const DrainedHints& hints, const vcs_proto::TreeOid& root) override {
    return ll.selective_reset_repo_state(org, repo, hints, root);
  }
};

}  // namespace

std::shared_ptr<RealtimeHooks> make_realtime_hooks() { return std::make_shared<WatchTaskHooks>(); }

std::shared_ptr<RepoResets> core_repo_resets() { return std::make_shared<CoreResets>(); }

}  // namespace orvixfs_core::orvix_ll
