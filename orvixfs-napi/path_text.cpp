/*
 * Works out an absolute path by text alone, never asking a file system, so ".." after a link's
 * name just drops that name. The joined text is split into components and rebuilt from them.
 */
#include "orvixfs-napi/path_text.h"

namespace orvixfs_napi {

std::expected<std::vector<std::string>, std::string> normalize_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::unexpected("path must be absolute, got '" + std::string(path) + "'");
  std::vector<std::string> components;
  size_t pos = 0;
  while (pos <= path.size()) {
    // The `min` turns "not found" into the text's end, so `pos` then becomes size + 1 and ends the
    // loop. "/a/../b" yields "", "a", "..", "b" and leaves only "b".
    const size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, end - pos);
    if (part == "..") {
      if (!components.empty()) components.pop_back();
    } else if (!part.empty() && part != ".") {
      components.emplace_back(part);
    }
    pos = end + 1;
  }
  return components;
}

std::string join_components(const std::vector<std::string>& components) {
  if (components.empty()) return "/";
  std::string out;
  for (const auto& c : components) {
    out += '/';
    out += c;
  }
  return out;
}

std::expected<std::string, std::string> resolve_path_text(std::string_view base, std::string_view path) {
  std::string joined;
  if (!path.empty() && path.front() == '/') {
    joined = path;
  } else {
    joined = base;
    // An empty base leaves a relative path without a leading "/", which normalize_path refuses.
    if (!base.empty() && base.back() != '/') joined += '/';
    joined += path;
  }
  auto components = normalize_path(joined);
  if (!components) return std::unexpected(std::move(components.error()));
  return join_components(*components);
}

}  // namespace orvixfs_napi
