#pragma once

#include <cstdint>
#include <string>

namespace orvixfs_core::orvix_ll {

// The number of levels the parent walk may climb: a path has at most 4095 components.
inline constexpr std::uint32_t MAX_PARENT_WALK_DEPTH = 4096;

// Where an inode lies in the service's terms.
struct RepoLocation {
  std::string org;
  std::string repo;
  std::string path;  // names below the mount root joined by "/"; empty for the mount root

  bool operator==(const RepoLocation&) const = default;
};

}  // namespace orvixfs_core::orvix_ll
