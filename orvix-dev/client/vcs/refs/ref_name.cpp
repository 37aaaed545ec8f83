/*
 * Checks ref names and puts the bookmark prefix before a name. The two functions are independent:
 * joining does no check, so an unchecked name has to pass check_ref_name first.
 */
#include "orvix-dev/client/vcs/refs/ref_name.h"

namespace orvix_dev::client::vcs {

std::expected<void, std::string_view> check_ref_name(std::string_view name) {
  // Must come first, because front() on an empty view is undefined.
  if (name.empty()) return std::unexpected(std::string_view("name is empty"));
  if (name.front() == '/') return std::unexpected(std::string_view("name starts with '/'"));
  if (name.front() == '-') return std::unexpected(std::string_view("name starts with '-'"));
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not compare as negative and count
  // as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      return std::unexpected(std::string_view("name contains a control character"));
    }
  }
  if (name.find("..") != std::string_view::npos) {
    return std::unexpected(std::string_view("name contains '..'"));
  }
  if (name.find("@{") != std::string_view::npos) {
    return std::unexpected(std::string_view("name contains '@{'"));
  }
  std::size_t start = 0;
  // For "a/b.lock" the components are "a" and "b.lock", and the second is refused. After a
  // trailing slash `start` equals the length, which gives an empty component.
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view component =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component.empty()) return std::unexpected(std::string_view("name has an empty component"));
    if (component.ends_with(".lock")) {
      return std::unexpected(std::string_view("name component ends with '.lock'"));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

std::string bookmark_ref_name(std::string_view bookmark) {
  std::string ref(kBookmarkRefPrefix);
  ref.append(bookmark);
  return ref;
}

}  // namespace orvix_dev::client::vcs
