#pragma once
// Path text of resolvePath: joining a base path and a path, and lexical normalisation.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvixfs_napi {

// The components of an absolute path: empty ones and "." dropped, ".." removing the last one
// kept (nothing at the root). Fails with "path must be absolute, got '{path}'" when the text is
// empty or does not begin with "/".
[[nodiscard]] std::expected<std::vector<std::string>, std::string> normalize_path(std::string_view path);

// "/" + components joined by "/"; "/" for none.
[[nodiscard]] std::string join_components(const std::vector<std::string>& components);

// `path` alone when it begins with "/", else `base` + "/" + `path` (no "/" added when `base`
// is empty or ends with one); then normalised.
[[nodiscard]] std::expected<std::string, std::string> resolve_path_text(std::string_view base, std::string_view path);

}  // namespace orvixfs_napi
