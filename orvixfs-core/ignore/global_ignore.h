#pragma once
// The global ignore rules of a file system: the rules text of the runtime options (by default
// `default_ignore_text()`) compiled once into one matcher shared by every repository's tracker.

#include <memory>
#include <string_view>

#include "orvixfs-core/ignore/ignore_matcher.h"

namespace orvixfs_core::ignore {

// The compiled global rules; null when the options carry no rules text or compilation failed.
using GlobalIgnoreMatcher = std::shared_ptr<const IgnoreMatcher>;

// The line added after the rules text, under the source label "orvixignore-guard": no rule of
// the text can ignore an entry named .orvixignore.
inline constexpr std::string_view kGlobalIgnoreGuard = "!.orvixignore\n";

// Adds every line of `text` to `builder`. A rejected line is skipped with the WARN event
// "skipping malformed .orvixignore rule" (fields `source` = `source_label`, `line`, `err`).
void add_global_ignore_rule(IgnoreMatcherBuilder& builder, std::string_view text, std::string_view source_label);

// Compiles `rules_text` (label "orvixignore") and the guard under the root "/orvix/". On failure
// the WARN event "failed to compile global orvixignore; no rules active" (field `err`) and null.
[[nodiscard]] GlobalIgnoreMatcher compile_global_ignore_matcher(std::string_view rules_text);

}  // namespace orvixfs_core::ignore
