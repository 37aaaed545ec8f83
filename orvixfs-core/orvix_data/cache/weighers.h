#pragma once
// Weights of cache values against a memory tier's capacity.

#include <cstdint>
#include <span>
#include <vector>

#include "vcs-proto/replies/tree_item.h"

namespace orvixfs_core::orvix_data::cache {

inline constexpr std::uint64_t kTreeEntryFixedWeight = 128;
inline constexpr std::uint64_t kOidWeight = 20;

// Sum over the entries of 128 + name length + 20 per object ID the entry holds.
[[nodiscard]] std::uint64_t tree_weight(std::span<const vcs_proto::TreeItem> entries);
// A conflicted entry: its name and the object IDs of its sides.
[[nodiscard]] std::uint64_t conflicted_entry_weight(std::size_t name_len, std::size_t adds, std::size_t removes);
// The byte length.
[[nodiscard]] inline std::uint64_t bytes_weight(std::span<const std::uint8_t> bytes) { return bytes.size(); }

}  // namespace orvixfs_core::orvix_data::cache
