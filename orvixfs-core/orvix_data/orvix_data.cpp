#include "orvixfs-core/orvix_data/orvix_data.h"

#include <algorithm>
#include <functional>
#include <iterator>

#include "orvix-dev/client/repo.h"
#include "orvix-dev/client/vcs/writes/create.h"
#include "orvix-dev/client/vcs/reads/get_blob.h"
#include "orvix-dev/client/vcs/reads/list_tree.h"
#include "orvix-dev/client/vcs/reads/list_changes.h"
#include "orvix-dev/client/open_repo.h"
#include "orvix-dev/client/vcs/reads/reads.h"
#include "orvix-dev/client/vcs/refs/ref_pager.h"
#include "orvix-dev/client/vcs/reads/resolve_path.h"
#include "orvix-dev/client/vcs/writes/xattrs.h"
#include "platform/debug_form.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_data {

namespace vcs = orvix_dev::client::vcs;
namespace tracing = orvix::platform::tracing;
using orvix_dev::client::VcsClient;

namespace {

constexpr std::string_view kTarget = "orvixfs_core::orvix_data";
constexpr std::string_view kHeadsPrefix = "refs/heads/";

std::string in_repo(std::string_view org, std::string_view repo) { return " in " + std::string(org) + "/" + std::string(repo); }

std::string rev_debug(const std::optional<vcs::Rev>& rev) { return rev ? "Some(" + rev->debug() + ")" : std::string("None"); }

bool is_empty_root(const vcs::Rev& rev) { return std::holds_alternative<vcs::Rev::EmptyRoot>(rev.value()); }

// The gRPC code an Sdk error carries, when it carries one.
std::optional<grpc::StatusCode> sdk_grpc_code(const DataError& error) {
  const auto* status = error.vcs_status();
  if (status == nullptr) return std::nullopt;
  return status->code;
}

std::shared_ptr<const ConflictTable> conflict_table(std::vector<vcs_proto::ConflictInfo> conflicts) {
  auto table = std::make_shared<ConflictTable>();
  for (auto& info : conflicts) {
    (*table)[std::move(info.path)] = ConflictSides{std::move(info.adds), std::move(info.removes)};
  }
  return table;
}

}  // namespace

void RepoKeyHash::operator()(orvix::platform::HashFeed& feed, const RepoKey& key) const noexcept {
  if (const auto* by_id = std::get_if<RepoKey::ById>(&key.key)) {
    (*this)(feed, RepoKeyRef::of_id(by_id->repo_id));
    return;
  }
  const auto& by_name = std::get<RepoKey::ByName>(key.key);
  (*this)(feed, RepoKeyRef::of_name(by_name.org, by_name.repo));
}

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

bool RepoKeyEq::operator()(const RepoKey& a, const RepoKeyRef& b) const noexcept {
  if (const auto* by_id = std::get_if<RepoKey::ById>(&a.key)) return b.by_id && by_id->repo_id == b.repo_id;
  const auto& by_name = std::get<RepoKey::ByName>(a.key);
  return !b.by_id && by_name.org == b.org && by_name.repo == b.repo;
}

void OrvixData::NameKeyHash::operator()(orvix::platform::HashFeed& feed, const NameKeyRef& key) const noexcept {
  feed.text(key.org);
  feed.bytes(key.repo);
}

template <class F>
decltype(auto) OrvixData::with_canonical_key(std::string_view org, std::string_view repo, F&& f) const {
  return names_.with(NameKeyRef{org, repo}, [&](const std::string* id) {
    return id != nullptr ? f(RepoKeyRef::of_id(*id)) : f(RepoKeyRef::of_name(org, repo));
  });
}

std::string CheckoutTransitionGuard::debug_form() const {
  return orvix::platform::DebugStruct("CheckoutTransitionGuard")
      .field("org", orvix::platform::debug_quoted(org))
      .field("repo", orvix::platform::debug_quoted(repo))
      .finish();
}

std::expected<void, DataError> check_transition_target(const CheckoutTransitionGuard& guard, std::string_view org,
                                                       std::string_view repo) {
  if (guard.org == org && guard.repo == repo) return {};
  return std::unexpected(DataError::internal("checkout transition for " + guard.org + "/" + guard.repo + " cannot publish " +
                                             std::string(org) + "/" + std::string(repo)));
}

OrvixData::OrvixData(std::shared_ptr<const orvix_dev::client::SdkClient> sdk, std::string org,
                     std::shared_ptr<cache::TreeCache> trees, std::shared_ptr<cache::BlobCache> blobs,
                     ignore::GlobalIgnoreMatcher global_ignore)
    : sdk_(std::move(sdk)),
      org_(std::move(org)),
      trees_(trees ? std::make_shared<cache::TreeReadThrough>(std::move(trees)) : nullptr),
      blobs_(blobs ? std::make_shared<cache::BlobReadThrough>(std::move(blobs)) : nullptr),
      ignore_trackers_(std::move(global_ignore)) {}
OrvixData::~OrvixData() = default;

std::expected<std::shared_ptr<const orvix_dev::client::SdkClient>, DataError> OrvixData::sdk() const {
  if (sdk_ == nullptr) return std::unexpected(DataError::internal("data layer has no service client"));
  return sdk_;
}

// --- Registry -------------------------------------------------------------------------------

RepoKey OrvixData::canonical_key(std::string_view org, std::string_view repo) const {
  if (auto id = canonical_id(org, repo)) return RepoKey{RepoKey::ById{std::move(*id)}};
  return RepoKey{RepoKey::ByName{std::string(org), std::string(repo)}};
}

bool OrvixData::ignore_dir_probed(std::string_view org, std::string_view repo, std::string_view dir_path) const {
  return with_canonical_key(org, repo, [&](const RepoKeyRef& key) { return ignore_trackers_.is_probed(key, dir_path); });
}

std::optional<std::string> OrvixData::canonical_id(std::string_view org, std::string_view repo) const {
  return names_.get(NameKeyRef{org, repo});
}

std::expected<void, DataError> OrvixData::check_org(std::string_view org) const {
  if (org == org_) return {};
  return std::unexpected(DataError(DataError::OrgNotFound{std::string(org)}));
}

