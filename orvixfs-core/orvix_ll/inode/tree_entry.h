#pragma once
// Tree entries as inodes: the entry kind of a stored mode, the permission bits and inode kind of
// an entry, the service object behind it, and the backing of a locally created symlink.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "orvixfs-core/orvix_ll/inode/inode_backing.h"
#include "orvixfs-core/orvix_ll/inode/inode_kind.h"
#include "vcs-proto/replies/tree_item.h"

namespace orvixfs_core::orvix_ll {

// "unsupported Git mode value {value}".
struct UnsupportedGitMode {
  std::uint32_t value = 0;
  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug_form() const;
};

// The entry kind of a stored tree entry read back by its mode: the Git mode value (0o100644) or
// the same digits written in decimal (100644).
[[nodiscard]] std::expected<vcs_proto::EntryKind, UnsupportedGitMode> stored_entry_kind(std::uint32_t mode);

// The permission bits reported for an entry kind.
[[nodiscard]] std::uint16_t permission_bits(const vcs_proto::EntryKind& kind);
// The inode kind of a tree entry: a directory, a symbolic link, or a file (submodules too).
[[nodiscard]] InodeKind inode_kind_of(const vcs_proto::TreeItem& item);
// The service object behind a tree entry; a submodule has no content here and counts as a blob.
[[nodiscard]] RepoObject repo_object_of(const vcs_proto::TreeItem& item);

// The Tracked blob backing of a locally created symlink: the Git blob ID of its target.
[[nodiscard]] InodeBacking symlink_backing(std::string_view target);

}  // namespace orvixfs_core::orvix_ll
