#pragma once
// The data layer as the prefetcher's source: listings through the trees cache, blob fetches into
// the blobs cache, and the fill of the blobs cache's memory tier.

#include <memory>

#include "orvixfs-core/orvix_data/cache/hybrid_cache.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/prefetch/prefetch.h"

namespace orvixfs_core::prefetch {

class DataPrefetchSource final : public PrefetchSource {
 public:
  // `blobs` is the blobs cache that `data` reads through (its memory tier gives the fill).
  DataPrefetchSource(std::shared_ptr<orvix_data::OrvixData> data, std::shared_ptr<orvix_data::cache::BlobCache> blobs);

  // Subtrees become Tree entries, files and symbolic links Blob entries; submodules are left out.
  [[nodiscard]] std::expected<std::vector<PrefetchEntry>, orvix_data::DataError> list_tree(
      std::string_view org, std::string_view repo, const vcs_proto::TreeOid& tree) override;
  [[nodiscard]] std::expected<PrefetchedBlob, orvix_data::DataError> prefetch_blob(std::string_view org, std::string_view repo,
                                                                                   const vcs_proto::BlobOid& blob) override;
  // Zero capacity without a blobs cache.
  [[nodiscard]] BlobTierUsage blob_memory_tier() const override;

 private:
  std::shared_ptr<orvix_data::OrvixData> data_;
  std::shared_ptr<orvix_data::cache::BlobCache> blobs_;
};

}  // namespace orvixfs_core::prefetch