std::expected<void, DataError> OrvixData::register_alias(std::string id, std::string org, std::optional<std::string> repo) {
  if (!repo) return {};
  const NameKey name{org, *repo};
  auto already = [&](const std::string& recorded) {
    return DataError::internal("repository " + id + " named " + org + "/" + *repo + " already exists with id " + recorded);
  };
  if (auto recorded = names_.get(name); recorded && *recorded != id) return std::unexpected(already(*recorded));

  const RepoKey by_name{RepoKey::ByName{org, *repo}};
  const RepoKey by_id{RepoKey::ById{id}};
  if (auto name_lock = transition_locks_.get(by_name)) {
    if (auto live = name_lock->lock()) {
      const bool refused = transition_locks_.entry(by_id, [&](auto& entry) {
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
  if (read_only_.contains(by_name)) (void)read_only_.insert_if_absent(by_id, std::monostate{});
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

orvix::platform::FifoMutexGuard<> OrvixData::acquire_transition_lock(const RepoKey& key) {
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

std::expected<CheckoutTransitionGuard, DataError> OrvixData::transition_lock(std::string_view org, std::string_view repo) {
  if (auto checked = check_org(org); !checked) return std::unexpected(std::move(checked.error()));
  RepoKey key = canonical_key(org, repo);
  for (;;) {
    auto guard = acquire_transition_lock(key);
    RepoKey again = canonical_key(org, repo);
    if (again == key) return CheckoutTransitionGuard{std::string(org), std::string(repo), std::move(guard)};
    key = std::move(again);
  }
}

std::expected<std::shared_ptr<RepoState>, DataError> OrvixData::lookup_state(std::string_view org, std::string_view repo) const {
  auto state = with_canonical_key(org, repo, [&](const RepoKeyRef& key) { return states_.get(key); });
  if (!state) return std::unexpected(DataError::internal("repo state not initialized"));
  return std::move(*state);
}

std::expected<std::shared_ptr<RepoState>, DataError> OrvixData::repo_state(std::string_view org, std::string_view repo) {
  return lookup_state(org, repo);
}

bool OrvixData::has_repo_state(std::string_view org, std::string_view repo) const {
  return with_canonical_key(org, repo, [&](const RepoKeyRef& key) {
    return states_.with(key, [](const std::shared_ptr<RepoState>* state) { return state != nullptr; });
  });
}

std::optional<ConflictSides> OrvixData::conflict_for_path(std::string_view org, std::string_view repo,
                                                          std::string_view path) const {
  auto table = conflicts_.get(canonical_key(org, repo));
  if (!table || *table == nullptr) return std::nullopt;
  auto it = (*table)->find(std::string(path));
  if (it == (*table)->end()) return std::nullopt;
  return it->second;
}

void OrvixData::replace_repo_state(std::string_view org, std::string_view repo, std::vector<vcs_proto::ConflictInfo> conflicts) {
  (void)conflicts_.insert(canonical_key(org, repo), conflict_table(std::move(conflicts)));
}

bool OrvixData::read_only_contains(const RepoKey& key) const { return read_only_.contains(key); }

void OrvixData::insert_read_only(RepoKey key) { (void)read_only_.insert(key, std::monostate{}); }

void OrvixData::remove_read_only(const RepoKey& key) { (void)read_only_.remove(key); }

bool OrvixData::is_read_only(std::string_view org, std::string_view repo) const {
  return read_only_contains(canonical_key(org, repo));
}

std::expected<void, DataError> OrvixData::ensure_repo_writable(std::string_view org, std::string_view repo) const {
  if (is_read_only(org, repo)) return std::unexpected(DataError(DataError::ReadOnly{}));
  return {};
}

void OrvixData::apply_read_only_flags(std::span<const ReadOnlyMount> mounts) {
  for (const auto& mount : mounts) {
    RepoKey key{RepoKey::ById{mount.repo_id}};
    if (mount.read_only) {
      insert_read_only(std::move(key));
    } else {
      remove_read_only(key);
    }
  }
}

// --- Opening --------------------------------------------------------------------------------

std::expected<LayoutRepository, DataError> OrvixData::resolve_layout_repository(std::string_view org, std::string_view repo,
                                                                                const std::optional<Rev>& rev) {
  if (auto checked = check_org(org); !checked) return std::unexpected(std::move(checked.error()));
  auto client = sdk();
  if (!client) return std::unexpected(std::move(client.error()));
  auto opened = vcs::open_repo(**client, org, std::string(repo), rev);
  if (!opened) {
    return std::unexpected(DataError::sdk(std::move(opened.error()), "resolve_layout_repository", std::string(repo)));
  }
  const std::string& id = opened->reply.repo_id;
  // The requested name is registered too, so the mount's read-only mark finds the ID whatever
  // name the service answers with.
  if (auto reg = register_alias(id, std::string(org), std::string(repo)); !reg) return std::unexpected(std::move(reg.error()));
  std::optional<std::string> reply_name;
  if (!opened->reply.repo_name.empty()) {
    reply_name = opened->reply.repo_name;
    if (auto reg = register_alias(id, std::string(org), reply_name); !reg) return std::unexpected(std::move(reg.error()));
  }
  return LayoutRepository{std::string(repo), id, std::string(org), std::move(reply_name)};
}

std::expected<OpenedRepo, DataError> OrvixData::opened_already(std::string_view org, std::string_view repo,
                                                               std::string_view missing_alias_text) {
  auto id = canonical_id(org, repo);
  if (!id) return std::unexpected(DataError::internal(std::string(missing_alias_text)));
  auto root = resolve_root_tree(org, repo);
  if (!root) return std::unexpected(std::move(root.error()));
  return OpenedRepo{std::move(*id), *root, true};
}

std::expected<OpenedRepo, DataError> OrvixData::open_repo(const CheckoutTransitionGuard& guard, std::string_view org,
                                                          std::string_view repo, const std::optional<Rev>& rev) {
  const auto span = ORVIX_SPAN(tracing::Level::Info, kTarget, "OrvixData::open_repo", {"transition", guard.debug_form()},
                               {"org", std::string(org)}, {"repo", std::string(repo)}, {"from_revision", rev_debug(rev)});
  const auto entered = span.enter();
  if (auto checked = check_transition_target(guard, org, repo); !checked) return std::unexpected(std::move(checked.error()));
  if (has_repo_state(org, repo)) {
    return opened_already(org, repo, "active repository " + std::string(org) + "/" + std::string(repo) + " has no canonical ID");
  }
  if (rev && is_empty_root(*rev)) {
    auto root = ensure_repo_state(guard, org, repo, *rev);
    if (!root) return std::unexpected(std::move(root.error()));
    auto id = canonical_id(org, repo);
    if (!id) {
      return std::unexpected(
          DataError::internal("active repository " + std::string(org) + "/" + std::string(repo) + " has no canonical ID"));
    }
    return OpenedRepo{std::move(*id), *root, false};
  }
  return open_with_service(org, repo, rev, "open_repo");
}

std::expected<OpenedRepo, DataError> OrvixData::open_with_service(std::string_view org, std::string_view repo,
                                                                  const std::optional<Rev>& rev, std::string_view op) {
  if (auto checked = check_org(org); !checked) return std::unexpected(std::move(checked.error()));
  auto sdk_client = sdk();
  if (!sdk_client) return std::unexpected(std::move(sdk_client.error()));
  auto opened = vcs::open_repo(**sdk_client, org, std::string(repo), rev);
  if (!opened) {
    std::string resource = rev ? rev->debug() + in_repo(org, repo) : std::string(org) + "/" + std::string(repo);
    DataError failed = DataError::sdk(std::move(opened.error()), op, std::move(resource));
    // Without a revision, NOT_FOUND can only mean the repository itself.
    if (!rev && sdk_grpc_code(failed) == grpc::StatusCode::NOT_FOUND) {
      return std::unexpected(DataError(DataError::RepoNotFound{std::string(org), std::string(repo)}));
    }
    return std::unexpected(std::move(failed));
  }
  std::string id = opened->reply.repo_id;
  if (auto reg = register_alias(id, std::string(org), std::string(repo)); !reg) return std::unexpected(std::move(reg.error()));
  if (!opened->reply.repo_name.empty() && opened->reply.repo_name != repo) {
    if (auto reg = register_alias(id, std::string(org), opened->reply.repo_name); !reg) {
      return std::unexpected(std::move(reg.error()));
    }
  }
  // A state installed meanwhile under the ID (opened by another name) stays as it is, with its
  // conflict table; the reply is dropped.
  if (states_.contains(RepoKey{RepoKey::ById{id}})) {
    auto root = resolve_root_tree(org, repo);
    if (!root) return std::unexpected(std::move(root.error()));
    return OpenedRepo{std::move(id), *root, true};
  }
  if (!opened->reply.change) return std::unexpected(DataError::internal("OpenRepo response missing change"));
  auto change = ActiveChange::from_change(*opened->reply.change);
  if (!change) return std::unexpected(std::move(change.error()));
  if (!change->root_tree_oid) return std::unexpected(DataError::internal("OpenRepo response missing root tree id"));
  const std::uint64_t op_id = opened->reply.change->compacted_through_op_id;
  std::shared_ptr<VcsClient> client = std::move(opened->client);
  client->set_last_seen_op_id(op_id);
  client->set_snapshot_op_id(op_id);
  client->set_last_applied_op_id(0);
  replace_repo_state(org, repo, std::move(opened->reply.conflicts));
  CheckoutState checkout;
  // The root change takes no writes: the first write creates a change on it.
  checkout.active = change->change_id != vcs_proto::ChangeId{} && !read_only_contains(RepoKey{RepoKey::ById{id}});
  checkout.change_id = change->change_id;
  checkout.evolog_id = change->evolog_id;
  checkout.commit_oid = change->commit_oid;
  auto state = std::make_shared<RepoState>(std::move(client), std::make_shared<CheckoutLock>(checkout), std::string(org),
                                           std::string(repo));
  if (!states_.insert_if_absent(RepoKey{RepoKey::ById{id}}, std::move(state))) {
    return std::unexpected(DataError::internal("repo state appeared while transition lock was held"));
  }
  return OpenedRepo{std::move(id), *change->root_tree_oid, false};
}

std::expected<vcs_proto::TreeOid, DataError> OrvixData::ensure_repo_state(const CheckoutTransitionGuard& guard,
                                                                          std::string_view org, std::string_view repo,
                                                                          const Rev& rev) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::ensure_repo_state", {"transition", guard.debug_form()},
                               {"org", std::string(org)}, {"repo", std::string(repo)}, {"from_revision", rev.debug()});
  const auto entered = span.enter();
  if (auto checked = check_transition_target(guard, org, repo); !checked) return std::unexpected(std::move(checked.error()));
  if (has_repo_state(org, repo)) return resolve_root_tree(org, repo);
  if (auto checked = check_org(org); !checked) return std::unexpected(std::move(checked.error()));
  auto sdk_client = sdk();
  if (!sdk_client) return std::unexpected(std::move(sdk_client.error()));
  const auto& sdk = **sdk_client;
  auto record = orvix_dev::client::repo::get(sdk, org, repo);
  if (!record) {
    if (record.error().status() == 404) {
      return std::unexpected(DataError(DataError::RepoNotFound{std::string(org), std::string(repo)}));
    }
    return std::unexpected(DataError::sdk(std::move(record.error()), "vcs_channel", std::string(org) + "/" + std::string(repo)));
  }
  const std::string id = record->id;
  auto client = std::make_shared<VcsClient>(sdk.channel(), sdk.access_token(), id, sdk.retry());
  if (auto reg = register_alias(id, std::string(org), std::string(repo)); !reg) return std::unexpected(std::move(reg.error()));
  const RepoKey key{RepoKey::ById{id}};
  if (states_.contains(key)) return resolve_root_tree(org, repo);
  auto resolved = vcs::resolve_rev(*client, rev);
  if (!resolved) {
    return std::unexpected(DataError::sdk(std::move(resolved.error()), "resolve_rev", rev.debug() + in_repo(org, repo)));
  }
  replace_repo_state(org, repo, {});
  CheckoutState checkout;
  checkout.change_id = resolved->change_id;
  checkout.commit_oid = resolved->commit_oid;
  auto state = std::make_shared<RepoState>(std::move(client), std::make_shared<CheckoutLock>(checkout), std::string(org),
                                           std::string(repo));
  if (!states_.insert_if_absent(key, std::move(state))) {
    return std::unexpected(DataError::internal("repo state appeared while transition lock was held"));
  }
  return EMPTY_TREE_OID;
}

std::expected<ChangeRead, DataError> OrvixData::get_change(const VcsClient& client, std::string_view org, std::string_view repo,
                                                           const vcs_proto::ChangeId& id) {
  auto reply = vcs::get_change(client, id);
  if (!reply) {
    return std::unexpected(DataError::sdk(std::move(reply.error()), "get_change", id.to_reverse_hex() + in_repo(org, repo)));
  }
  auto change = ActiveChange::from_change(reply->change);
  if (!change) return std::unexpected(std::move(change.error()));
  vcs_proto::TreeOid root{};
  if (change->root_tree_oid) {
    root = *change->root_tree_oid;
  } else {
    auto tree = get_commit(client, org, repo, change->commit_oid);
    if (!tree) return std::unexpected(std::move(tree.error()));
    root = *tree;
  }
  return ChangeRead{std::move(*change), root, reply->change.compacted_through_op_id, std::move(reply->conflicts)};
}

std::expected<vcs_proto::TreeOid, DataError> OrvixData::get_commit(const VcsClient& client, std::string_view org,
                                                                   std::string_view repo, const vcs_proto::CommitOid& commit) {
  // The empty root's commit exists only locally: its tree is the empty tree.
  if (commit == ZERO_COMMIT_OID) return EMPTY_TREE_OID;
  auto reply = vcs::get_commit(client, commit);
  if (!reply)
    return std::unexpected(DataError::sdk(std::move(reply.error()), "get_commit", commit.to_hex() + in_repo(org, repo)));
  if (!reply->tree_oid) return std::unexpected(DataError::internal("commit has no tree OID"));
  return *reply->tree_oid;
}

std::expected<vcs_proto::TreeOid, DataError> OrvixData::resolve_root_tree(std::string_view org, std::string_view repo) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::resolve_root_tree", {"org", std::string(org)},
                               {"repo", std::string(repo)});
  const auto entered = span.enter();
  auto state = lookup_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  const vcs_proto::CommitOid commit = (*state)->checkout->read()->commit_oid;
  return get_commit(*(*state)->client, org, repo, commit);
}

std::expected<OpenedRepo, DataError> OrvixData::open_repo_branched(const CheckoutTransitionGuard& guard, std::string_view org,
                                                                   std::string_view repo, const BranchSpec& spec) {
  const auto span = ORVIX_SPAN(tracing::Level::Info, kTarget, "OrvixData::open_repo_branched", {"transition", guard.debug_form()},
                               {"org", std::string(org)}, {"repo", std::string(repo)});
  const auto entered = span.enter();
  if (auto checked = check_transition_target(guard, org, repo); !checked) return std::unexpected(std::move(checked.error()));
  if (is_read_only(org, repo)) return std::unexpected(DataError(DataError::ReadOnly{}));
  if (has_repo_state(org, repo)) {
    return opened_already(org, repo, "active repository " + std::string(org) + "/" + std::string(repo) + " has no canonical ID");
  }
  if (spec.bookmark) {
    auto opened = open_repo(guard, org, repo, Rev::bookmark(*spec.bookmark));
    if (opened || sdk_grpc_code(opened.error()) != grpc::StatusCode::NOT_FOUND) return opened;
  }
  auto branched = new_change_from_rev(guard, org, repo, spec.parent, spec.describe, spec.bookmark);
  if (!branched) {
    if (spec.bookmark && sdk_grpc_code(branched.error()) == grpc::StatusCode::ALREADY_EXISTS) {
      return open_repo(guard, org, repo, Rev::bookmark(*spec.bookmark));
    }
    return std::unexpected(std::move(branched.error()));
  }
  auto id = canonical_id(org, repo);
  if (!id) {
    return std::unexpected(DataError::internal("active repository " + std::string(org) + "/" + std::string(repo) +
                                               " has no canonical ID after branch-on-open"));
  }
  return OpenedRepo{std::move(*id), branched->root_tree_oid, false};
}

// --- Writing --------------------------------------------------------------------------------

std::expected<WriteHandle, DataError> OrvixData::writeable(std::string_view org, std::string_view repo) {
  const auto span =
      ORVIX_SPAN(tracing::Level::Info, kTarget, "OrvixData::writeable", {"org", std::string(org)}, {"repo", std::string(repo)});
  const auto entered = span.enter();
  if (is_read_only(org, repo)) return std::unexpected(DataError(DataError::ReadOnly{}));
  auto state = lookup_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  // Fails closed: the canonical ID the state is bound to decides too.
  if (read_only_contains(RepoKey{RepoKey::ById{(*state)->client->repo_id()}})) {
    return std::unexpected(DataError(DataError::ReadOnly{}));
  }
  return WriteHandle::prepare((*state)->client, (*state)->checkout);
}

std::expected<NewChangeOutcome, DataError> OrvixData::create_change_from_rev(const CheckoutTransitionGuard& guard,
                                                                             std::string_view org, std::string_view repo,
                                                                             const Rev& rev,
                                                                             const std::optional<std::string>& description,
                                                                             bool check_out) {
  if (auto checked = check_transition_target(guard, org, repo); !checked) return std::unexpected(std::move(checked.error()));
  auto created = create_under_write_guard(org, repo, rev, description);
  if (!created) return std::unexpected(std::move(created.error()));
  if (!check_out) return NewChangeOutcome{CreatedChange{std::move(created->change)}};
  auto adopted = adopt_created_change(org, repo, created->change, std::move(created->client), std::move(created->write));
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  return NewChangeOutcome{std::move(*adopted)};
}

std::expected<OrvixData::CreatedUnderGuard, DataError> OrvixData::create_under_write_guard(
    std::string_view org, std::string_view repo, const Rev& rev, const std::optional<std::string>& description) {
  auto handle = writeable(org, repo);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto upgradable = handle->take_guard();
  if (!upgradable) return std::unexpected(DataError::internal("guard missing"));
  CheckoutWriteGuard write = std::move(*upgradable).upgrade();
  std::shared_ptr<VcsClient> client = handle->client();
  auto created = vcs::create_from_rev(*client, rev, description);
  if (!created) return std::unexpected(DataError::sdk(std::move(created.error()), "create_from_rev", rev.debug()));
  auto change = ActiveChange::from_change(*created);
  if (!change) return std::unexpected(std::move(change.error()));
  return CreatedUnderGuard{std::move(*change), std::move(client), std::move(write)};
}

std::expected<CheckedOutChange, DataError> OrvixData::new_change_from_rev(const CheckoutTransitionGuard& guard,
                                                                          std::string_view org, std::string_view repo,
                                                                          const Rev& rev,
                                                                          const std::optional<std::string>& description,
                                                                          const std::optional<std::string>& bookmark) {
  const auto span = ORVIX_SPAN(tracing::Level::Info, kTarget, "OrvixData::new_change_from_rev",
                               {"transition", guard.debug_form()}, {"org", std::string(org)}, {"repo", std::string(repo)},
                               {"message", description ? "Some(" + orvix::platform::debug_quoted(*description) + ")" : "None"},
                               {"bookmark", bookmark ? "Some(" + orvix::platform::debug_quoted(*bookmark) + ")" : "None"});
  const auto entered = span.enter();
  if (auto checked = check_transition_target(guard, org, repo); !checked) return std::unexpected(std::move(checked.error()));
  if (is_read_only(org, repo)) return std::unexpected(DataError(DataError::ReadOnly{}));
  if (!has_repo_state(org, repo)) return branch_without_state(org, repo, rev, description, bookmark);
  return branch_with_state(org, repo, rev, description, bookmark);
}

std::expected<CheckedOutChange, DataError> OrvixData::branch_with_state(std::string_view org, std::string_view repo,
                                                                        const Rev& rev,
                                                                        const std::optional<std::string>& description,
                                                                        const std::optional<std::string>& bookmark) {
  auto created = create_under_write_guard(org, repo, rev, description);
  if (!created) return std::unexpected(std::move(created.error()));
  if (bookmark) {
    auto made = vcs::create_bookmark(*created->client, *bookmark, created->change.commit_oid);
    if (!made) return std::unexpected(DataError::sdk(std::move(made.error()), "create_bookmark", *bookmark));
  }
  return adopt_created_change(org, repo, created->change, std::move(created->client), std::move(created->write));
}

// Nothing is installed until the change (and its bookmark) exist: a failed branch leaves no state,
// and no state ever shows the parent's checkout as writable. A repository that the service's
// answer shows open already under another name is branched in the state it has.
std::expected<CheckedOutChange, DataError> OrvixData::branch_without_state(std::string_view org, std::string_view repo,
                                                                           const Rev& rev,
                                                                           const std::optional<std::string>& description,
                                                                           const std::optional<std::string>& bookmark) {
  if (auto checked = check_org(org); !checked) return std::unexpected(std::move(checked.error()));
  auto sdk_client = sdk();
  if (!sdk_client) return std::unexpected(std::move(sdk_client.error()));
  std::shared_ptr<VcsClient> client;
  std::string id;
  vcs_proto::CommitOid parent = ZERO_COMMIT_OID;
  if (is_empty_root(rev)) {
    auto record = orvix_dev::client::repo::get(**sdk_client, org, repo);
    if (!record) {
      if (record.error().status() == 404) {
        return std::unexpected(DataError(DataError::RepoNotFound{std::string(org), std::string(repo)}));
      }
      return std::unexpected(
          DataError::sdk(std::move(record.error()), "vcs_channel", std::string(org) + "/" + std::string(repo)));
    }
    id = record->id;
    client = std::make_shared<VcsClient>((*sdk_client)->channel(), (*sdk_client)->access_token(), id, (*sdk_client)->retry());
    if (auto reg = register_alias(id, std::string(org), std::string(repo)); !reg) return std::unexpected(std::move(reg.error()));
  } else {
    auto opened = vcs::open_repo(**sdk_client, org, std::string(repo), rev);
    if (!opened) {
      return std::unexpected(
          DataError::sdk(std::move(opened.error()), "open_repo_for_new_change", rev.debug() + in_repo(org, repo)));
    }
    id = opened->reply.repo_id;
    if (auto reg = register_alias(id, std::string(org), std::string(repo)); !reg) return std::unexpected(std::move(reg.error()));
    if (!opened->reply.repo_name.empty() && opened->reply.repo_name != repo) {
      if (auto reg = register_alias(id, std::string(org), opened->reply.repo_name); !reg) {
        return std::unexpected(std::move(reg.error()));
      }
    }
    if (!opened->reply.change) return std::unexpected(DataError::internal("OpenRepo response missing change"));
    auto change = ActiveChange::from_change(*opened->reply.change);
    if (!change) return std::unexpected(std::move(change.error()));
    parent = change->commit_oid;
    client = std::move(opened->client);
  }
  if (has_repo_state(org, repo)) return branch_with_state(org, repo, rev, description, bookmark);
  auto made = vcs::create_from_commit(*client, parent, description);
  if (!made) return std::unexpected(DataError::sdk(std::move(made.error()), "create_from_commit", parent.to_hex()));
  auto change = ActiveChange::from_change(*made);
  if (!change) return std::unexpected(std::move(change.error()));
  if (bookmark) {
    auto marked = vcs::create_bookmark(*client, *bookmark, change->commit_oid);
    if (!marked) return std::unexpected(DataError::sdk(std::move(marked.error()), "create_bookmark", *bookmark));
  }
  auto read = get_change(*client, org, repo, change->change_id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->change.change_id != change->change_id) {
    return std::unexpected(DataError::internal("GetChange returned metadata for a different created change"));
  }
  const CheckoutState checkout{true, read->change.change_id, read->change.evolog_id, read->change.commit_oid};
  auto lock = std::make_shared<CheckoutLock>(checkout);
  // Kept in its expected until handed over: the analysis does not follow a guard moved out.
  auto write = CheckoutLock::write_owned(lock);
  replace_repo_state(org, repo, std::move(read->conflicts));
  client->set_last_seen_op_id(read->compacted_through_op_id);
  client->set_snapshot_op_id(read->compacted_through_op_id);
  client->set_last_applied_op_id(0);
  if (!states_.insert_if_absent(RepoKey{RepoKey::ById{id}},
                                std::make_shared<RepoState>(client, std::move(lock), std::string(org), std::string(repo)))) {
    return std::unexpected(DataError::internal("repo state appeared while transition lock was held"));
  }
  return CheckedOutChange{std::move(client), std::move(*write), checkout, read->root_tree_oid};
}

std::expected<CheckedOutChange, DataError> OrvixData::adopt_created_change(std::string_view org, std::string_view repo,
                                                                           const ActiveChange& created,
                                                                           std::shared_ptr<VcsClient> client,
                                                                           CheckoutWriteGuard guard) {
  auto read = get_change(*client, org, repo, created.change_id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->change.change_id != created.change_id) {
    return std::unexpected(DataError::internal("GetChange returned metadata for a different created change"));
  }
  replace_repo_state(org, repo, std::move(read->conflicts));
  client->set_last_seen_op_id(read->compacted_through_op_id);
  client->set_snapshot_op_id(read->compacted_through_op_id);
  client->set_last_applied_op_id(0);
  guard->active = true;
  guard->change_id = read->change.change_id;
  guard->evolog_id = read->change.evolog_id;
  guard->commit_oid = read->change.commit_oid;
  CheckoutState checkout = *guard;
  return CheckedOutChange{std::move(client), std::move(guard), checkout, read->root_tree_oid};
}

// --- Changes and bookmarks ------------------------------------------------------------------

std::expected<SwitchRecord, DataError> OrvixData::edit_change(const CheckoutTransitionGuard& guard, std::string_view org,
                                                              std::string_view repo, const Rev& rev) {
  const auto span = ORVIX_SPAN(tracing::Level::Info, kTarget, "OrvixData::edit_change", {"transition", guard.debug_form()},
                               {"org", std::string(org)}, {"repo", std::string(repo)}, {"rev", rev.debug()});
  const auto entered = span.enter();
  if (auto checked = check_transition_target(guard, org, repo); !checked) return std::unexpected(std::move(checked.error()));
  auto state = lookup_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  VcsClient& client = *(*state)->client;
  // The service is asked before the checkout is locked: readers wait only for the switch itself.
  auto resolved = vcs::resolve_rev(client, rev);
  if (!resolved) {
    return std::unexpected(DataError::sdk(std::move(resolved.error()), "resolve_rev", rev.debug() + in_repo(org, repo)));
  }
  std::optional<ChangeRead> read;
  if (resolved->change_id != vcs_proto::ChangeId{}) {
    auto got = get_change(client, org, repo, resolved->change_id);
    if (!got) return std::unexpected(std::move(got.error()));
    read = std::move(*got);
  }
  auto write = (*state)->checkout->write();
  vcs_proto::TreeOid root = EMPTY_TREE_OID;
  if (!read) {
    replace_repo_state(org, repo, {});
    *write = CheckoutState{false, vcs_proto::ChangeId{}, 0, resolved->commit_oid};
  } else {
    replace_repo_state(org, repo, std::move(read->conflicts));
    client.set_last_seen_op_id(read->compacted_through_op_id);
    client.set_last_applied_op_id(0);
    client.set_snapshot_op_id(read->compacted_through_op_id);
    const bool read_only = is_read_only(org, repo) || read_only_contains(RepoKey{RepoKey::ById{client.repo_id()}});
    *write = CheckoutState{!read_only, read->change.change_id, read->change.evolog_id, read->change.commit_oid};
    root = read->root_tree_oid;
  }
  CheckoutState written = *write;
  return SwitchRecord{*state, resolved->change_id, written, root, std::move(write)};
}

std::expected<std::vector<std::pair<std::string, std::string>>, DataError> OrvixData::list_changes(
    std::string_view org, std::string_view repo, const vcs_proto::CommitOid& from, std::size_t take) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::list_changes", {"org", std::string(org)},
                               {"repo", std::string(repo)}, {"take", static_cast<std::uint64_t>(take)});
  const auto entered = span.enter();
  auto state = lookup_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  const std::string from_hex = from.to_hex();
  std::vector<std::pair<std::string, std::string>> out;
  if (take == 0) return out;
  auto pager = vcs::list_changes(*(*state)->client, from);
  while (out.size() < take) {
    auto item = pager.next();
    if (!item) break;
    if (!*item) {
      return std::unexpected(DataError::sdk(std::move(item->error()), "list_changes", "from=" + from_hex + in_repo(org, repo)));
    }
    const vcs_proto::Change& change = **item;
    if (!change.id) return std::unexpected(DataError::internal("change missing id"));
    std::optional<vcs_proto::CommitOid> commit;
    if (change.current_commit && change.current_commit->oid) {
      commit = change.current_commit->oid;
    } else {
      commit = change.current_commit_oid;
    }
    if (!commit) return std::unexpected(DataError::internal("change missing commit oid"));
    out.emplace_back(change.id->to_reverse_hex(), commit->to_hex());
  }
  return out;
}

