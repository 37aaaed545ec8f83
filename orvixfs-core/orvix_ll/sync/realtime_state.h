#pragma once
// RealtimeState: the realtime synchronisation's state of one file system. By repository ID: the
// registration of its watch tasks (RealtimeWatch, with the hint buffer), the commit advance whose
// reset failed (PendingReset) and the permanent stops of its watch tasks (WatchStop); besides,
// the generation counter of registrations, the tasks' clock, the resets and watcher steps in use,
// and the change channel that carries invalidated paths to watchers.
//
// Locks: each map is sharded; a call holds one shard lock for its own step (a lookup, insert,
// removal, handle installation or hint update) and never across a wait. A removed registration
// is dropped after the shard lock is free (dropping it cancels its tasks).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "orvixfs-core/orvix_ll/sync/realtime.h"
#include "orvixfs-core/orvix_ll/sync/realtime_watcher.h"
#include "orvixfs-core/orvix_ll/sync/startup.h"
#include "platform/channels/broadcast.h"
#include "platform/sync/sharded_map.h"
#include "vcs-proto/ids/change_id.h"

namespace orvixfs_core::orvix_ll {

class RealtimeState {
 public:
  RealtimeState();

  // The change channel; subscribers get the events sent afterwards.
  [[nodiscard]] orvix::platform::broadcast::Receiver<WatchEvent> subscribe() const { return change_tx_.subscribe(); }
  [[nodiscard]] const orvix::platform::broadcast::Sender<WatchEvent>& sender() const { return change_tx_; }
  void broadcast(WatchEvent event) { (void)change_tx_.send(std::move(event)); }

  // Set once, before watch tasks run.
  void set_clock(RealtimeClock clock) { clock_ = std::move(clock); }
  [[nodiscard]] const RealtimeClock& clock() const { return clock_; }
  void set_resets(std::shared_ptr<RepoResets> resets) { resets_ = std::move(resets); }
  [[nodiscard]] const std::shared_ptr<RepoResets>& resets() const { return resets_; }
  void set_hooks(std::shared_ptr<RealtimeHooks> hooks) { hooks_ = std::move(hooks); }
  [[nodiscard]] const std::shared_ptr<RealtimeHooks>& hooks() const { return hooks_; }

  // A new registration of `change` for the repository, replacing any older one (whose tasks are
  // cancelled); its generation.
  [[nodiscard]] std::uint64_t register_watch(const std::string& repo_id, const vcs_proto::ChangeId& change);
  void drop_watch(const std::string& repo_id) { (void)watches_.remove(repo_id); }
  // `fn(const RealtimeWatch*)`, null when the repository has no registration, under the read lock.
  template <class F>
  decltype(auto) with_watch(const std::string& repo_id, F&& fn) const {
    return watches_.with(repo_id, std::forward<F>(fn));
  }
  // `fn(RealtimeWatch*)`, null when the repository has no registration, under the write lock.
  template <class F>
  decltype(auto) update_watch(const std::string& repo_id, F&& fn) {
    return watches_.entry(repo_id, [&](auto& entry) { return fn(entry.occupied() ? &entry.value() : nullptr); });
  }

  [[nodiscard]] bool has_pending_reset(const std::string& repo_id) const { return pending_resets_.contains(repo_id); }
  [[nodiscard]] std::optional<PendingReset> pending_reset(const std::string& repo_id) const {
    return pending_resets_.get(repo_id);
  }
  void mark_pending_reset(const std::string& repo_id, PendingReset mark) {
    (void)pending_resets_.insert(repo_id, std::move(mark));
  }
  // A reset of `change` succeeded: its mark goes.
  void settle_pending_reset(const std::string& repo_id, const vcs_proto::ChangeId& change);
  // The working copy moved to `change`: a mark of another change goes (the switch resets).
  void drop_pending_reset_unless(const std::string& repo_id, const vcs_proto::ChangeId& change);

  // A task stopped on an error it does not retry: repairs pause before restarting it.
  void note_permanent_stop(const std::string& repo_id);
  void note_stream_alive(const std::string& repo_id);
  // Whether a repair of the repository's stopped tasks still waits out its pause.
  [[nodiscard]] bool repair_pausing(const std::string& repo_id) const;

 private:
  std::atomic<std::uint64_t> generation_{0};
  orvix::platform::ShardedMap<std::string, RealtimeWatch> watches_;
  orvix::platform::ShardedMap<std::string, PendingReset> pending_resets_;
  orvix::platform::ShardedMap<std::string, WatchStop> watch_stops_;
  std::shared_ptr<RepoResets> resets_;
  std::shared_ptr<RealtimeHooks> hooks_;
  RealtimeClock clock_ = RealtimeClock::system();
  orvix::platform::broadcast::Sender<WatchEvent> change_tx_;
};

}  // namespace orvixfs_core::orvix_ll
