#pragma once
// Lexical normalisation of absolute paths into their components.

#include <expected>
#include <string_view>
#include <vector>

#include "orvixfs-core/orvix_fs/fs_error.h"

namespace orvixfs_core::orvix_fs {

// The names of a normalised absolute path, as views into the given path; the root is empty.
// Empty pieces and "." are dropped, ".." removes the name before it.
// Errors (InvalidArgument): "path must be absolute, got '...'" (the path escaped as quote_text
// does), "invalid UTF-8 in path component", "cannot navigate above root directory".
[[nodiscard]] std::expected<std::vector<std::string_view>, FsError> split_absolute_path(std::string_view path);

// As split_absolute_path, except that ".." at the root stays at the root.
[[nodiscard]] std::expected<std::vector<std::string_view>, FsError> normalize_path(std::string_view path);

// "/" followed by the names joined with "/"; "/" for the root.
[[nodiscard]] std::string join_components(const std::vector<std::string_view>& components);

}  // namespace orvixfs_core::orvix_fs