std::expected<CheckoutRecord, DataError> OrvixData::refresh_change(std::string_view org, std::string_view repo) {
  auto found = checkout_and_id(org, repo);
  if (!found) return std::unexpected(std::move(found.error()));
  return found->first;
}

std::expected<std::pair<CheckoutRecord, std::optional<std::string>>, DataError> OrvixData::checkout_and_id(
    std::string_view org, std::string_view repo) const {
  std::optional<std::string> id;
  auto state = with_canonical_key(org, repo, [&](const RepoKeyRef& key) {
    if (key.by_id) id.emplace(key.repo_id);
    return states_.get(key);
  });
  if (!state) return std::unexpected(DataError::internal("repo state not initialized"));
  // Read outside the registry's locks: a checkout writer may take them.
  const CheckoutState copy = *(*state)->checkout->read();
  return std::pair{CheckoutRecord{copy.change_id, copy.evolog_id, copy.commit_oid}, std::move(id)};
}

std::expected<std::pair<std::shared_ptr<VcsClient>, CheckoutState>, DataError> OrvixData::snapshot_active_change(
    std::string_view org, std::string_view repo) {
  auto state = lookup_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  const CheckoutState copy = *(*state)->checkout->read();
  return std::pair{(*state)->client, copy};
}

std::expected<bool, DataError> OrvixData::advance_active_change(std::string_view org, std::string_view repo,
                                                                const vcs_proto::ChangeId& change, std::uint64_t evolog_id,
                                                                const vcs_proto::CommitOid& commit) {
  auto state = lookup_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  auto write = (*state)->checkout->write();
  if (write->change_id != change || evolog_id <= write->evolog_id) return false;
  write->evolog_id = evolog_id;
  if (write->commit_oid == commit) return false;
  write->commit_oid = commit;
  return true;
}

