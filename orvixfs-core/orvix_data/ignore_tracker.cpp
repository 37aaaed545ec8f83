/*
 * Decides whether a path is ignored by asking the matchers of its parent directories and then the
 * global one, and builds those matchers from the bytes of ignore files. Rules and probe marks sit
 * in two separate maps, because a probed directory may have no rules at all. Probing fills both,
 * forgetting a subtree empties both, and decisions read just the rules. Matchers and queries share
 * one made-up absolute root, so a repository-relative path lines up with the directory a matcher
 * was built for.
 */
#include "orvixfs-core/orvix_data/ignore_tracker.h"

#include <utility>

#include "platform/tracing.h"

namespace orvixfs_core::orvix_data {

using ignore::GlobalIgnoreMatcher;
using ignore::IGNORE_FILE_NAMES;
using ignore::IgnoreMatch;
using ignore::IgnoreMatcher;
using ignore::IgnoreMatcherBuilder;
using ignore::split_rule_lines;

namespace {

constexpr std::string_view kTarget = "orvixfs_core::orvix_data";

// "src/a.txt" becomes "/orvix/src/a.txt". The prefix must stay the same as in matcher_root, or
// queries would fall outside the matchers' roots.
std::string query_path(std::string_view path) {
  std::string out = "/orvix/";
  out.append(path);
  return out;
}

// "src" gives "/orvix/src/" and the repository root "" gives "/orvix/", without a doubled slash.
std::string matcher_root(std::string_view dir_path) {
  std::string root = "/orvix/";
  if (!dir_path.empty()) {
    root.append(dir_path);
    root.push_back('/');
  }
  return root;
}

// The index of the first byte that does not begin a valid UTF-8 sequence, or none.
std::optional<size_t> invalid_utf8_at(std::span<const std::uint8_t> b) {
  // `i` stands at the start of a sequence on each pass, and that start is what is reported, not
  // the byte that broke it: 61 C3 28 gives 1.
  size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    size_t len = 0;
    // Bounds for the second byte, narrowed below for some lead bytes; later bytes may take the
    // full 80 to BF.
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xbf;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F
      // would encode a surrogate.
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      // F0 followed by less than 90 is overlong, and F4 followed by more than 8F lies beyond
      // U+10FFFF.
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return i;
    }
    // Catches a sequence cut off by the end of the input, and must run before the following bytes
    // are read.
    if (i + len > b.size()) return i;
    if (b[i + 1] < lo || b[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k) {
      if (b[i + k] < 0x80 || b[i + k] > 0xbf) return i;
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace

IgnoreFileBlobs find_ignore_files(std::span<const vcs_proto::TreeItem> entries) {
  return find_ignore_files(
      entries, [](const vcs_proto::TreeItem& item) -> const std::string& { return item.name; },
      [](const vcs_proto::TreeItem& item) -> std::optional<vcs_proto::BlobOid> {
        if (const auto* blob = std::get_if<vcs_proto::BlobOid>(&item.oid)) return *blob;
        return std::nullopt;
      });
}

IgnoreTracker::IgnoreTracker(GlobalIgnoreMatcher global) : global_(std::move(global)) {}

bool globally_ignored(const GlobalIgnoreMatcher& global, std::string_view path, bool is_dir) {
  return global != nullptr && global->match_path(query_path(path), is_dir) == IgnoreMatch::Ignore;
}

bool IgnoreTracker::is_ignored_path(std::string_view path, bool is_dir) const {
  const std::string query = query_path(path);
  // Directories that can hold rules for `path`, nearest first, ending with the root.
  size_t end = path.size();
  while (true) {
    // Each pass finds the slash before the last one used: in "a/b/c.txt" first 3, then 1, then
    // none, which stands for the root. With `end` at 0, `end - 1` would wrap around and search the
    // whole path again.
    const size_t slash = end == 0 ? std::string_view::npos : path.rfind('/', end - 1);
    const std::string dir(slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash));
    const IgnoreMatch decided = dir_rules_.with(dir, [&](const std::shared_ptr<const IgnoreMatcher>* matcher) {
      return matcher == nullptr ? IgnoreMatch::NoMatch : (*matcher)->match_path(query, is_dir);
    });
    if (decided == IgnoreMatch::Ignore) return true;
    // A re-include ends the walk, so neither a parent directory's rule nor a global one can ignore
    // the path after all.
    if (decided == IgnoreMatch::Reinclude) return false;
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  return globally_ignored(global_, path, is_dir);
}

bool IgnoreTracker::is_probed(std::string_view dir_path) const { return probed_dirs_.contains(std::string(dir_path)); }

void IgnoreTracker::mark_probed(std::string_view dir_path) {
  (void)probed_dirs_.insert_if_absent(std::string(dir_path), std::monostate{});
}

void IgnoreTracker::load_dir_rules(std::string_view dir_path, std::shared_ptr<const IgnoreMatcher> matcher) {
  (void)dir_rules_.insert_if_absent(std::string(dir_path), std::move(matcher));
}

std::shared_ptr<const IgnoreMatcher> IgnoreTracker::dir_rules(std::string_view dir_path) const {
  return dir_rules_.get(std::string(dir_path)).value_or(nullptr);
}

void IgnoreTracker::forget_subtree(std::string_view dir_path) {
  // The byte after the prefix must be a slash: "src" covers "src" and "src/lib" but not "src2".
  const auto within = [&](const std::string& path) {
    return dir_path.empty() || path == dir_path ||
           (path.size() > dir_path.size() && path.starts_with(dir_path) && path[dir_path.size()] == '/');
  };
  // Both maps have to be emptied. A mark left behind would make the next probe return early
  // without rules, and a matcher left behind would win over the newly read one, since
  // load_dir_rules keeps what it finds.
  dir_rules_.retain([&](const std::string& path, const auto&) { return !within(path); });
  probed_dirs_.retain([&](const std::string& path, const auto&) { return !within(path); });
}

std::expected<void, orvix_data::DataError> IgnoreTracker::probe_dir(std::string_view dir_path, const IgnoreFileBlobs& files,
                                                                    const IgnoreBlobReader& read) {
  if (is_probed(dir_path)) return {};

  std::string text;
  for (size_t i = 0; i < IGNORE_FILE_NAMES.size(); ++i) {
    if (!files[i]) continue;
    const std::string_view name = IGNORE_FILE_NAMES[i];
    auto bytes = read(*files[i]);
    if (!bytes) {
      // Transient as far as the directory is concerned: it stays unprobed and is read again.
      ORVIX_WARN(kTarget, "failed to read ignore blob", {"err", bytes.error().display()}, {"name", std::string(name)},
                 {"dir_path", std::string(dir_path)});
      return std::unexpected(std::move(bytes.error()));
    }
    if (const auto bad = invalid_utf8_at(*bytes)) {
      ORVIX_WARN(kTarget, "non-utf8 ignore blob, skipping", {"err", "invalid utf-8 sequence from index " + std::to_string(*bad)},
                 {"name", std::string(name)}, {"dir_path", std::string(dir_path)});
      continue;
    }
    // Without the line feed, a first file ending in "*.o" and a second one starting with "build"
    // would merge into the single rule "*.obuild".
    if (!text.empty()) text.push_back('\n');
    text.append(bytes->begin(), bytes->end());
  }

  if (!text.empty()) {
    ORVIX_DEBUG(kTarget, "loaded per-dir ignore rules", {"dir_path", std::string(dir_path)},
                {"bytes", static_cast<std::uint64_t>(text.size())});
    IgnoreMatcherBuilder builder(matcher_root(dir_path));
    for (const std::string_view line : split_rule_lines(text)) {
      (void)builder.add_line(line);  // a malformed line is dropped; the others count
    }
    if (auto built = builder.build()) {
      load_dir_rules(dir_path, std::move(*built));
    }
  }
  // Marked last, so whoever sees the directory as probed finds its rules already stored.
  // Directories without ignore files are marked too, which spares later probes the work.
  mark_probed(dir_path);
  return {};
}

}  // namespace orvixfs_core::orvix_data
