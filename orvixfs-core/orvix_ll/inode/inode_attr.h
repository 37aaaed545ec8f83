#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "orvixfs-core/orvix_ll/inode/inode_kind.h"

namespace orvixfs_core::orvix_ll {

inline constexpr std::uint64_t ROOT_ADDR = 1;

inline constexpr std::uint16_t MODE_DIRECTORY = 0755;
inline constexpr std::uint16_t MODE_EXECUTABLE = 0755;
inline constexpr std::uint16_t MODE_REGULAR = 0644;
inline constexpr std::uint16_t MODE_SYMLINK = 0777;

// Seconds and nanoseconds since the Unix epoch.
struct Timestamp {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;

  // The current wall-clock time.
  static Timestamp now();
  auto operator<=>(const Timestamp&) const = default;
};

// The attributes reported for an inode.
struct InodeAttr {
  std::optional<std::uint64_t> parent;  // none for the root
  Timestamp created;
  Timestamp modified;  // the one namespace mutations stamp (InodeOps::touch_inode)
  std::uint64_t addr = 0;
  std::uint64_t size = 0;  // 0 for directories and synthetic inodes
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint16_t mode = 0;
  InodeKind kind = InodeKind::File;

  bool operator==(const InodeAttr&) const = default;
  [[nodiscard]] std::string debug_form() const;
};

}  // namespace orvixfs_core::orvix_ll
