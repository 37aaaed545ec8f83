/*
 * Turns an absolute path into its component names by one left-to-right pass, without looking at
 * any file system. Both public splitters share that pass and differ only in what ".." does at the
 * root. The names are views, so the caller's path must outlive them.
 */
#include "orvixfs-core/orvix_fs/path_syntax.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "orvixfs-core/orvix_fs/path_quote.h"
#include "vcs-proto/wire/wire_reader.h"

namespace orvixfs_core::orvix_fs {
namespace {

bool valid_utf8(std::string_view text) {
  return vcs_proto::is_valid_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<std::vector<std::string_view>, FsError> split(std::string_view path, bool clamp_at_root) {
  if (path.empty() || path.front() != '/') {
    // The path is escaped so that it cannot forge a line of a log or an error text.
    return std::unexpected(FsError::InvalidArgument{"path must be absolute, got " + quote_text(path, '\'')});
  }
  std::vector<std::string_view> names;
  names.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')));
  std::size_t pos = 0;
  // The bound includes path.size() because a trailing "/" leaves pos there; substr then gives an
  // empty piece, which is skipped.
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    auto piece = path.substr(pos, next - pos);
    pos = next + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!names.empty()) {
        names.pop_back();
      } else if (!clamp_at_root) {
        return std::unexpected(FsError::InvalidArgument{"cannot navigate above root directory"});
      }
      continue;
    }
    // Runs before a later ".." can drop the name, so a badly encoded component fails the whole
    // path even when the result would not contain it.
    if (!valid_utf8(piece)) return std::unexpected(FsError::InvalidArgument{"invalid UTF-8 in path component"});
    names.push_back(piece);
  }
  return names;
}

}  // namespace

std::expected<std::vector<std::string_view>, FsError> split_absolute_path(std::string_view path) { return split(path, false); }

std::expected<std::vector<std::string_view>, FsError> normalize_path(std::string_view path) { return split(path, true); }

std::string join_components(const std::vector<std::string_view>& components) {
  // The loop would give an empty string for the root, as it writes a slash only before a name.
  if (components.empty()) return "/";
  std::string out;
  for (auto name : components) {
    out += '/';
    out += name;
  }
  return out;
}

}  // namespace orvixfs_core::orvix_fs