std::expected<std::vector<std::string>, DataError> OrvixData::list_bookmarks(std::string_view org, std::string_view repo) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::list_bookmarks", {"org", std::string(org)},
                               {"repo", std::string(repo)});
  const auto entered = span.enter();
  auto state = lookup_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  auto pager = vcs::new_paged_request(*(*state)->client, std::string(kHeadsPrefix));
  std::vector<std::string> names;
  while (auto item = pager.next()) {
    if (!*item) {
      return std::unexpected(
          DataError::sdk(std::move(item->error()), "list_bookmarks", std::string(org) + "/" + std::string(repo)));
    }
    std::string_view name = (*item)->ref_name;
    if (name.size() >= kHeadsPrefix.size() && name.starts_with(kHeadsPrefix)) name.remove_prefix(kHeadsPrefix.size());
    names.emplace_back(name);
  }
  return names;
}

// --- Path queries ---------------------------------------------------------------------------

std::expected<std::optional<StatAnswer>, DataError> OrvixData::batch_stat(std::string_view org, std::string_view repo,
                                                                          std::vector<std::string> paths) {
  const auto span =
      ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::batch_stat", {"org", std::string(org)}, {"repo", std::string(repo)});
  const auto entered = span.enter();
  auto state = lookup_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  const CheckoutState before = *(*state)->checkout->read();
  auto reply = vcs::batch_stat(*(*state)->client, vcs_proto::ViewSpec::for_commit(before.commit_oid), paths);
  if (!reply) {
    return std::unexpected(DataError::sdk(std::move(reply.error()), "batch_stat", std::string(org) + "/" + std::string(repo)));
  }
  auto now = (*state)->checkout->read();
  if (now->change_id != before.change_id || now->evolog_id != before.evolog_id || now->commit_oid != before.commit_oid) {
    return std::optional<StatAnswer>{};
  }
  StatAnswer answer;
  answer.reserve(reply->size());
  for (auto& result : *reply) {
    if (!result.result) return std::optional<StatAnswer>{};
    if (std::holds_alternative<vcs_proto::NotFound>(*result.result)) {
      answer.emplace_back(std::move(result.path), std::nullopt);
      continue;
    }
    auto item = vcs_proto::tree_entry_from_proto(std::get<vcs_proto::TreeEntry>(std::move(*result.result)));
    if (!item || item->item_class == vcs_proto::TreeItemClass::GitSubmodule) return std::optional<StatAnswer>{};
    answer.emplace_back(std::move(result.path), std::move(*item));
  }
  return std::optional<StatAnswer>{std::move(answer)};
}

