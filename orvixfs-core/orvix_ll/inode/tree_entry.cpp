/*
 * Turns tree entries as the service lists them into what an inode record holds: mode bits, inode
 * kind and backing object. Lookup and open backing call these conversions on a listed entry to
 * fill a record. They keep no state, so they run with or without the gate's lock.
 */
#include "orvixfs-core/orvix_ll/inode/tree_entry.h"

#include <fmt/format.h>

#include <span>

#include "orvixfs-core/orvix_ll/inode/inode_attr.h"
#include "vcs-proto/ids/object_oid.h"

namespace orvixfs_core::orvix_ll {

std::string UnsupportedGitMode::display() const { return fmt::format("unsupported Git mode value {}", value); }

std::string UnsupportedGitMode::debug_form() const { return fmt::format("UnsupportedGitMode({})", value); }

// A rejected mode travels unchanged in the error and prints in decimal, so 0o170000 shows as
// 61440.
std::expected<vcs_proto::EntryKind, UnsupportedGitMode> stored_entry_kind(std::uint32_t mode) {
  if (auto kind = vcs_proto::entry_kind_from_git_mode(mode)) {
    return *kind;
  }
  return std::unexpected(UnsupportedGitMode{mode});
}

std::uint16_t permission_bits(const vcs_proto::EntryKind& kind) {
  using Variant = vcs_proto::EntryKind::Variant;
  switch (kind.variant()) {
    case Variant::Tree:
    case Variant::GitSubmodule: return MODE_DIRECTORY;
    case Variant::Symlink: return MODE_SYMLINK;
    case Variant::File: break;
  }
  // Only a File entry gets here; its file mode decides the executable bit.
  return kind.file_mode() == vcs_proto::FileMode::Executable ? MODE_EXECUTABLE : MODE_REGULAR;
}

InodeKind inode_kind_of(const vcs_proto::TreeItem& item) {
  switch (item.item_class) {
    case vcs_proto::TreeItemClass::Tree: return InodeKind::Directory;
    case vcs_proto::TreeItemClass::Symlink: return InodeKind::Symlink;
    case vcs_proto::TreeItemClass::File:
    case vcs_proto::TreeItemClass::GitSubmodule:
    case vcs_proto::TreeItemClass::Unsupported: break;
  }
  return InodeKind::File;
}

RepoObject repo_object_of(const vcs_proto::TreeItem& item) {
  if (const auto* tree = std::get_if<vcs_proto::TreeOid>(&item.oid)) return TreeObject{*tree};
  if (const auto* blob = std::get_if<vcs_proto::BlobOid>(&item.oid)) return BlobObject{*blob};
  // The last alternative is a submodule's commit; its ID value is rewrapped as a blob ID, with no
  // lookup of the commit.
  return BlobObject{vcs_proto::BlobOid(std::get<vcs_proto::CommitOid>(item.oid).value())};
}

InodeBacking symlink_backing(std::string_view target) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(target.data());
  // Hashes exactly target.size() bytes, with no terminator, since the ID depends on each byte.
  return backing::Tracked{BlobObject{vcs_proto::git_blob_oid(std::span(data, target.size()))}};
}

}  // namespace orvixfs_core::orvix_ll
