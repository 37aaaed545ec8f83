/*
 * Keeps the per-repository maps of the data layer: names to IDs, states, conflicts, read-only
 * marks and transition locks. A look-up by org/repo first resolves to a canonical key, the ID once
 * register_alias has recorded it and the name until then. Registering a name therefore changes
 * which key later calls use, so locks and marks are carried over to the ID before the name is
 * published. Changes to a checkout are serialized by transition_lock, whose guard names the
 * repository it was taken for.
 */
#include "orvixfs-core/orvix_data/registry/repo_registry.h"

#include "platform/debug_form.h"

namespace orvixfs_core::orvix_data {

namespace {

// Builds a complete table before anyone can see it, then hands it out as const. If a path occurs
// twice, the later entry replaces the earlier one.
std::shared_ptr<const ConflictTable> conflict_table(std::vector<vcs_proto::ConflictInfo> conflicts) {
  auto table = std::make_shared<ConflictTable>();
  for (auto& info : conflicts) {
    (*table)[std::move(info.path)] = ConflictSides{std::move(info.adds), std::move(info.removes)};
  }
  return table;
}

}  // namespace

void RepoKeyHash::operator()(orvix::platform::HashFeed& feed, const RepoKey& key) const noexcept {
  // Delegates to the borrowed form instead of feeding the parts itself, so the two hashes cannot
  // drift apart and borrowed look-ups keep finding held keys.
  if (const auto* by_id = std::get_if<RepoKey::ById>(&key.key)) {
    (*this)(feed, RepoKeyRef::of_id(by_id->repo_id));
    return;
  }
  const auto& by_name = std::get<RepoKey::ByName>(key.key);
  (*this)(feed, RepoKeyRef::of_name(by_name.org, by_name.repo));
}

// The leading 1 or 2 separates the two kinds of key, so an ID and a name made of the same
// characters do not feed the same input. Any change here must stay in step with RepoKeyEq.
void RepoKeyHash::operator()(orvix::platform::HashFeed& feed, const RepoKeyRef& key) const noexcept {
  if (key.by_id) {
    feed.u64(1);
    feed.bytes(key.repo_id);
    return;
  }
  feed.u64(2);
  feed.text(key.org);
  feed.bytes(key.repo);
}

// Kinds must agree before texts are compared: a key held by ID never equals a borrowed name, even
// if the strings match.
bool RepoKeyEq::operator()(const RepoKey& a, const RepoKeyRef& b) const noexcept {
  if (const auto* by_id = std::get_if<RepoKey::ById>(&a.key)) return b.by_id && by_id->repo_id == b.repo_id;
  const auto& by_name = std::get<RepoKey::ByName>(a.key);
  return !b.by_id && by_name.org == b.org && by_name.repo == b.repo;
}

void RepoRegistry::NameKeyHash::operator()(orvix::platform::HashFeed& feed, const NameKeyRef& key) const noexcept {
  feed.text(key.org);
  feed.bytes(key.repo);
}

std::string CheckoutTransitionGuard::debug_form() const {
  return orvix::platform::DebugStruct("CheckoutTransitionGuard")
      .field("org", orvix::platform::debug_quoted(org))
      .field("repo", orvix::platform::debug_quoted(repo))
      .finish();
}

// Ties a publish to the lock that protects it: a guard taken for a/b is refused for a/c. The names
// are compared as given, not through their canonical keys.
std::expected<void, DataError> check_transition_target(const CheckoutTransitionGuard& guard, std::string_view org,
                                                       std::string_view repo) {
  if (guard.org == org && guard.repo == repo) return {};
  return std::unexpected(DataError::internal("checkout transition for " + guard.org + "/" + guard.repo + " cannot publish " +
                                             std::string(org) + "/" + std::string(repo)));
}

RepoRegistry::RepoRegistry(std::shared_ptr<const orvix_dev::client::SdkClient> sdk, std::string org)
    : sdk_(std::move(sdk)), org_(std::move(org)) {}

// The client may be null by construction, so callers get an error here instead of a null pointer.
std::expected<std::shared_ptr<const orvix_dev::client::SdkClient>, DataError> RepoRegistry::sdk() const {
  if (sdk_ == nullptr) return std::unexpected(DataError::internal("data layer has no service client"));
  return sdk_;
}

// One registry serves one organization; any other name is answered with OrgNotFound.
std::expected<void, DataError> RepoRegistry::check_org(std::string_view org) const {
  if (org == org_) return {};
  return std::unexpected(DataError(DataError::OrgNotFound{std::string(org)}));
}

// --- Names ----------------------------------------------------------------------------------

RepoKey RepoRegistry::canonical_key(std::string_view org, std::string_view repo) const {
  if (auto id = canonical_id(org, repo)) return RepoKey{RepoKey::ById{std::move(*id)}};
  return RepoKey{RepoKey::ByName{std::string(org), std::string(repo)}};
}

std::optional<std::string> RepoRegistry::canonical_id(std::string_view org, std::string_view repo) const {
  return names_.get(NameKeyRef{org, repo});
}

// Binds org/repo to an ID. Repeating the same binding succeeds, while a name already bound to a
// different ID is refused. The order of steps matters: lock and read-only mark must be in place
// under the ID before names_ sends callers there.
std::expected<void, DataError> RepoRegistry::register_alias(std::string id, std::string org, std::optional<std::string> repo) {
  // Without a repository name there is nothing to bind, which counts as success.
  if (!repo) return {};
  const NameKey name{org, *repo};
  auto already = [&](const std::string& recorded) {
    return DataError::internal("repository " + id + " named " + org + "/" + *repo + " already exists with id " + recorded);
  };
  // Refuses a known conflict early, before the lock or mark maps are touched.
  if (auto recorded = names_.get(name); recorded && *recorded != id) return std::unexpected(already(*recorded));

  const RepoKey by_name{RepoKey::ByName{org, *repo}};
  const RepoKey by_id{RepoKey::ById{id}};
  // If a transition holds or awaits the name-keyed lock, that same lock object is entered under
  // the ID. A later transition that resolves to the ID then queues behind it instead of creating a
  // second lock.
  if (auto name_lock = transition_locks_.get(by_name)) {
    if (auto live = name_lock->lock()) {
      const bool refused = transition_locks_.entry(by_id, [&](auto& entry) {
        // A live lock under the ID cannot be overwritten, as its holder and the holder of the
        // name's lock would no longer exclude each other. An expired entry has no users left and
        // may be replaced.
        if (entry.occupied() && !entry.value().expired()) return true;
        entry.insert(std::weak_ptr<TransitionLock>(live));
        return false;
      });
      if (refused) {
        return std::unexpected(
            DataError::internal("repository " + id +
                                " has a live ID-keyed transition lock while its name-keyed lock is held; refusing to split "
                                "transition mutual exclusion"));
      }
    }
  }
  // Copied before the name is published, so the repository does not look writable to a caller who
  // already resolves to the ID.
  if (read_only_.contains(by_name)) (void)read_only_.insert_if_absent(by_id, std::monostate{});
  // Tests and inserts in one step, because another task may have bound the name since the check
  // above. Only after this succeeds are the name-keyed entries removed.
  std::optional<std::string> conflict = names_.entry(name, [&](auto& entry) -> std::optional<std::string> {
    if (entry.occupied()) {
      if (entry.value() != id) return entry.value();
      return std::nullopt;
    }
    entry.insert(id);
    return std::nullopt;
  });
  if (conflict) return std::unexpected(already(*conflict));
  (void)transition_locks_.remove(by_name);
  (void)read_only_.remove(by_name);
  return {};
}

// --- Transitions ----------------------------------------------------------------------------

orvix::platform::FifoMutexGuard<> RepoRegistry::acquire_transition_lock(const RepoKey& key) {
  // The map holds weak references, so a lock lives only as long as its guards and waiters. Looking
  // up and inserting within one entry call keeps two tasks from creating separate locks for the
  // same key.
  std::shared_ptr<TransitionLock> lock = transition_locks_.entry(key, [](auto& entry) {
    if (entry.occupied()) {
      if (auto live = entry.value().lock()) return live;
    }
    auto fresh = std::make_shared<TransitionLock>();
    entry.insert(std::weak_ptr<TransitionLock>(fresh));
    return fresh;
  });
  // The bucket is released; the wait holds only the lock's own reference.
  return std::move(*TransitionLock::lock_owned(std::move(lock)));
}

std::expected<CheckoutTransitionGuard, DataError> RepoRegistry::transition_lock(std::string_view org, std::string_view repo) {
  if (auto checked = check_org(org); !checked) return std::unexpected(std::move(checked.error()));
  RepoKey key = canonical_key(org, repo);
  for (;;) {
    auto guard = acquire_transition_lock(key);
    // The name may have gained an ID during the wait, so the key is resolved again under the lock.
    // If it differs, the guard is released at the end of this pass and the loop waits on the new
    // key.
    RepoKey again = canonical_key(org, repo);
    if (again == key) return CheckoutTransitionGuard{std::string(org), std::string(repo), std::move(guard)};
    key = std::move(again);
  }
}

// --- States ---------------------------------------------------------------------------------

std::expected<std::shared_ptr<RepoState>, DataError> RepoRegistry::state(std::string_view org, std::string_view repo) const {
  auto state = with_canonical_key(org, repo, [&](const RepoKeyRef& key) { return states_.get(key); });
  if (!state) return std::unexpected(DataError::internal("repo state not initialized"));
  return std::move(*state);
}

std::expected<std::pair<std::shared_ptr<RepoState>, std::optional<std::string>>, DataError> RepoRegistry::state_and_id(
    std::string_view org, std::string_view repo) const {
  std::optional<std::string> id;
  auto state = with_canonical_key(org, repo, [&](const RepoKeyRef& key) {
    // The borrowed ID is copied because the view need not outlive the callback. It is taken from
    // the very key used for the state, so the two belong together; for a name key it stays empty.
    if (key.by_id) id.emplace(key.repo_id);
    return states_.get(key);
  });
  if (!state) return std::unexpected(DataError::internal("repo state not initialized"));
  return std::pair{std::move(*state), std::move(id)};
}

bool RepoRegistry::has_repo_state(std::string_view org, std::string_view repo) const {
  return with_canonical_key(org, repo, [&](const RepoKeyRef& key) {
    // Tests the entry in place and copies no shared pointer.
    return states_.with(key, [](const std::shared_ptr<RepoState>* state) { return state != nullptr; });
  });
}

bool RepoRegistry::has_state_for_id(std::string_view repo_id) const {
  return states_.contains(RepoKey{RepoKey::ById{std::string(repo_id)}});
}

// Filed under the ID, so a look-up by name needs the alias recorded as well. A state that is
// already present is kept.
bool RepoRegistry::install_state(std::string repo_id, std::shared_ptr<RepoState> state) {
  return states_.insert_if_absent(RepoKey{RepoKey::ById{std::move(repo_id)}}, std::move(state));
}

// --- Conflicts ------------------------------------------------------------------------------

std::optional<ConflictSides> RepoRegistry::conflict_for_path(std::string_view org, std::string_view repo,
                                                             std::string_view path) const {
  // The shared pointer keeps this table alive even if replace_repo_state swaps in another one
  // during the look-up.
  auto table = conflicts_.get(canonical_key(org, repo));
  if (!table || *table == nullptr) return std::nullopt;
  auto it = (*table)->find(std::string(path));
  if (it == (*table)->end()) return std::nullopt;
  return it->second;
}

// Replaces the whole table, not single paths: a path absent from the new list is no longer in
// conflict, and an empty list clears them all.
void RepoRegistry::replace_repo_state(std::string_view org, std::string_view repo,
                                      std::vector<vcs_proto::ConflictInfo> conflicts) {
  (void)conflicts_.insert(canonical_key(org, repo), conflict_table(std::move(conflicts)));
}

// --- Read-only marks ------------------------------------------------------------------------

bool RepoRegistry::read_only_contains(const RepoKey& key) const { return read_only_.contains(key); }

void RepoRegistry::insert_read_only(RepoKey key) { (void)read_only_.insert(key, std::monostate{}); }

void RepoRegistry::remove_read_only(const RepoKey& key) { (void)read_only_.remove(key); }

// Resolves the name first, so a mark set under the ID is found by org/repo once the alias exists.
bool RepoRegistry::is_read_only(std::string_view org, std::string_view repo) const {
  return read_only_contains(canonical_key(org, repo));
}

std::expected<void, DataError> RepoRegistry::ensure_repo_writable(std::string_view org, std::string_view repo) const {
  if (is_read_only(org, repo)) return std::unexpected(DataError(DataError::ReadOnly{}));
  return {};
}

// Applies the mounts in order, so for a repeated ID the last one decides. Repositories not listed
// keep the mark they have.
void RepoRegistry::apply_read_only_flags(std::span<const ReadOnlyMount> mounts) {
  for (const auto& mount : mounts) {
    RepoKey key{RepoKey::ById{mount.repo_id}};
    if (mount.read_only) {
      insert_read_only(std::move(key));
    } else {
      remove_read_only(key);
    }
  }
}

}  // namespace orvixfs_core::orvix_data
