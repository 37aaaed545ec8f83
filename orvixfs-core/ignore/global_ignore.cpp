/*
 * Compiles the rules text and a closing guard line into one shared matcher. A malformed line costs
 * only itself, while a failed build yields null and so no global rules at all.
 */
#include "orvixfs-core/ignore/global_ignore.h"

#include "platform/tracing.h"

namespace orvixfs_core::ignore {

namespace {
constexpr std::string_view kTarget = "orvixfs_core::orvix_data";
}  // namespace

void add_global_ignore_rule(IgnoreMatcherBuilder& builder, std::string_view text, std::string_view source_label) {
  for (const std::string_view line : split_rule_lines(text)) {
    if (auto added = builder.add_line(line); !added) {
      ORVIX_WARN(kTarget, "skipping malformed .orvixignore rule", {"source", std::string(source_label)},
                 {"line", std::string(line)}, {"err", added.error()});
    }
  }
}

GlobalIgnoreMatcher compile_global_ignore_matcher(std::string_view rules_text) {
  IgnoreMatcherBuilder builder("/orvix/");
  add_global_ignore_rule(builder, rules_text, "orvixignore");
  // Must stay after the rules text because the last matching rule wins: with the text "*",
  // .orvixignore matches both rules and the guard re-includes it.
  add_global_ignore_rule(builder, kGlobalIgnoreGuard, "orvixignore-guard");
  auto built = builder.build();
  if (!built) {
    ORVIX_WARN(kTarget, "failed to compile global orvixignore; no rules active", {"err", built.error()});
    return nullptr;
  }
  return std::move(*built);
}

}  // namespace orvixfs_core::ignore
