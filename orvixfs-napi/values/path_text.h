#pragma once
// Path text of resolvePath: joining a base path and a path, then the path layer's lexical
// normalisation.

#include <expected>
#include <string>
#include <string_view>

#include "orvixfs-core/orvix_fs/fs_error.h"

namespace orvixfs_napi {

// `path` alone when it begins with "/", else `base` + "/" + `path` (no "/" added when `base`
// is empty or ends with one); then normalised (".." stops at the root). A joined text that is
// not absolute is the path layer's InvalidArgument.
[[nodiscard]] std::expected<std::string, orvixfs_core::orvix_fs::FsError> resolve_path_text(std::string_view base,
                                                                                            std::string_view path);

}  // namespace orvixfs_napi