std::expected<std::optional<vcs_proto::TreeItem>, DataError> OrvixData::resolve_path(std::string_view org, std::string_view repo,
                                                                                     std::string_view path) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::resolve_path", {"org", std::string(org)},
                               {"repo", std::string(repo)}, {"path", std::string(path)});
  const auto entered = span.enter();
  auto state = lookup_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  const vcs_proto::CommitOid commit = (*state)->checkout->read()->commit_oid;
  auto reply = vcs::resolve_path(*(*state)->client, vcs_proto::ViewSpec::for_commit(commit), path);
  if (!reply) {
    DataError failed = DataError::sdk(std::move(reply.error()), "resolve_path", std::string(path) + in_repo(org, repo));
    if (sdk_grpc_code(failed) == grpc::StatusCode::NOT_FOUND) return std::optional<vcs_proto::TreeItem>{};
    return std::unexpected(std::move(failed));
  }
  if (!reply->entry) return std::optional<vcs_proto::TreeItem>{};
  auto item = vcs_proto::tree_entry_from_proto(std::move(*reply->entry));
  if (!item || item->item_class == vcs_proto::TreeItemClass::GitSubmodule) return std::optional<vcs_proto::TreeItem>{};
  return std::optional<vcs_proto::TreeItem>{std::move(*item)};
}

