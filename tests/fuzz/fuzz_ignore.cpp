// The ignore matcher: a rules text (before the first NUL byte) compiled as a directory's rules
// and as the global rules, then every following NUL-separated path queried as a file and as a
// directory. A query is deterministic, and the guard keeps ".orvixignore" from being ignored by
// any global rule.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvixfs-core/ignore/global_ignore.h"
#include "orvixfs-core/ignore/ignore_matcher.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvixfs_core::ignore;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto cut = input.find('\0');
  std::string_view rules = input.substr(0, cut);
  std::string_view rest = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);

  // Bounded work per input: each rule compiles to a regular expression.
  auto lines = split_rule_lines(rules);
  if (lines.size() > 64) return 0;
  IgnoreMatcherBuilder builder("/orvix/d/");
  for (auto line : lines) {
    auto added = builder.add_line(line);
    if (!added) FUZZ_CHECK(!added.error().empty());
  }
  auto matcher = builder.build();
  auto global = compile_global_ignore_matcher(rules);

  std::size_t pos = 0;
  for (int queries = 0; pos <= rest.size() && queries < 64; ++queries) {
    auto next = rest.find('\0', pos);
    if (next == std::string_view::npos) next = rest.size();
    std::string path(rest.substr(pos, next - pos));
    pos = next + 1;
    for (bool is_dir : {false, true}) {
      if (matcher) {
        auto a = (*matcher)->match_path("/orvix/d/" + path, is_dir);
        auto b = (*matcher)->match_path("/orvix/d/" + path, is_dir);
        FUZZ_CHECK(a == b);
      }
      if (global) {
        (void)global->match_path("/orvix/" + path, is_dir);
        FUZZ_CHECK(global->match_path("/orvix/.orvixignore", is_dir) != IgnoreMatch::Ignore);
      }
    }
  }
  return 0;
}
