// The ignore matcher: a rules text (before the first NUL byte) compiled as a directory's rules
// and as the global rules, then every following NUL-separated path queried as a file and as a
// directory. A query is deterministic, agrees with testing the path and then each parent
// directory, nearest first, against every rule, and the guard keeps ".orvixignore" from being
// ignored by any global rule.

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvixfs-core/ignore/global_ignore.h"
#include "orvixfs-core/ignore/ignore_matcher.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using orvixfs_core::ignore::IgnoreMatch;
using orvixfs_core::ignore::IgnoreMatcher;

// The last rule matching `relative` itself, or NoMatch.
IgnoreMatch decide(const IgnoreMatcher& matcher, std::string_view relative, bool is_dir) {
  const auto& rules = matcher.rules();
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (RE2::FullMatch(relative, *it->regex)) return it->negated ? IgnoreMatch::Reinclude : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::NoMatch;
}

// The query done the plain way: the path, then each parent as a directory, nearest first.
IgnoreMatch reference_match(const IgnoreMatcher& matcher, std::string_view path, bool is_dir) {
  if (matcher.rules().empty() || !path.starts_with(matcher.root())) return IgnoreMatch::NoMatch;
  std::string_view relative = path.substr(matcher.root().size());
  if (relative.starts_with('/')) relative.remove_prefix(1);
  if (relative.empty()) return IgnoreMatch::NoMatch;
  if (auto own = decide(matcher, relative, is_dir); own != IgnoreMatch::NoMatch) return own;
  for (size_t slash = relative.rfind('/'); slash != std::string_view::npos && slash > 0; slash = relative.rfind('/', slash - 1)) {
    if (auto parent = decide(matcher, relative.substr(0, slash), true); parent != IgnoreMatch::NoMatch) return parent;
  }
  return IgnoreMatch::NoMatch;
}

// The plain way costs depth x length per rule; it is checked on paths up to this length.
constexpr std::size_t kReferenceMaxPath = 512;

void check_query(const IgnoreMatcher& matcher, const std::string& path, bool is_dir) {
  auto a = matcher.match_path(path, is_dir);
  FUZZ_CHECK(a == matcher.match_path(path, is_dir));
  if (path.size() <= kReferenceMaxPath) FUZZ_CHECK(a == reference_match(matcher, path, is_dir));
}

}  // namespace

// The regular-expression library makes many small allocations per rule, and recording the stack
// of each took most of the run's time and memory. Reports still show where a fault happens; run
// with ASAN_OPTIONS=malloc_context_size=30 to see where the memory involved was allocated.
extern "C" const char* __asan_default_options() { return "malloc_context_size=0"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvixfs_core::ignore;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto cut = input.find('\0');
  std::string_view rules = input.substr(0, cut);
  std::string_view rest = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);

  // Bounded work per input: each rule compiles to regular expressions, twice (as a directory's
  // and as the global rules); more rules add time, not paths through the translator.
  auto lines = split_rule_lines(rules);
  if (lines.size() > 32) return 0;
  IgnoreMatcherBuilder builder("/orvix/d/");
  for (auto line : lines) {
    auto added = builder.add_line(line);
    if (!added) FUZZ_CHECK(!added.error().empty());
  }
  auto matcher = builder.build();
  auto global = compile_global_ignore_matcher(rules);

  std::size_t pos = 0;
  for (int queries = 0; pos <= rest.size() && queries < 32; ++queries) {
    auto next = rest.find('\0', pos);
    if (next == std::string_view::npos) next = rest.size();
    std::string path(rest.substr(pos, next - pos));
    pos = next + 1;
    for (bool is_dir : {false, true}) {
      if (matcher) check_query(**matcher, "/orvix/d/" + path, is_dir);
      if (global) {
        check_query(*global, "/orvix/" + path, is_dir);
        FUZZ_CHECK(global->match_path("/orvix/.orvixignore", is_dir) != IgnoreMatch::Ignore);
      }
    }
  }
  return 0;
}