std::expected<XattrResult, DataError> OrvixData::get_xattrs(std::string_view org, std::string_view repo, std::string_view path) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::get_xattrs", {"org", std::string(org)},
                               {"repo", std::string(repo)}, {"path", std::string(path)});
  const auto entered = span.enter();
  auto state = lookup_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  return vcs::get_xattrs(*(*state)->client, path);
}

// --- Trees and blobs ------------------------------------------------------------------------

cache::CacheBuildInputs conflict_cache_config(const cache::CacheSettings& settings) {
  cache::CacheBuildInputs out;
  if (const auto* fixed = std::get_if<cache::MemorySetting::Fixed>(&settings.memory.value)) {
    const std::uint64_t m = fixed->bytes;
    out.memory_capacity = (m - m / 5) / 16;
  } else {
    out.memory_capacity = 16ull << 20;
  }
  if (const auto* automatic = std::get_if<cache::DiskSetting::Auto>(&settings.disk.value)) {
    out.disk_dir = automatic->path / "conflicts";
    out.disk_capacity = 128ull << 20;
  } else if (const auto* enabled = std::get_if<cache::DiskSetting::Enabled>(&settings.disk.value)) {
    out.disk_dir = enabled->path / "conflicts";
    const std::uint64_t size = enabled->max_size_bytes;
    out.disk_capacity = (size - size / 5) / 16;
  }
  out.block_size = std::max<std::uint64_t>(settings.block_size_bytes, cache::kMinBlockSize);
  return out;
}

