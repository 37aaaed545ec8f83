#pragma once
// DataReads: the reads of the data layer that a subclass of it may replace (test doubles do).
// A family that reads through the data layer rather than on its own, the blob reads without
// caches and the ignore files' probe, takes them from here, so that a replacement answers those
// reads too. `OrvixData` implements it by handing over to its families.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "orvixfs-core/orvix_data/cache/read_through.h"
#include "orvixfs-core/orvix_data/data_error.h"
#include "orvixfs-core/orvix_data/repo_state.h"
#include "vcs-proto/ids/object_oid.h"
#include "platform/sync/service_call_free.h"

namespace orvixfs_core::orvix_data {

class DataReads {
 public:
  virtual ~DataReads() = default;

  // The state of an opened repository; "repo state not initialized" when it has none.
  [[nodiscard]] virtual std::expected<std::shared_ptr<RepoState>, DataError> repo_state(std::string_view org,
                                                                                        std::string_view repo) = 0;
  // The whole content of a blob; `size_hint` (0: unknown) as its tree entry gives it.
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, DataError> read_blob(const std::shared_ptr<RepoState>& state,
                                                                                      const vcs_proto::BlobOid& blob,
                                                                                      std::uint64_t size_hint)
      ORVIX_EXCLUDES(orvix::platform::service_call_free) = 0;
  // The whole blob as one shared value.
  [[nodiscard]] virtual std::expected<cache::BlobValue, DataError> read_blob_shared(const std::shared_ptr<RepoState>& state,
                                                                                    const vcs_proto::BlobOid& blob,
                                                                                    std::uint64_t size_hint)
      ORVIX_EXCLUDES(orvix::platform::service_call_free) = 0;
};

}  // namespace orvixfs_core::orvix_data
