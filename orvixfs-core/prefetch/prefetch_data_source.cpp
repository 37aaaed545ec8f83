/*
 * Adapts the data layer to what the prefetcher asks for: it turns a tree listing into plain
 * entries, passes blob fetches through and reports how full the blob cache's memory tier is.
 * Entries keep the order in which the data layer listed them, with items that are neither trees
 * nor blobs left out.
 */
#include "orvixfs-core/prefetch/prefetch_data_source.h"

#include <utility>

namespace orvixfs_core::prefetch {

DataPrefetchSource::DataPrefetchSource(std::shared_ptr<orvix_data::OrvixData> data,
                                       std::shared_ptr<orvix_data::cache::BlobCache> blobs)
    : data_(std::move(data)), blobs_(std::move(blobs)) {}

std::expected<std::vector<PrefetchEntry>, orvix_data::DataError> DataPrefetchSource::list_tree(std::string_view org,
                                                                                               std::string_view repo,
                                                                                               const vcs_proto::TreeOid& tree) {
  auto listed = data_->list_tree(org, repo, tree);
  // The error is handed on as it is; the walk logs it and skips the subtree.
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<PrefetchEntry> entries;
  entries.reserve((*listed)->size());
  for (const vcs_proto::TreeItem& item : **listed) {
    PrefetchEntry entry;
    entry.name = item.name;
    entry.size = item.size;
    // Only Tree and Blob entries are made here, so the adds and removes lists stay empty.
    if (const auto* sub = std::get_if<vcs_proto::TreeOid>(&item.oid)) {
      entry.kind = PrefetchEntry::Kind::Tree;
      entry.oid = sub->value();
    } else if (const auto* blob = std::get_if<vcs_proto::BlobOid>(&item.oid)) {
      entry.kind = PrefetchEntry::Kind::Blob;
      entry.oid = blob->value();
    } else {
      continue;  // a submodule's commit is no object of this repository
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::expected<PrefetchedBlob, orvix_data::DataError> DataPrefetchSource::prefetch_blob(std::string_view org,
                                                                                       std::string_view repo,
                                                                                       const vcs_proto::BlobOid& blob) {
  return data_->prefetch_blob(org, repo, blob);
}

BlobTierUsage DataPrefetchSource::blob_memory_tier() const {
  // Zero capacity makes cache_fill return 1.0, so the fill does not stop a walk from descending.
  if (!blobs_) return {};
  return {blobs_->engine().memory_usage(), blobs_->engine().memory_capacity()};
}

}  // namespace orvixfs_core::prefetch
