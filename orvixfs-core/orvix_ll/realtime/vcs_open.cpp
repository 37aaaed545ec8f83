// Opening a repository for version-control operations and whole-file reads, and the watcher
// steps that opening and realisation take through the installed RealtimeHooks.
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"

namespace orvixfs_core::orvix_ll {

bool RealtimeOps::realtime_repo_state(std::string_view org, std::string_view repo) {
  return parts_.realtime.hooks() == nullptr || parts_.realtime.hooks()->realtime_repo_state(core_, org, repo);
}

bool RealtimeOps::repo_in_order(std::string_view org, std::string_view repo) {
  if (parts_.realtime.hooks() != nullptr && parts_.realtime.hooks()->requires_repo_state()) {
    return parts_.realtime.hooks()->realtime_repo_state(core_, org, repo);  // one look-up of the state
  }
  return parts_.data->has_repo_state(org, repo) && realtime_repo_state(org, repo);
}

std::expected<void, LlError> RealtimeOps::restart_realtime_if_needed(std::string_view org, std::string_view repo) {
  if (parts_.realtime.hooks() == nullptr) {
    return {};
  }
  return parts_.realtime.hooks()->restart_realtime_if_needed(core_, org, repo);
}

std::expected<void, LlError> RealtimeOps::refresh_after_stale_write(std::string_view org, std::string_view repo) {
  if (parts_.realtime.hooks() == nullptr) {
    return {};
  }
  return parts_.realtime.hooks()->refresh_after_stale_write(core_, org, repo);
}

std::expected<void, LlError> RealtimeOps::ensure_realtime_for_repo(std::string_view org, std::string_view repo) {
  if (auto refreshed = refresh_after_stale_write(org, repo); !refreshed) {
    return refreshed;
  }
  return restart_realtime_if_needed(org, repo);
}

std::expected<void, LlError> RealtimeOps::ensure_repo_opened(std::string_view org, std::string_view repo) {
  if (parts_.data == nullptr) {
    return std::unexpected(LlError::not_initialized("data layer"));
  }
  // Fast path, without any lock.
  if (repo_in_order(org, repo)) {
    return {};
  }
  auto guard = parts_.data->transition_lock(org, repo);
  if (!guard) {
    return std::unexpected(LlError(std::move(guard.error())));
  }
  // Another caller may have opened it meanwhile; then only the watchers may need repair.
  if (parts_.data->has_repo_state(org, repo)) {
    if (realtime_repo_state(org, repo)) {
      return {};
    }
    if (auto refreshed = refresh_after_stale_write(org, repo); !refreshed) {
      return refreshed;
    }
    return restart_realtime_if_needed(org, repo);
  }
  // The revision source: the first mount endpoint of the repository, else the configured
  // entry (open_mount_repo reads it for a Default plan), else the default revision.
  layout::MountRecord record;
  record.org = std::string(org);
  record.display_name = std::string(repo);
  if (auto tree = parts_.layout.tree()) {
    for (const auto& mount : tree->mounts) {
      if (mount.org == org && mount.display_name && *mount.display_name == repo) {
        record = mount;
        break;
      }
    }
  }
  auto opened = core_.lookup_ops().open_mount_repo(record, *guard);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return opened->second ? ensure_realtime_for_repo(org, repo) : restart_realtime_if_needed(org, repo);
}

}  // namespace orvixfs_core::orvix_ll
