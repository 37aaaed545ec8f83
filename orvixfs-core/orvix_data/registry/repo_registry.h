#pragma once
// RepoRegistry: the data layer's registry of repositories. It keeps the aliases from org/repo to
// the canonical repository ID (never rebound), the states of opened repositories, transition
// locks, read-only marks and conflict tables, keyed by name until the ID is known and by ID
// afterwards; beside them the organisation and the service client that opens repositories.
//
// Shard locks of its maps are leaves, never held across a service call or a wait. Under a read
// lock of the name map only the states map or the ignore trackers are read (see
// with_canonical_key), so that order cannot turn around.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "orvix-dev/client/sdk_client.h"
#include "orvixfs-core/orvix_data/data_error.h"
#include "orvixfs-core/orvix_data/registry/repo_key.h"
#include "orvixfs-core/orvix_data/repo_state.h"
#include "platform/sync/fifo_mutex.h"
#include "platform/sync/sharded_map.h"
#include "vcs-proto/ids/object_oid.h"
#include "vcs-proto/replies/history_replies.h"
#include "platform/sync/service_call_free.h"

namespace orvixfs_core::orvix_data {

// A mount as the read-only flags see it.
struct ReadOnlyMount {
  std::string repo_id;
  bool read_only = false;
};

// The sides of one conflicted path.
struct ConflictSides {
  std::vector<vcs_proto::OidBytes> adds;
  std::vector<vcs_proto::OidBytes> removes;
  bool operator==(const ConflictSides&) const = default;
};
using ConflictTable = std::unordered_map<std::string, ConflictSides>;

// Serialises checkout transitions of one repository (first come, first served).
using TransitionLock = orvix::platform::FifoMutex<>;

// A granted transition of org/repo; dropping it ends the transition.
struct CheckoutTransitionGuard {
  std::string org;
  std::string repo;
  orvix::platform::FifoMutexGuard<> _repo_guard;

  // CheckoutTransitionGuard { org: "o", repo: "r" }
  [[nodiscard]] std::string debug_form() const;
};

// Succeeds when the guard names org/repo, else "checkout transition for <g>/<g> cannot publish
// <org>/<repo>".
[[nodiscard]] std::expected<void, DataError> check_transition_target(const CheckoutTransitionGuard& guard, std::string_view org,
                                                                     std::string_view repo);

class RepoRegistry {
 public:
  // `sdk` may be null: every call that needs it then fails with "data layer has no service client".
  RepoRegistry(std::shared_ptr<const orvix_dev::client::SdkClient> sdk, std::string org);

  [[nodiscard]] const std::string& org() const { return org_; }
  [[nodiscard]] std::expected<std::shared_ptr<const orvix_dev::client::SdkClient>, DataError> sdk() const;
  // OrgNotFound unless `org` is the file system's organisation.
  [[nodiscard]] std::expected<void, DataError> check_org(std::string_view org) const;

  // --- Names.
  [[nodiscard]] RepoKey canonical_key(std::string_view org, std::string_view repo) const;
  [[nodiscard]] std::optional<std::string> canonical_id(std::string_view org, std::string_view repo) const;
  // Makes org/repo an alias of `id`, moving its live transition lock and read-only mark to the
  // ID. Nothing happens without a name. Refuses a second ID for a name and a second live lock
  // under the ID.
  [[nodiscard]] std::expected<void, DataError> register_alias(std::string id, std::string org, std::optional<std::string> repo);
  // Runs `f(const RepoKeyRef&)` with the canonical key of org/repo (see canonical_key) under a
  // read lock of the name map, and returns its result. `f` reads the states or the ignore
  // trackers only.
  template <class F>
  decltype(auto) with_canonical_key(std::string_view org, std::string_view repo, F&& f) const {
    return names_.with(NameKeyRef{org, repo}, [&](const std::string* id) {
      return id != nullptr ? f(RepoKeyRef::of_id(*id)) : f(RepoKeyRef::of_name(org, repo));
    });
  }

