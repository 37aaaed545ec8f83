#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vcs-proto/ids/repo_id.h"

namespace orvixfs_core::orvix_ll {

// The key of an inode's staged content: content staged for an earlier inode under the same
// number (another incarnation) never reaches a later one.
struct FileWalKey {
  std::uint64_t addr = 0;
  std::uint64_t incarnation = 0;
  vcs_proto::RepoId repo_id{};

  bool operator==(const FileWalKey&) const = default;
  // FileWalKey { addr: 5, incarnation: 9, repo_id: ... }
  [[nodiscard]] std::string debug_form() const;
};

struct FileWalKeyHash {
  std::size_t operator()(const FileWalKey& key) const noexcept;
};

}  // namespace orvixfs_core::orvix_ll

template <>
struct std::hash<orvixfs_core::orvix_ll::FileWalKey> : orvixfs_core::orvix_ll::FileWalKeyHash {};