std::expected<std::vector<std::uint8_t>, DataError> fetch_detached_blob(const VcsClient& client, const vcs_proto::BlobOid& blob,
                                                                        std::uint64_t offset, std::uint64_t length) {
  auto bytes = vcs::get_blob(client, blob, offset, length);
  if (!bytes) return std::unexpected(DataError::sdk(std::move(bytes.error()), "get_blob", blob.to_hex()));
  return std::move(*bytes);
}

bool is_hidden_entry(const vcs_proto::TreeItem& item) {
  return item.item_class == vcs_proto::TreeItemClass::GitSubmodule || item.item_class == vcs_proto::TreeItemClass::Unsupported;
}

cache::TreeEntries tree_entries_from_proto(std::vector<vcs_proto::TreeEntry> entries) {
  cache::TreeEntries out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    std::string name = entry.name;
    auto item = vcs_proto::tree_entry_from_proto(std::move(entry));
    if (!item) {
      if (std::holds_alternative<vcs_proto::TreeEntryError::InvalidName>(item.error().variant()) ||
          !vcs_proto::is_usable_entry_name(name)) {
        ORVIX_WARN(kTarget, "tree entry skipped", {"name", name}, {"error", item.error().display()});
        continue;
      }
      ORVIX_WARN(kTarget, "tree entry skipped", {"name", name}, {"error", item.error().display()});
      vcs_proto::TreeItem hidden;
      hidden.name = std::move(name);
      hidden.oid = vcs_proto::CommitOid{};
      hidden.item_class = vcs_proto::TreeItemClass::Unsupported;
      out.push_back(std::move(hidden));
      continue;
    }
    if (item->item_class == vcs_proto::TreeItemClass::GitSubmodule) {
      ORVIX_WARN(kTarget, "tree entry skipped", {"name", name}, {"error", "Git submodules are not supported"});
    }
    out.push_back(std::move(*item));
  }
  return out;
}

void OrvixData::ingest_tree_bundle(std::vector<vcs_proto::BundledTree> trees) {
  if (!trees_) return;
  for (auto& tree : trees) {
    if (!tree.tree_oid) {
      ORVIX_WARN(kTarget, "tree bundle contained a tree without an OID");
      continue;
    }
    trees_->insert(*tree.tree_oid, std::make_shared<const cache::TreeEntries>(tree_entries_from_proto(std::move(tree.entries))));
  }
}

std::expected<std::shared_ptr<const std::vector<vcs_proto::TreeItem>>, DataError> OrvixData::list_tree(
    std::string_view org, std::string_view repo, const vcs_proto::TreeOid& tree) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::list_tree", {"org", std::string(org)},
                               {"repo", std::string(repo)}, {"oid_hex", tree.to_hex()});
  const auto entered = span.enter();
  auto listed = cached_listing(org, repo, tree);
  if (!listed || std::none_of((*listed)->begin(), (*listed)->end(), is_hidden_entry)) return listed;
  auto shown = std::make_shared<cache::TreeEntries>();
  std::copy_if((*listed)->begin(), (*listed)->end(), std::back_inserter(*shown),
               [](const vcs_proto::TreeItem& item) { return !is_hidden_entry(item); });
  return shown;
}

std::expected<std::vector<std::string>, DataError> OrvixData::hidden_entry_names(std::string_view org, std::string_view repo,
                                                                                 const vcs_proto::TreeOid& tree) {
  auto listed = cached_listing(org, repo, tree);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<std::string> names;
  for (const auto& item : **listed) {
    if (is_hidden_entry(item)) names.push_back(item.name);
  }
  return names;
}

std::expected<std::shared_ptr<const std::vector<vcs_proto::TreeItem>>, DataError> OrvixData::cached_listing(
    std::string_view org, std::string_view repo, const vcs_proto::TreeOid& tree) {
  if (tree == EMPTY_TREE_OID) return std::make_shared<const cache::TreeEntries>();
  if (!trees_) return std::unexpected(DataError::internal("data layer has no tree cache"));
  return trees_->get_or_fetch(tree, [&]() -> std::expected<cache::TreeEntries, DataError> {
    auto state = lookup_state(org, repo);
    if (!state) return std::unexpected(std::move(state.error()));
    auto listing = vcs::list_tree(*(*state)->client, tree, 5);
    if (!listing) {
      return std::unexpected(DataError::sdk(std::move(listing.error()), "list_tree", tree.to_hex() + in_repo(org, repo)));
    }
    if (listing->tree_bundle) ingest_tree_bundle(std::move(listing->tree_bundle->trees));
    return tree_entries_from_proto(std::move(listing->entries));
  });
}

std::expected<PrefetchedBlob, DataError> OrvixData::prefetch_blob(std::string_view org, std::string_view repo,
                                                                  const vcs_proto::BlobOid& blob) {
  if (!blobs_) return std::unexpected(DataError::internal("data layer has no blob cache"));
  if (auto hit = blobs_->cached(blob)) return PrefetchedBlob{false, (*hit)->size()};
  auto state = lookup_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  bool fetched = false;
  auto content = blobs_->get_or_fetch(
      blob, std::nullopt, blob.to_hex() + in_repo(org, repo), [&]() -> std::expected<cache::FetchedBlob, DataError> {
        fetched = true;
        auto bytes = vcs::get_blob(*(*state)->client, blob, 0, 0);
        if (!bytes) {
          return std::unexpected(DataError::sdk(std::move(bytes.error()), "get_blob", blob.to_hex() + in_repo(org, repo)));
        }
        return cache::FetchedBlob{std::move(*bytes)};
      });
  if (!content) return std::unexpected(std::move(content.error()));
  return PrefetchedBlob{fetched, (*content)->size()};
}

namespace {

// The span of a read of a blob through a repository's state (offset and length 0: the whole).
tracing::Span read_blob_span(const RepoState* state, const vcs_proto::BlobOid& blob, std::uint64_t offset = 0,
                             std::uint64_t length = 0) {
  return ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::read_blob", {"org", state ? state->org : std::string()},
                    {"repo", state ? state->repo : std::string()}, {"offset", offset}, {"length", length},
                    {"oid_hex", blob.to_hex()});
}

}  // namespace