  // --- Transitions.
  [[nodiscard]] orvix::platform::FifoMutexGuard<> acquire_transition_lock(const RepoKey& key)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // The transition of org/repo, on a key that is stable across the acquisition.
  [[nodiscard]] std::expected<CheckoutTransitionGuard, DataError> transition_lock(std::string_view org, std::string_view repo)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);

  // --- States.
  // The state of an opened repository; "repo state not initialized" when it has none.
  [[nodiscard]] std::expected<std::shared_ptr<RepoState>, DataError> state(std::string_view org, std::string_view repo) const;
  // state, with the repository's ID (none while its name has none) from the same look-up of the
  // name.
  [[nodiscard]] std::expected<std::pair<std::shared_ptr<RepoState>, std::optional<std::string>>, DataError> state_and_id(
      std::string_view org, std::string_view repo) const;
  [[nodiscard]] bool has_repo_state(std::string_view org, std::string_view repo) const;
  [[nodiscard]] bool has_state_for_id(std::string_view repo_id) const;
  // Installs the state of repository `repo_id`; false (nothing changed) when it has one.
  [[nodiscard]] bool install_state(std::string repo_id, std::shared_ptr<RepoState> state);

  // --- Conflicts.
  [[nodiscard]] std::optional<ConflictSides> conflict_for_path(std::string_view org, std::string_view repo,
                                                               std::string_view path) const;
  // The repository's conflict table, replaced whole by these conflicts.
  void replace_repo_state(std::string_view org, std::string_view repo, std::vector<vcs_proto::ConflictInfo> conflicts);

  // --- Read-only marks.
  [[nodiscard]] bool read_only_contains(const RepoKey& key) const;
  void insert_read_only(RepoKey key);
  void remove_read_only(const RepoKey& key);
  [[nodiscard]] bool is_read_only(std::string_view org, std::string_view repo) const;
  // Fails with ReadOnly ("repo is read-only") when (org, repo) is in the read-only set.
  [[nodiscard]] std::expected<void, DataError> ensure_repo_writable(std::string_view org, std::string_view repo) const;
  // For every mount in order: inserts its ById key when read-only, removes it otherwise.
  void apply_read_only_flags(std::span<const ReadOnlyMount> mounts);

 private:
  struct NameKey {
    std::string org;
    std::string repo;
    bool operator==(const NameKey&) const = default;
  };
  struct NameKeyRef {
    std::string_view org;
    std::string_view repo;
  };
  struct NameKeyHash {
    using is_transparent = void;
    using feeds_bytes = void;
    void operator()(orvix::platform::HashFeed& feed, const NameKey& key) const noexcept {
      (*this)(feed, NameKeyRef{key.org, key.repo});
    }
    void operator()(orvix::platform::HashFeed& feed, const NameKeyRef& key) const noexcept;
  };
  struct NameKeyEq {
    using is_transparent = void;
    bool operator()(const NameKey& a, const NameKey& b) const noexcept { return a == b; }
    bool operator()(const NameKey& a, const NameKeyRef& b) const noexcept { return a.org == b.org && a.repo == b.repo; }
    bool operator()(const NameKeyRef& a, const NameKey& b) const noexcept { return (*this)(b, a); }
  };

  std::shared_ptr<const orvix_dev::client::SdkClient> sdk_;
  std::string org_;
  orvix::platform::ShardedMap<NameKey, std::string, NameKeyHash, NameKeyEq> names_;
  orvix::platform::ShardedMap<RepoKey, std::shared_ptr<RepoState>, RepoKeyHash, RepoKeyEq> states_;
  orvix::platform::ShardedMap<RepoKey, std::weak_ptr<TransitionLock>, RepoKeyHash> transition_locks_;
  orvix::platform::ShardedMap<RepoKey, std::monostate, RepoKeyHash> read_only_;
  orvix::platform::ShardedMap<RepoKey, std::shared_ptr<const ConflictTable>, RepoKeyHash> conflicts_;
};

}  // namespace orvixfs_core::orvix_data
