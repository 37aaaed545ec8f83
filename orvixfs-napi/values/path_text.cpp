/*
 * Builds one path text from the two inputs and passes it through normalize_path and
 * join_components, handing on an error of the former unchanged.
 */
#include "orvixfs-napi/values/path_text.h"

#include "orvixfs-core/orvix_fs/path_syntax.h"

namespace orvixfs_napi {

std::expected<std::string, orvixfs_core::orvix_fs::FsError> resolve_path_text(std::string_view base, std::string_view path) {
  std::string joined;
  if (!path.empty() && path.front() == '/') {
    joined = path;
  } else {
    // Base "/a" with path "../b" gives "/a/../b" before normalising.
    joined = base;
    if (!base.empty() && base.back() != '/') joined += '/';
    joined += path;
  }
  auto components = orvixfs_core::orvix_fs::normalize_path(joined);
  if (!components) return std::unexpected(std::move(components.error()));
  return orvixfs_core::orvix_fs::join_components(*components);
}

}  // namespace orvixfs_napi
