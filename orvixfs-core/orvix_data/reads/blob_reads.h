#pragma once
// BlobReads: the data layer's blob reads, through the blobs cache (which checks a blob's hash):
// whole blobs, as copies or shared, ranges cut from them, parts fetched alone, and prefetches.
// Without caches (test doubles) whole blobs are fetched and checked here, and the shared and
// ranged reads take the whole blob through the data layer's own reads (`DataReads`).

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvixfs-core/orvix_data/cache/read_through.h"
#include "orvixfs-core/orvix_data/data_error.h"
#include "orvixfs-core/orvix_data/data_reads.h"
#include "orvixfs-core/orvix_data/registry/repo_registry.h"
#include "orvixfs-core/orvix_data/repo_state.h"
#include "vcs-proto/ids/object_oid.h"
#include "platform/sync/service_call_free.h"

namespace orvixfs_core::orvix_data {

// What a prefetch did: whether it fetched the blob, and the blob's size.
struct PrefetchedBlob {
  bool fetched = false;  // false when the blob was cached already
  std::uint64_t size = 0;
};

// One blob range for a detached file's loader; Sdk "get_blob" on the OID when the call fails.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DataError> fetch_detached_blob(const orvix_dev::client::VcsClient& client,
                                                                                      const vcs_proto::BlobOid& blob,
                                                                                      std::uint64_t offset, std::uint64_t length)
    ORVIX_EXCLUDES(orvix::platform::service_call_free);

class BlobReads {
 public:
  BlobReads(const RepoRegistry& registry, std::shared_ptr<cache::BlobCache> blobs, DataReads& layer);

  // The blob into the blobs cache unless it is there.
  [[nodiscard]] std::expected<PrefetchedBlob, DataError> prefetch_blob(std::string_view org, std::string_view repo,
                                                                       const vcs_proto::BlobOid& blob)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // The whole content of a blob of the repository, cached or fetched. `size_hint` (0: unknown)
  // is the size its tree entry gives: a download is received into a buffer of that size.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DataError> read_blob(const std::shared_ptr<RepoState>& state,
                                                                              const vcs_proto::BlobOid& blob,
                                                                              std::uint64_t size_hint)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // The whole blob as the cache holds it, or as its one download delivered it when the cache
  // could not keep it; nothing is copied. `size_hint` as for read_blob.
  [[nodiscard]] std::expected<cache::BlobValue, DataError> read_blob_shared(const std::shared_ptr<RepoState>& state,
                                                                            const vcs_proto::BlobOid& blob,
                                                                            std::uint64_t size_hint)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // The range rule of the blob cache (a length of 0 reads to the end), cut from the cached or
  // fetched blob: only the range is copied. With caches its span is read_blob's, with the range.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DataError> read_blob_range(const std::shared_ptr<RepoState>& state,
                                                                                    const vcs_proto::BlobOid& blob,
                                                                                    std::uint64_t offset, std::uint64_t length)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // One part of a blob, in its own span: cut from the cache when it holds the blob, else fetched
  // alone (a ranged GetBlob that caches nothing). The bytes are returned as they came.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DataError> read_blob_part(const std::shared_ptr<RepoState>& state,
                                                                                   const vcs_proto::BlobOid& blob,
                                                                                   std::uint64_t offset, std::uint64_t length)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // Whether the blob cache's memory tier can hold a blob of `size` bytes: no heavier than one
  // of its shards. A heavier blob is evicted as soon as it is inserted.
  [[nodiscard]] bool blob_cache_keeps(std::uint64_t size) const;

 private:
  // Through the blob cache; the caches must exist.
  [[nodiscard]] std::expected<cache::BlobValue, DataError> read_blob_cached(const std::shared_ptr<RepoState>& state,
                                                                            const vcs_proto::BlobOid& blob,
                                                                            std::uint64_t size_hint);
  [[nodiscard]] static std::expected<std::vector<std::uint8_t>, DataError> fetch_whole_blob(const RepoState& state,
                                                                                            const vcs_proto::BlobOid& blob,
                                                                                            bool check, std::uint64_t size_hint);

  const RepoRegistry& registry_;
  std::shared_ptr<cache::BlobReadThrough> blobs_;
  DataReads& layer_;
};

}  // namespace orvixfs_core::orvix_data
