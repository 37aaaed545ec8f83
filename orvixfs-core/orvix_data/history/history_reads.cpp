/*
 * Reads changes, commits and bookmarks from the service and converts the replies into the data
 * layer's types. get_change and get_commit use the client they are given, so a caller that already
 * holds the state needs no second look-up; the other reads look the state up first. A failed
 * service call becomes an Sdk error naming the operation and what it addressed. The paged reads
 * return the whole result or an error, not a part of it.
 */
#include "orvixfs-core/orvix_data/history/history_reads.h"

#include "orvix-dev/client/vcs/reads/list_changes.h"
#include "orvix-dev/client/vcs/reads/reads.h"
#include "orvix-dev/client/vcs/refs/ref_pager.h"
#include "orvixfs-core/orvix_data/data_support.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_data {

namespace vcs = orvix_dev::client::vcs;
namespace tracing = orvix::platform::tracing;
using data_support::in_repo;
using data_support::kTarget;

namespace {

// Sent to the pager as the filter and also cut from the names it returns, so both uses must keep
// the same text.
constexpr std::string_view kHeadsPrefix = "refs/heads/";

}  // namespace

std::expected<ChangeRead, DataError> HistoryReads::get_change(const VcsClient& client, std::string_view org,
                                                              std::string_view repo, const vcs_proto::ChangeId& id) const {
  auto reply = vcs::get_change(client, id);
  if (!reply) {
    return std::unexpected(DataError::sdk(std::move(reply.error()), "get_change", id.to_reverse_hex() + in_repo(org, repo)));
  }
  auto change = ActiveChange::from_change(reply->change);
  if (!change) return std::unexpected(std::move(change.error()));
  vcs_proto::TreeOid root{};
  // A change that carries its root tree saves the second service call. Otherwise its commit is
  // asked, and a failure there fails the whole read.
  if (change->root_tree_oid) {
    root = *change->root_tree_oid;
  } else {
    auto tree = get_commit(client, org, repo, change->commit_oid);
    if (!tree) return std::unexpected(std::move(tree.error()));
    root = *tree;
  }
  // edit_change takes the client's operation positions and the registry's conflicts from the last
  // two values, so they must come from the same reply as the change.
  return ChangeRead{std::move(*change), root, reply->change.compacted_through_op_id, std::move(reply->conflicts)};
}

std::expected<vcs_proto::TreeOid, DataError> HistoryReads::get_commit(const VcsClient& client, std::string_view org,
                                                                      std::string_view repo,
                                                                      const vcs_proto::CommitOid& commit) const {
  // The empty root's commit exists only locally: its tree is the empty tree.
  if (commit == ZERO_COMMIT_OID) return EMPTY_TREE_OID;
  auto reply = vcs::get_commit(client, commit);
  if (!reply)
    return std::unexpected(DataError::sdk(std::move(reply.error()), "get_commit", commit.to_hex() + in_repo(org, repo)));
  // A reply without a tree is a fault, not an empty tree; otherwise missing data would look like
  // an empty checkout.
  if (!reply->tree_oid) return std::unexpected(DataError::internal("commit has no tree OID"));
  return *reply->tree_oid;
}

std::expected<vcs_proto::TreeOid, DataError> HistoryReads::resolve_root_tree(std::string_view org, std::string_view repo) const {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::resolve_root_tree", {"org", std::string(org)},
                               {"repo", std::string(repo)});
  const auto entered = span.enter();
  auto state = registry_.state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  // Only the commit ID is copied under the read lock, which ends with this statement, so the
  // service call below does not block a switch. If the checkout moves meanwhile, the answer
  // belongs to the earlier commit.
  const vcs_proto::CommitOid commit = (*state)->checkout->read()->commit_oid;
  return get_commit(*(*state)->client, org, repo, commit);
}

std::expected<std::vector<std::pair<std::string, std::string>>, DataError> HistoryReads::list_changes(
    std::string_view org, std::string_view repo, const vcs_proto::CommitOid& from, std::size_t take) const {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::list_changes", {"org", std::string(org)},
                               {"repo", std::string(repo)}, {"take", static_cast<std::uint64_t>(take)});
  const auto entered = span.enter();
  auto state = registry_.state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  const std::string from_hex = from.to_hex();
  std::vector<std::pair<std::string, std::string>> out;
  // Checked after the state look-up, so a failed look-up is reported even when nothing is asked
  // for.
  if (take == 0) return out;
  auto pager = vcs::list_changes(*(*state)->client, from);
  // The size is tested before the pager is asked: with `take` 2, no third item is fetched from it.
  // Fewer entries come back when the list ends earlier.
  while (out.size() < take) {
    auto item = pager.next();
    // Two layers are told apart: no item means the end of the list, while an item holding an error
    // means a failed call, which drops the entries gathered so far.
    if (!item) break;
    if (!*item) {
      return std::unexpected(DataError::sdk(std::move(item->error()), "list_changes", "from=" + from_hex + in_repo(org, repo)));
    }
    const vcs_proto::Change& change = **item;
    if (!change.id) return std::unexpected(DataError::internal("change missing id"));
    std::optional<vcs_proto::CommitOid> commit;
    // The embedded commit's ID is preferred, and the change's separate commit field is used only
    // when that is absent. With neither, the list fails rather than skipping the change.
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

std::expected<std::vector<std::string>, DataError> HistoryReads::list_bookmarks(std::string_view org,
                                                                                std::string_view repo) const {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::list_bookmarks", {"org", std::string(org)},
                               {"repo", std::string(repo)});
  const auto entered = span.enter();
  auto state = registry_.state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  auto pager = vcs::new_paged_request(*(*state)->client, std::string(kHeadsPrefix));
  std::vector<std::string> names;
  while (auto item = pager.next()) {
    if (!*item) {
      return std::unexpected(
          DataError::sdk(std::move(item->error()), "list_bookmarks", std::string(org) + "/" + std::string(repo)));
    }
    // The view points into the current item, which the next turn replaces, so the name is copied
    // into the result before then.
    std::string_view name = (*item)->ref_name;
    // "refs/heads/main" becomes "main"; a name without the prefix is kept whole.
    if (name.size() >= kHeadsPrefix.size() && name.starts_with(kHeadsPrefix)) name.remove_prefix(kHeadsPrefix.size());
    names.emplace_back(name);
  }
  return names;
}

}  // namespace orvixfs_core::orvix_data
