#pragma once
// Path text of the inode core: splitting a repository path at its last "/", layout prefixes, the
// entries directly under a directory of a path-keyed map, and whether a mount is a repository's.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvixfs-core/orvix_ll/inode/layout_node.h"

namespace orvixfs_core::orvix_ll {

// `name` below directory `parent` of a repository path ("" is the root).
[[nodiscard]] std::string join_path(std::string_view parent, std::string_view name);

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

// True when a mount is given and its org and repo equal the given ones byte for byte.
[[nodiscard]] bool mount_matches(std::shared_ptr<const MountRecord> mount, std::string_view org, std::string_view repo);

}  // namespace orvixfs_core::orvix_ll