std::expected<std::vector<std::uint8_t>, DataError> OrvixData::read_blob(const std::shared_ptr<RepoState>& state,
                                                                         const vcs_proto::BlobOid& blob,
                                                                         std::uint64_t size_hint) {
  const auto span = read_blob_span(state.get(), blob);
  const auto entered = span.enter();
  if (!blobs_) {
    // A data layer without caches (tests): the whole read.
    if (state == nullptr || state->client == nullptr) return std::unexpected(DataError::internal("repo state not initialized"));
    return fetch_whole_blob(*state, blob, /*check=*/true, size_hint);
  }
  auto content = read_blob_cached(state, blob, size_hint);
  if (!content) return std::unexpected(std::move(content.error()));
  return cache::take_blob(std::move(*content));
}

std::expected<cache::BlobValue, DataError> OrvixData::read_blob_shared(const std::shared_ptr<RepoState>& state,
                                                                       const vcs_proto::BlobOid& blob, std::uint64_t size_hint) {
  if (!blobs_) {
    // A data layer without caches (tests): the whole read, in its own span.
    auto whole = read_blob(state, blob, size_hint);
    if (!whole) return std::unexpected(std::move(whole.error()));
    return std::make_shared<cache::Bytes>(std::move(*whole));
  }
  const auto span = read_blob_span(state.get(), blob);
  const auto entered = span.enter();
  return read_blob_cached(state, blob, size_hint);
}

std::expected<cache::BlobValue, DataError> OrvixData::read_blob_cached(const std::shared_ptr<RepoState>& state,
                                                                       const vcs_proto::BlobOid& blob, std::uint64_t size_hint) {
  if (state == nullptr || state->client == nullptr) return std::unexpected(DataError::internal("repo state not initialized"));
  return blobs_->get_or_fetch(blob, std::nullopt, blob.to_hex() + in_repo(state->org, state->repo),
                              [&]() -> std::expected<cache::FetchedBlob, DataError> {
                                auto bytes = fetch_whole_blob(*state, blob, /*check=*/false, size_hint);
                                if (!bytes) return std::unexpected(std::move(bytes.error()));
                                return cache::FetchedBlob{std::move(*bytes)};
                              });
}

// The whole blob from the service. With `check` its content must hash to the ID (the blob cache
// checks what it is given itself): a stream that ended early never passes for the blob.
std::expected<std::vector<std::uint8_t>, DataError> OrvixData::fetch_whole_blob(const RepoState& state,
                                                                                const vcs_proto::BlobOid& blob, bool check,
                                                                                std::uint64_t size_hint) {
  const std::string resource = blob.to_hex() + in_repo(state.org, state.repo);
  auto bytes = vcs::get_blob(*state.client, blob, 0, 0, {}, size_hint);
  if (!bytes) return std::unexpected(DataError::sdk(std::move(bytes.error()), "get_blob", resource));
  if (check) {
    if (auto problem = cache::blob_fetch_problem(blob, cache::FetchedBlob{*bytes}, std::nullopt)) {
      return std::unexpected(
          DataError::sdk(orvix_dev::client::status_error(grpc::StatusCode::DATA_LOSS, *problem), "get_blob", resource));
    }
  }
  return std::move(*bytes);
}

std::expected<std::vector<std::uint8_t>, DataError> OrvixData::read_blob_range(const std::shared_ptr<RepoState>& state,
                                                                               const vcs_proto::BlobOid& blob,
                                                                               std::uint64_t offset, std::uint64_t length) {
  if (!blobs_) {
    // A data layer without caches (tests): the whole read in its own span.
    auto whole = read_blob_shared(state, blob);
    if (!whole) return std::unexpected(std::move(whole.error()));
    return cache::blob_range(**whole, offset, length);
  }
  const auto span = read_blob_span(state.get(), blob, offset, length);
  const auto entered = span.enter();
  auto whole = read_blob_cached(state, blob, 0);
  if (!whole) return std::unexpected(std::move(whole.error()));
  return cache::blob_range(**whole, offset, length);
}

std::expected<std::vector<std::uint8_t>, DataError> OrvixData::read_blob_part(const std::shared_ptr<RepoState>& state,
                                                                              const vcs_proto::BlobOid& blob,
                                                                              std::uint64_t offset, std::uint64_t length) {
  const auto span = ORVIX_SPAN(tracing::Level::Info, kTarget, "OrvixData::read_blob_range_bounded", {"offset", offset},
                               {"length", length}, {"oid_hex", blob.to_hex()});
  const auto entered = span.enter();
  if (!blobs_) return read_blob_range(state, blob, offset, length);
  if (auto cached = blobs_->cached(blob)) return cache::blob_range(**cached, offset, length);
  if (state == nullptr || state->client == nullptr) return std::unexpected(DataError::internal("repo state not initialized"));
  return fetch_detached_blob(*state->client, blob, offset, length);
}

bool OrvixData::blob_cache_keeps(std::uint64_t size) const {
  if (!blobs_) return true;
  return size <= blobs_->cache()->engine().memory_capacity() / cache::kMemoryShards;
}

std::shared_ptr<IgnoreTracker> OrvixData::get_or_create_ignore_tracker(std::string_view org, std::string_view repo) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::get_or_create_ignore_tracker",
                               {"org", std::string(org)}, {"repo", std::string(repo)});
  const auto entered = span.enter();
  return ignore_trackers_.get_or_create(canonical_key(org, repo));
}

bool OrvixData::is_ignored(std::string_view org, std::string_view repo, std::string_view path, bool is_dir) const {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::is_ignored", {"org", std::string(org)},
                               {"repo", std::string(repo)}, {"path", std::string(path)}, {"is_dir", is_dir});
  const auto entered = span.enter();
  return ignore_trackers_.is_ignored(canonical_key(org, repo), path, is_dir);
}

void OrvixData::clear_ignore_tracker(std::string_view org, std::string_view repo) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::clear_ignore_tracker", {"org", std::string(org)},
                               {"repo", std::string(repo)});
  const auto entered = span.enter();
  ignore_trackers_.clear(canonical_key(org, repo));
}

std::expected<void, DataError> OrvixData::probe_ignore_files(std::string_view org, std::string_view repo,
                                                             std::string_view parent_path,
                                                             std::span<const vcs_proto::TreeItem> entries,
                                                             std::span<const LocalIgnoreFile> local) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::probe_ignore_files", {"org", std::string(org)},
                               {"repo", std::string(repo)}, {"dir_path", std::string(parent_path)});
  const auto entered = span.enter();
  auto tracker = get_or_create_ignore_tracker(org, repo);
  if (tracker->is_probed(parent_path)) return {};
  const IgnoreFileBlobs files = find_ignore_files(entries);
  std::shared_ptr<RepoState> state;
  return tracker->probe_dir(parent_path, files,
                            [&](const vcs_proto::BlobOid& blob) -> std::expected<std::vector<std::uint8_t>, DataError> {
                              for (const auto& file : local) {
                                if (file.oid == blob) return file.bytes;
                              }
                              if (state == nullptr) {
                                auto found = repo_state(org, repo);
                                if (!found) return std::unexpected(std::move(found.error()));
                                state = std::move(*found);
                              }
                              return read_blob(state, blob);
                            });
}

}  // namespace orvixfs_core::orvix_data
