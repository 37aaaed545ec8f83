#pragma once
// Small utilities shared by the inode core, its construction, listings and mutations.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vcs-proto/tree_item.h"
#include "orvixfs-core/errors/fault.h"
#include "orvixfs-core/orvix_ll/inode/inode_backing.h"
#include "orvixfs-core/orvix_ll/inode/inode_kind.h"
#include "orvixfs-core/orvix_ll/inode/layout_node.h"
#include "orvixfs-core/orvix_ll/inode/ll_error.h"

namespace orvixfs_core {
class EphemeralHeap;
class EphemeralNode;
}  // namespace orvixfs_core

namespace orvixfs_core::orvix_ll {

// A fresh scratch path under $TMPDIR ("/tmp" when unset or not absolute):
// "{prefix}-{pid}-{n}-{random}", n counting up from 0 per process. The random part makes the name
// unpredictable to other local users.
[[nodiscard]] std::filesystem::path unique_temp_path(std::string_view prefix);

// Creates `path` as a directory private to this user (mode 0700). Fails when anything exists
// there already, a symbolic link included: a pre-existing entry is never followed or reused.
[[nodiscard]] std::expected<void, Fault> create_private_dir(const std::filesystem::path& path);

// A new private scratch directory named by unique_temp_path.
[[nodiscard]] std::expected<std::filesystem::path, Fault> make_scratch_dir(std::string_view prefix);

// Splits at the last "/": (before, after); without one ("", path).
[[nodiscard]] std::pair<std::string_view, std::string_view> split_parent_name(std::string_view path);

// The rest of `path` below `base` (absent ones stand for "/"), without leading "/"; none when
// `base` is no prefix of `path` by whole components ("/x" is no prefix of "/xy").
[[nodiscard]] std::optional<std::string> strip_layout_prefix(const std::optional<std::string_view>& base,
                                                             const std::optional<std::string_view>& path);

// For every key of `entries` whose text before its last "/" ("" without one) equals `dir`: the
// text after that "/" and a copy of the entry.
template <class Entry, class Compare>
[[nodiscard]] std::vector<std::pair<std::string, Entry>> dir_entries_under(const std::map<std::string, Entry, Compare>& entries,
                                                                           std::string_view dir) {
  std::vector<std::pair<std::string, Entry>> out;
  for (const auto& [key, entry] : entries) {
    const auto slash = key.rfind('/');
    const std::string_view parent = slash == std::string::npos ? std::string_view() : std::string_view(key).substr(0, slash);
    if (parent == dir) {
      out.emplace_back(slash == std::string::npos ? key : key.substr(slash + 1), entry);
    }
  }
  return out;
}

// The Tracked blob backing of a locally created symlink: the Git blob ID of its target.
[[nodiscard]] InodeBacking symlink_backing(std::string_view target);

// True when a mount is given and its org and repo equal the given ones byte for byte.
[[nodiscard]] bool mount_matches(std::shared_ptr<const MountRecord> mount, std::string_view org, std::string_view repo);

// The node's children, or nothing without a node.
[[nodiscard]] std::vector<std::pair<std::string, std::shared_ptr<EphemeralNode>>> ephemeral_children_or_empty(
    std::shared_ptr<EphemeralNode> node);

// The directory `dir_path` of the repository's ephemeral tree, made as needed. Fails with
// NotDirectory(`addr`, the inode being placed there) when a component exists and is no directory
// (logged as "failed to add ephemeral parent dir").
[[nodiscard]] std::expected<std::shared_ptr<EphemeralNode>, LlError> ensure_ephemeral_dirs(
    EphemeralHeap& heap, std::uint64_t addr, std::string_view org, std::string_view repo, std::string_view dir_path);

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

}  // namespace orvixfs_core::orvix_ll
