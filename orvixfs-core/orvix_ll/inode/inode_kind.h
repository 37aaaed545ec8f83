#pragma once

#include <cstdint>
#include <string_view>

namespace orvixfs_core::orvix_ll {

enum class InodeKind : std::uint8_t { File = 0, Directory = 1, Symlink = 2 };

// "File", "Directory" or "Symlink".
[[nodiscard]] std::string_view inode_kind_name(InodeKind kind);

}  // namespace orvixfs_core::orvix_ll
