#pragma once
// The realtime watch's buffer of pending invalidations, the validation of invalidation paths that
// come from the service, and the watch events made from drained hints.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vcs-proto/ids/object_oid.h"
#include "vcs-proto/replies/repo_replies.h"

namespace orvixfs_core::orvix_ll {

// Drained hints: repository-relative path -> recursive, in byte order of the path.
using DrainedHints = std::map<std::string, bool>;

// An invalidation path from the service as a repository-relative path: leading, trailing and
// doubled "/" removed ("" for the repository root). None when the path cannot be trusted as a
// local path: a "." or ".." component, a NUL, or bytes outside UTF-8.
[[nodiscard]] std::optional<std::string> normalize_invalidation_path(std::string_view path);

// The invalidation as the buffer keeps it: its path normalised; an untrusted path becomes the
// repository root, recursively, so that everything it could name is invalidated.
[[nodiscard]] vcs_proto::FsInvalidation sanitize_invalidation(vcs_proto::FsInvalidation invalidation);

inline constexpr std::uint64_t INVALIDATION_BUFFER_LIMIT = 8192;

// Invalidated paths per operation of one watch registration, until a commit advance drains
// them. Not synchronised: its owner holds it under the registration's bucket lock.
//
// States: complete (lost_through_op_id == 0), or degraded after an overflow until a drain
// reaches lost_through_op_id; a degraded buffer drains nothing.
class PendingInvalidations {
 public:
  struct RecordOutcome {
    bool kept = false;        // false: a drain already covered the operation
    bool overflowed = false;  // everything held was dropped
  };

  // Appends the (sanitised) invalidations of `op_id`. Holding more than
  // INVALIDATION_BUFFER_LIMIT paths empties the buffer and marks it lost through the highest
  // operation seen.
  RecordOutcome record(std::uint64_t op_id, std::vector<vcs_proto::FsInvalidation> invalidations);

  // Takes out the operations up to `through_op_id` and returns their paths (a path marked
  // recursive by any of them stays recursive), or none when the buffer cannot vouch that it
  // saw every covered operation.
  [[nodiscard]] std::optional<DrainedHints> drain(std::uint64_t through_op_id);

  [[nodiscard]] std::uint64_t pending_paths() const { return pending_paths_; }
  [[nodiscard]] std::uint64_t drained_through_op_id() const { return drained_through_op_id_; }
  [[nodiscard]] std::uint64_t highest_op_id() const { return highest_op_id_; }
  [[nodiscard]] std::uint64_t lost_through_op_id() const { return lost_through_op_id_; }
  [[nodiscard]] std::size_t batch_count() const { return batches_.size(); }

 private:
  std::map<std::uint64_t, std::vector<vcs_proto::FsInvalidation>> batches_;
  std::uint64_t pending_paths_ = 0;
  std::uint64_t drained_through_op_id_ = 0;
  std::uint64_t highest_op_id_ = 0;
  std::uint64_t lost_through_op_id_ = 0;
};

// A watch event: an absolute path of the file system, and whether everything below it counts.
struct WatchEvent {
  std::string path;
  bool recursive = false;
  bool operator==(const WatchEvent&) const = default;
};

// A mount endpoint of the compiled layout as the watch events see it.
struct MountEndpointView {
  std::string absolute_path;
  std::vector<std::string> components;
  std::optional<std::string> repo_id;
  std::size_t index = 0;
};

// The index of the deepest mount endpoint whose path is a prefix of the components.
using LongestMountPrefix = std::function<std::optional<std::size_t>(std::span<const std::string>)>;

// The absolute paths of `relative_path` under every endpoint showing `repo_id`, in layout order;
// an endpoint is skipped where the path lies inside another mount nested in it.
[[nodiscard]] std::vector<std::string> mount_paths(std::span<const MountEndpointView> mounts,
                                                   const LongestMountPrefix& longest_mount_prefix, std::string_view repo_id,
                                                   std::string_view relative_path);

// The watch events of drained hints: one per drained path and mount; with nothing drained (or an
// empty result) the repository's mount roots, recursively.
[[nodiscard]] std::vector<WatchEvent> watch_paths(std::span<const MountEndpointView> mounts,
                                                  const LongestMountPrefix& longest_mount_prefix, std::string_view repo_id,
                                                  const std::optional<DrainedHints>& drained);

}  // namespace orvixfs_core::orvix_ll
