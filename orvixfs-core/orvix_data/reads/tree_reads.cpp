/*
 * Lists trees through a cache keyed by tree ID and turns wire entries into items. Both list_tree
 * and hidden_entry_names start from cached_listing, which holds the full listing, and then take
 * opposite halves of it as split by is_hidden_entry. A download also feeds the bundled subtrees
 * into the same cache, so later listings of them need no call of their own.
 */
#include "orvixfs-core/orvix_data/reads/tree_reads.h"

#include <algorithm>
#include <iterator>

#include "orvix-dev/client/vcs/reads/list_tree.h"
#include "orvixfs-core/orvix_data/data_support.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_data {

namespace vcs = orvix_dev::client::vcs;
namespace tracing = orvix::platform::tracing;
using cache::EMPTY_TREE_OID;
using data_support::in_repo;
using data_support::kTarget;

// A null cache leaves trees_ null; the registry is held by reference and must outlive this object.
TreeReads::TreeReads(const RepoRegistry& registry, std::shared_ptr<cache::TreeCache> trees)
    : registry_(registry), trees_(trees ? std::make_shared<cache::TreeReadThrough>(std::move(trees)) : nullptr) {}

// The single test for what is hidden: list_tree and hidden_entry_names both use it, so an entry
// lands in exactly one of their answers.
bool is_hidden_entry(const vcs_proto::TreeItem& item) {
  return item.item_class == vcs_proto::TreeItemClass::GitSubmodule || item.item_class == vcs_proto::TreeItemClass::Unsupported;
}

cache::TreeEntries tree_entries_from_proto(std::vector<vcs_proto::TreeEntry> entries) {
  cache::TreeEntries out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    // Copied before the entry is moved into the converter, because the warnings and the hidden
    // item below still need the name.
    std::string name = entry.name;
    auto item = vcs_proto::tree_entry_from_proto(std::move(entry));
    if (!item) {
      // Dropped either for an invalid-name error or when another error hides an unusable name. An
      // entry "a" with an unknown mode passes this test and is kept as hidden.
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
    // Only a warning: the submodule still reaches the push below, so that its name can be reported
    // as hidden.
    if (item->item_class == vcs_proto::TreeItemClass::GitSubmodule) {
      ORVIX_WARN(kTarget, "tree entry skipped", {"name", name}, {"error", "Git submodules are not supported"});
    }
    out.push_back(std::move(*item));
  }
  return out;
}

void TreeReads::ingest_tree_bundle(std::vector<vcs_proto::BundledTree> trees) {
  // With nowhere to store the trees, the bundle is ignored before any entry is converted.
  if (!trees_) return;
  for (auto& tree : trees) {
    if (!tree.tree_oid) {
      ORVIX_WARN(kTarget, "tree bundle contained a tree without an OID");
      continue;
    }
    trees_->insert(*tree.tree_oid, std::make_shared<const cache::TreeEntries>(tree_entries_from_proto(std::move(tree.entries))));
  }
}

std::expected<std::shared_ptr<const std::vector<vcs_proto::TreeItem>>, DataError> TreeReads::list_tree(
    std::string_view org, std::string_view repo, const vcs_proto::TreeOid& tree) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::list_tree", {"org", std::string(org)},
                               {"repo", std::string(repo)}, {"oid_hex", tree.to_hex()});
  const auto entered = span.enter();
  auto listed = cached_listing(org, repo, tree);
  // An error, or a listing with nothing hidden, is passed on as it is, sharing the cached vector.
  // Otherwise a filtered copy is made, since the cached one is shared: of 3 entries with 1
  // submodule, the caller gets 2 and the cache keeps 3.
  if (!listed || std::none_of((*listed)->begin(), (*listed)->end(), is_hidden_entry)) return listed;
  auto shown = std::make_shared<cache::TreeEntries>();
  std::copy_if((*listed)->begin(), (*listed)->end(), std::back_inserter(*shown),
               [](const vcs_proto::TreeItem& item) { return !is_hidden_entry(item); });
  return shown;
}

std::expected<std::vector<std::string>, DataError> TreeReads::hidden_entry_names(std::string_view org, std::string_view repo,
                                                                                 const vcs_proto::TreeOid& tree) {
  auto listed = cached_listing(org, repo, tree);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<std::string> names;
  for (const auto& item : **listed) {
    if (is_hidden_entry(item)) names.push_back(item.name);
  }
  return names;
}

std::expected<std::shared_ptr<const std::vector<vcs_proto::TreeItem>>, DataError> TreeReads::cached_listing(
    std::string_view org, std::string_view repo, const vcs_proto::TreeOid& tree) {
  // Comes before the cache test, so the empty tree can be listed without a cache, a repository
  // state or a call.
  if (tree == EMPTY_TREE_OID) return std::make_shared<const cache::TreeEntries>();
  if (!trees_) return std::unexpected(DataError::internal("data layer has no tree cache"));
  // The key is the tree ID alone, so repositories containing the same tree share one listing. The
  // state is looked up only when a fetch is needed, and a cached tree is answered without it.
  return trees_->get_or_fetch(tree, [&]() -> std::expected<cache::TreeEntries, DataError> {
    auto state = registry_.state(org, repo);
    if (!state) return std::unexpected(std::move(state.error()));
    auto listing = vcs::list_tree(*(*state)->client, tree, 5);
    if (!listing) {
      return std::unexpected(DataError::sdk(std::move(listing.error()), "list_tree", tree.to_hex() + in_repo(org, repo)));
    }
    // This runs inside the cache's own fetch callback, so trees_ must accept inserts while a fetch
    // is under way.
    if (listing->tree_bundle) ingest_tree_bundle(std::move(listing->tree_bundle->trees));
    return tree_entries_from_proto(std::move(listing->entries));
  });
}

}  // namespace orvixfs_core::orvix_data
