#pragma once
// The paths that one batch stat lists before a write: a path's ancestors and the ignore files of
// the root and of every ancestor.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvixfs_core::ignore {

// The largest summed byte length of AncestorStatPlan::paths.
inline constexpr std::uint64_t MAX_ANCESTOR_STAT_BYTES = 65'536;

struct AncestorStatPlan {
  // c1, c1/c2, ..., c1/.../cn.
  std::vector<std::string> prefixes;
  // The root (empty path), then the prefixes.
  std::vector<std::string> dirs;
  // The prefixes, then ".gitignore" and ".orvixignore" inside every entry of `dirs`, in order.
  std::vector<std::string> paths;
};

// The plan for the components c1..cn (none is fine); none when its paths would sum to more than
// MAX_ANCESTOR_STAT_BYTES.
[[nodiscard]] std::optional<AncestorStatPlan> plan_ancestor_stats(std::span<const std::string_view> components);

}  // namespace orvixfs_core::ignore
