#pragma once
// IgnoreMatcher: an immutable, compiled set of gitignore-format rules under a root, shared by
// reference count and queried from any thread without locking.
//
// Rule lines follow the gitignore pattern format: "#" comments, trailing spaces dropped unless
// escaped, "!" re-includes, a trailing "/" restricts a rule to directories, a "/" at the start
// or in the middle anchors the pattern at the root (otherwise it matches a name at any depth),
// "*", "?", "[...]", "**" between separators, "\" escapes. Matching is case-sensitive and byte
// by byte; a "[" without a closing "]" is a literal "[".
//
// A query is not git's directory walk: the path itself is tested first, and only when no rule
// matches it are its parent directories tested, nearest first, each as a directory. Among the
// rules that match one tested path the last added decides. So "!keep.txt" decides for keep.txt
// before a rule that ignores its directory is looked at.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace orvixfs_core::ignore {

// The per-directory ignore files, in the order their lines enter the directory's matcher: a rule
// of ".orvixignore" overrides a contrary one of ".gitignore".
inline constexpr std::array<std::string_view, 2> IGNORE_FILE_NAMES = {".gitignore", ".orvixignore"};

enum class IgnoreMatch : std::uint8_t { Ignore, Reinclude, NoMatch };

// "Ignore", "Reinclude", "NoMatch".
[[nodiscard]] std::string_view ignore_match_name(IgnoreMatch match);

class IgnoreMatcher {
 public:
  struct Rule {
    std::string pattern;  // as written, without "!" and the trailing "/"
    bool negated = false;
    bool dir_only = false;
    std::shared_ptr<const re2::RE2> regex;  // over the root-relative path
    // The pattern followed by "/", longest match: its longest match at the start of a path
    // ends just after the nearest parent directory that the pattern matches.
    std::shared_ptr<const re2::RE2> parent_regex;
  };

  IgnoreMatcher(std::string root, std::vector<Rule> rules);
  ~IgnoreMatcher();
  IgnoreMatcher(const IgnoreMatcher&) = delete;
  IgnoreMatcher& operator=(const IgnoreMatcher&) = delete;

  // `path` starts with the matcher's root ("/orvix/" followed by a repository-relative path);
  // `is_dir` says whether the queried entry is a directory. A path outside the root, and the
  // root itself, match nothing.
  [[nodiscard]] IgnoreMatch match_path(std::string_view path, bool is_dir) const;

  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] const std::vector<Rule>& rules() const { return rules_; }
  [[nodiscard]] std::uint64_t num_ignores() const { return num_ignores_; }
  [[nodiscard]] std::uint64_t num_reincludes() const { return num_reincludes_; }

 private:
  struct RuleSet;

  // The decision of the last rule matching `relative`, or NoMatch.
  [[nodiscard]] IgnoreMatch decide(std::string_view relative, bool is_dir) const;
  // The decision for the nearest parent directory of `relative` that some rule matches (the
  // last such rule decides), or NoMatch.
  [[nodiscard]] IgnoreMatch decide_parents(std::string_view relative) const;
  // The same two decisions one rule at a time, when the rule set cannot decide.
  [[nodiscard]] IgnoreMatch decide_by_rule(std::string_view relative, bool is_dir) const;
  [[nodiscard]] IgnoreMatch decide_parents_by_rule(std::string_view relative) const;

  std::string root_;
  std::vector<Rule> rules_;
  // Every rule's regex in one RE2::Set, so a tested path takes one pass for all rules; null when
  // the set does not compile.
  std::unique_ptr<const RuleSet> set_;
  std::uint64_t num_ignores_ = 0;
  std::uint64_t num_reincludes_ = 0;
};

class IgnoreMatcherBuilder {
 public:
  // `root`: "/orvix/" for a repository's root, "/orvix/" + directory + "/" below it.
  explicit IgnoreMatcherBuilder(std::string root);

  // Adds one line. Blank and comment lines add no rule. Fails, adding nothing, with a message
  // for a malformed pattern (a reversed character range, a trailing lone "\").
  [[nodiscard]] std::expected<void, std::string> add_line(std::string_view line);

  // The matcher of every accepted line, in the order added. The builder is left empty.
  [[nodiscard]] std::expected<std::shared_ptr<const IgnoreMatcher>, std::string> build();

 private:
  std::string root_;
  std::vector<IgnoreMatcher::Rule> rules_;
};

// The lines of a rules text: a line feed ends a line and is not part of it, a carriage return
// just before it is dropped too, a last line without a line feed still counts. An empty text has
// no lines, and a text ending in a line feed has no empty line after it.
[[nodiscard]] std::vector<std::string_view> split_rule_lines(std::string_view text);

}  // namespace orvixfs_core::ignore
