#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace orvix_dev::client::vcs {

// Prefix of the refs that hold bookmarks.
inline constexpr std::string_view kBookmarkRefPrefix = "refs/heads/";

// Checks a bookmark name or a full ref name that came from a caller before it is sent or put
// under kBookmarkRefPrefix. Refused: the empty name, a leading "/" or "-", an empty component
// ("a//b", trailing "/"), "..", "@{", control characters, a component ending in ".lock".
// The error is the reason as a fixed text.
[[nodiscard]] std::expected<void, std::string_view> check_ref_name(std::string_view name);

// "refs/heads/" followed by the bookmark name, unchanged.
[[nodiscard]] std::string bookmark_ref_name(std::string_view bookmark);

}  // namespace orvix_dev::client::vcs
