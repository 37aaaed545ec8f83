#pragma once
// RealtimeOps: the realtime synchronisation's face in the core: the watch tasks of a repository
// and their currency, the invalidations they apply, the refresh after a stale write (realtime.cpp),
// and opening a repository with its watchers in order (vcs_open.cpp).

#include "orvixfs-core/orvix_ll/core_parts.h"

namespace orvixfs_core::orvix_ll {

class RealtimeOps : public CoreFamily {
 public:
  using CoreFamily::CoreFamily;

  // The change channel; subscribers get the invalidations sent afterwards.
  [[nodiscard]] orvix::platform::broadcast::Receiver<Invalidation> watch_changes() const { return parts_.realtime.subscribe(); }
  [[nodiscard]] std::optional<RealtimeWatchInfo> realtime_watch_info(std::string_view org, std::string_view repo) const;
  // Makes sure the repository is open in the data layer and its watchers are current.
  [[nodiscard]] std::expected<void, LlError> ensure_repo_opened(std::string_view org, std::string_view repo)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // Watcher steps, through the installed RealtimeHooks (without hooks: watched, nothing to do).
  [[nodiscard]] bool realtime_repo_state(std::string_view org, std::string_view repo);
  // The repository has its state and its watchers are current. Needs the data layer.
  [[nodiscard]] bool repo_in_order(std::string_view org, std::string_view repo);
  [[nodiscard]] std::expected<void, LlError> restart_realtime_if_needed(std::string_view org, std::string_view repo);
  [[nodiscard]] std::expected<void, LlError> refresh_after_stale_write(std::string_view org, std::string_view repo);
  // Set once, before the file system is used by other tasks.
  void set_realtime_hooks(std::shared_ptr<RealtimeHooks> hooks) { parts_.realtime.set_hooks(std::move(hooks)); }
  // Registers a new generation for the repository and starts its two watch tasks for the
  // checkout's change (none for a checkout without change), replacing any older pair.
  [[nodiscard]] std::expected<void, LlError> start_realtime_watchers(std::string_view org, std::string_view repo,
                                                                     const orvix_data::CheckoutRecord& checkout,
                                                                     std::shared_ptr<orvix_data::RepoState> state);
  // Installs the hooks that run the watch tasks of this file (needs the spawner).
  void enable_realtime() {
    set_realtime_hooks(make_realtime_hooks());
    if (parts_.realtime.resets() == nullptr) parts_.realtime.set_resets(core_repo_resets());
  }
  // Set once, before watch tasks run.
  void set_repo_resets(std::shared_ptr<RepoResets> resets) { parts_.realtime.set_resets(std::move(resets)); }
  void set_realtime_clock(RealtimeClock clock) { parts_.realtime.set_clock(std::move(clock)); }
  [[nodiscard]] RealtimeHints realtime_hints() { return RealtimeHints(core_); }
  // Whether a task of (change_id, generation) is still the repository's current one.
  [[nodiscard]] bool realtime_task_is_current(std::string_view org, std::string_view repo, const vcs_proto::ChangeId& change_id,
                                              std::uint64_t generation);
  // Resets the local view after the change moved to `base.commit_oid`: the reset after a commit
  // advance when the repository holds local state, else the selective reset of the hints (the
  // full one on its failure) or, without hints, the full reset.
  [[nodiscard]] std::expected<void, LlError> apply_realtime_invalidation(std::string_view org, std::string_view repo,
                                                                         std::optional<DrainedHints> hints,
                                                                         InvalidationBase base);
  // The error a mutation returns for a refused write: StaleWrite after a successful refresh
  // when the service refused the write as stale, else the write's error as Data.
  [[nodiscard]] LlError handle_stale_write(std::string_view org, std::string_view repo, orvix_data::DataError error)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // Whether the repository holds local state the service lacks: acknowledged publications,
  // local-only nodes, or live overlay-backed inodes.
  [[nodiscard]] bool repo_has_local_state(std::string_view org, std::string_view repo);
  // Our own snapshot's result as the checkout, so that its evolution-log event is not taken
  // for another writer's commit advance.
  [[nodiscard]] std::expected<void, LlError> record_own_snapshot(std::string_view org, std::string_view repo,
                                                                 const vcs_proto::ChangeId& change_id, std::uint64_t evolog_id,
                                                                 const vcs_proto::CommitOid& commit_oid,
                                                                 std::uint64_t compacted_through_op_id);
  // The commit advance of a failed reset, if one is pending for the repository.
  [[nodiscard]] std::optional<PendingReset> pending_reset(std::string_view org, std::string_view repo) const;
  [[nodiscard]] std::expected<void, LlError> start_realtime_watchers(std::string_view org, std::string_view repo,
                                                                     const orvix_data::CheckoutState& checkout,
                                                                     std::shared_ptr<orvix_data::RepoState> state);
  // refresh_after_stale_write, then restart_realtime_if_needed.
  [[nodiscard]] std::expected<void, LlError> ensure_realtime_for_repo(std::string_view org, std::string_view repo);

 private:
};

}  // namespace orvixfs_core::orvix_ll
