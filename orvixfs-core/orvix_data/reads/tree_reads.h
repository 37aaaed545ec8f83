#pragma once
// TreeReads: the data layer's tree listings, through the trees cache: one ListTree per tree at a
// time, its bundle of subtrees cached too; EMPTY_TREE_OID is answered locally. The cache holds a
// listing with its hidden entries (submodules, unsupported kinds and modes); list_tree answers
// without them and hidden_entry_names names them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvixfs-core/orvix_data/cache/read_through.h"
#include "orvixfs-core/orvix_data/data_error.h"
#include "orvixfs-core/orvix_data/registry/repo_registry.h"
#include "vcs-proto/ids/object_oid.h"
#include "vcs-proto/replies/tree_item.h"
#include "vcs-proto/replies/tree_replies.h"
#include "platform/sync/service_call_free.h"

namespace orvixfs_core::orvix_data {

// The wire entries as tree items, in order. An entry the view cannot show (a submodule, an
// unknown kind or mode) is kept as a hidden item (GitSubmodule, or Unsupported with no object)
// with a WARN naming it, so one bad entry never makes its directory unlistable and its name is
// still known; an entry whose name is no path component is left out.
[[nodiscard]] cache::TreeEntries tree_entries_from_proto(std::vector<vcs_proto::TreeEntry> entries);
// Whether a listed item is one the view does not show.
[[nodiscard]] bool is_hidden_entry(const vcs_proto::TreeItem& item);

class TreeReads {
 public:
  // Without a cache every listing but the empty tree's fails.
  TreeReads(const RepoRegistry& registry, std::shared_ptr<cache::TreeCache> trees);

  // The entries of a tree of org/repo, hidden entries left out.
  [[nodiscard]] std::expected<std::shared_ptr<const std::vector<vcs_proto::TreeItem>>, DataError> list_tree(
      std::string_view org, std::string_view repo, const vcs_proto::TreeOid& tree)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // The names of the hidden entries of a tree, in listing order; nothing for EMPTY_TREE_OID.
  [[nodiscard]] std::expected<std::vector<std::string>, DataError> hidden_entry_names(std::string_view org, std::string_view repo,
                                                                                      const vcs_proto::TreeOid& tree)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // Every convertible tree of a bundle into the trees cache; a tree without OID is skipped
  // with a WARN.
  void ingest_tree_bundle(std::vector<vcs_proto::BundledTree> trees);

  [[nodiscard]] std::uint64_t tree_cache_hits() const { return trees_ ? trees_->hits() : 0; }
  [[nodiscard]] std::uint64_t tree_cache_misses() const { return trees_ ? trees_->misses() : 0; }
  // Tasks waiting for another task's fetch of `tree`.
  [[nodiscard]] std::size_t tree_fetch_waiting(const vcs_proto::TreeOid& tree) const {
    return trees_ ? trees_->fetch_waiting(tree) : 0;
  }

 private:
  // The tree's listing as the trees cache holds it, hidden entries included.
  [[nodiscard]] std::expected<std::shared_ptr<const std::vector<vcs_proto::TreeItem>>, DataError> cached_listing(
      std::string_view org, std::string_view repo, const vcs_proto::TreeOid& tree);

  const RepoRegistry& registry_;
  std::shared_ptr<cache::TreeReadThrough> trees_;
};

}  // namespace orvixfs_core::orvix_data
