#pragma once
// What a file system is started with besides its options: the observer of retired inodes and
// the realtime hooks, which the watch tasks' code installs.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "orvixfs-core/orvix_data/repo_state.h"
#include "orvixfs-core/orvix_ll/inode/ll_error.h"

namespace orvixfs_core::orvix_ll {

class OrvixLL;

// Told the numbers of inodes that a mount endpoint or a reset retires. Called on any thread,
// with no lock of the core held.
class InodeObserver {
 public:
  virtual ~InodeObserver() = default;
  virtual void inode_retired(std::uint64_t ino) = 0;
};

// The repository watchers as opening and realisation see them. Until hooks are installed
// (RealtimeOps::set_realtime_hooks) a file system runs no watchers: every repository counts as
// watched and the start and refresh steps do nothing.
class RealtimeHooks {
 public:
  virtual ~RealtimeHooks() = default;
  // Whether the repository's watch tasks are current; never fails.
  [[nodiscard]] virtual bool realtime_repo_state(OrvixLL& ll, std::string_view org, std::string_view repo) = 0;
  // Whether realtime_repo_state answers false for a repository without state, so that its answer
  // alone tells whether the repository is opened and watched.
  [[nodiscard]] virtual bool requires_repo_state() const { return false; }
  // Starts a fresh pair of watch tasks for the current checkout.
  [[nodiscard]] virtual std::expected<void, LlError> restart_realtime_if_needed(OrvixLL& ll, std::string_view org,
                                                                                std::string_view repo) = 0;
  // Replaces the repository's watch tasks by a pair following `checkout` (the checkout a switch
  // just wrote; the state's own checkout is still locked for writing by the switch, so this
  // must not read it). Hooks that cannot do this refuse it.
  [[nodiscard]] virtual std::expected<void, LlError> start_realtime_watchers(OrvixLL& /*ll*/, std::string_view /*org*/,
                                                                             std::string_view /*repo*/,
                                                                             const orvix_data::CheckoutState& /*checkout*/,
                                                                             std::shared_ptr<orvix_data::RepoState> /*state*/) {
    return std::unexpected(LlError::internal("these realtime hooks cannot start watchers for a switched checkout"));
  }
  // Brings the local state up to date with the service's change.
  [[nodiscard]] virtual std::expected<void, LlError> refresh_after_stale_write(OrvixLL& ll, std::string_view org,
                                                                               std::string_view repo) = 0;
};

}  // namespace orvixfs_core::orvix_ll
