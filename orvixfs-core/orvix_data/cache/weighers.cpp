#include "orvixfs-core/orvix_data/cache/weighers.h"

namespace orvixfs_core::orvix_data::cache {

std::uint64_t tree_weight(std::span<const vcs_proto::TreeItem> entries) {
  std::uint64_t total = 0;
  // Every item of a listing holds exactly one object ID.
  for (const auto& entry : entries) total += kTreeEntryFixedWeight + entry.name.size() + kOidWeight;
  return total;
}

std::uint64_t conflicted_entry_weight(std::size_t name_len, std::size_t adds, std::size_t removes) {
  return kTreeEntryFixedWeight + name_len + kOidWeight * (adds + removes);
}

}  // namespace orvixfs_core::orvix_data::cache
