/*
 * Keeps the per-repository records that decide whether a watch task is current, whether a failed
 * reset is still owed and whether a repair must wait. Registrations take their generation from one
 * counter shared by all repositories. A permanent stop stores the time and count that
 * repair_pausing reads later, and a live stream erases both.
 */
#include "orvixfs-core/orvix_ll/sync/realtime_state.h"

#include <cstdint>

namespace orvixfs_core::orvix_ll {

RealtimeState::RealtimeState()
    // The first receiver goes at once: nothing is kept until a watcher subscribes.
    : change_tx_(orvix::platform::broadcast::channel<WatchEvent>(1024).first) {}

std::uint64_t RealtimeState::register_watch(const std::string& repo_id, const vcs_proto::ChangeId& change) {
  const std::uint64_t generation = generation_.fetch_add(1) + 1;
  (void)watches_.remove(repo_id);
  (void)watches_.insert_if_absent(repo_id, RealtimeWatch(change, generation));
  return generation;
}

void RealtimeState::settle_pending_reset(const std::string& repo_id, const vcs_proto::ChangeId& change) {
  (void)pending_resets_.remove_if(repo_id, [&](const PendingReset& mark) { return mark.change_id == change; });
}

void RealtimeState::drop_pending_reset_unless(const std::string& repo_id, const vcs_proto::ChangeId& change) {
  (void)pending_resets_.remove_if(repo_id, [&](const PendingReset& mark) { return mark.change_id != change; });
}

void RealtimeState::note_permanent_stop(const std::string& repo_id) {
  const auto now = clock_.now();
  watch_stops_.entry(repo_id, [&](auto& entry) {
    auto& stop = entry.or_insert(WatchStop{});
    stop.at = now;
    // Saturates, because a wrap to 0 would leave the range repair_pause accepts (n >= 1).
    stop.count = stop.count == UINT32_MAX ? stop.count : stop.count + 1;
  });
}

void RealtimeState::note_stream_alive(const std::string& repo_id) {
  if (watch_stops_.contains(repo_id)) (void)watch_stops_.remove(repo_id);
}

bool RealtimeState::repair_pausing(const std::string& repo_id) const {
  const auto stop = watch_stops_.get(repo_id);
  // After a third stop in a row the pause is 4 s: 3.9 s later this is still true, at 4 s it is
  // false.
  return stop && clock_.now() - stop->at < repair_pause(stop->count);
}

}  // namespace orvixfs_core::orvix_ll
