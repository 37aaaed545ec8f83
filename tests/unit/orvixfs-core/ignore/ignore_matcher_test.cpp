/*
 * Compiles ignore rules and checks the verdict for single paths: ignored, re-included or not
 * matched. The first tests feed an IgnoreMatcherBuilder line by line through the compile helper
 * and cover pattern syntax, precedence, rejected lines and roots other than the default. The later
 * ones use compile_global_ignore_matcher, which skips malformed lines with a warning and adds a
 * last rule that keeps .orvixignore visible.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvixfs-core/ignore/default_ignore.h"
#include "orvixfs-core/ignore/global_ignore.h"
#include "orvixfs-core/ignore/ignore_matcher.h"
#include "tests/unit/platform/recording_subscriber.h"

namespace orvixfs_core::ignore {
namespace {

// Patterns are anchored at `root`, and queries pass full paths that start with it. A rejected line
// fails the test but the remaining lines are still added; a failed build yields a null pointer,
// which the table test checks before use.
std::shared_ptr<const IgnoreMatcher> compile(std::string_view text, std::string root = "/orvix/") {
  IgnoreMatcherBuilder builder(std::move(root));
  for (auto line : split_rule_lines(text)) {
    auto added = builder.add_line(line);
    EXPECT_TRUE(added.has_value()) << "line '" << line << "': " << (added ? "" : added.error());
  }
  auto built = builder.build();
  EXPECT_TRUE(built.has_value());
  return built.value_or(nullptr);
}

struct Query {
  const char* what;
  const char* rules;
  const char* path;  // repository-relative
  // Describes the last component only. The components before it count as directories in any case,
  // so "build/" ignores "build/out.o" although this is false.
  bool is_dir;
  IgnoreMatch expected;
};

constexpr auto I = IgnoreMatch::Ignore;
constexpr auto R = IgnoreMatch::Reinclude;
constexpr auto N = IgnoreMatch::NoMatch;

TEST(IgnoreMatcher, RuleSemantics) {
  // Two orders decide a row. The path is tried first, then its parents from the nearest up, and
  // the first of them that any rule matches settles the result; among the rules matching that one,
  // the last wins. With "!a/b/" then "a/" and the path a/b/c.txt, the file matches nothing and a/b
  // is re-included, so the later rule for a is never reached.
  const Query cases[] = {
      // Anchoring: a "/" at the start or in the middle pins the pattern to the root.
      {"name matches at any depth", "foo", "a/b/foo", false, I},
      {"leading slash anchors", "/foo", "foo", false, I},
      {"leading slash anchors (deeper)", "/foo", "a/foo", false, N},
      {"middle slash anchors", "a/b", "a/b", false, I},
      {"middle slash anchors (deeper)", "a/b", "x/a/b", false, N},
      {"star stops at separators", "a/*.c", "a/b/c.c", false, N},
      {"star within a name", "a/*.c", "a/x.c", false, I},
      {"question mark is one byte", "?.c", "ab.c", false, N},
      {"class", "f[a-c]o", "fbo", false, I},
      {"negated class", "f[!a-c]o", "fbo", false, N},
      {"class never matches the separator", "a[/]b", "a/b", false, N},
      // "**".
      {"leading **/", "**/foo", "x/y/foo", false, I},
      {"leading **/ matches at the root", "**/foo", "foo", false, I},
      {"middle /**/ spans directories", "a/**/b", "a/x/y/b", false, I},
      {"middle /**/ spans none", "a/**/b", "a/b", false, I},
      {"trailing /** matches inside", "a/**", "a/x/y", false, I},
      {"trailing /** not the directory itself", "a/**", "a", true, N},
      {"** inside a name is a star", "a**b", "a/b", false, N},
      // Trailing "/": directories only, also as a parent.
      {"dir-only rule, directory", "build/", "build", true, I},
      {"dir-only rule, file", "build/", "build", false, N},
      {"dir-only rule through a parent", "build/", "build/out.o", false, I},
      {"a later dir-only rule leaves a file to an earlier rule", "*.o\n!keep.o/", "keep.o", false, I},
      // Negation: the last matching rule decides.
      {"later negation wins", "*.log\n!keep.log", "keep.log", false, R},
      {"later ignore wins", "!keep.log\n*.log", "keep.log", false, I},
      // The path first, then its parents nearest first.
      {"file re-include beats its ignored directory", "dir/\n!dir/keep.txt", "dir/keep.txt", false, R},
      {"nearest parent decides", "a/\n!a/b/", "a/b/c.txt", false, R},
      {"farther parent when the nearer has no match", "a/", "a/b/c.txt", false, I},
      {"nearest parent beats a later rule for a farther one", "!a/b/\na/", "a/b/c.txt", false, R},
      {"later rule for the same parent decides", "build/\n!build/", "build/o/x.o", false, R},
      {"pattern matching several parents, the nearest counts", "!**/d/\na/", "a/d/x/y", false, R},
      {"nearer parent through /**/ beats a later rule for a farther one", "!a/**/c/\nb/", "a/b/c/f", false, R},
      {"trailing /** matches the nearest parent before a later rule's farther one", "a/**/\n!a/b/", "a/b/c/f", false, I},
      {"a rule for the path itself is not a parent rule", "a/b", "a/b", true, I},
      {"no parent matches", "a/b/c", "a/b/x/y", false, N},
      {"the root itself matches nothing", "*", "", true, N},
      // Escapes.
      {"\\# is a literal #", "\\#notes", "#notes", false, I},
      {"# starts a comment", "#notes", "#notes", false, N},
      {"\\! is a literal !", "\\!bang", "!bang", false, I},
      {"trailing spaces are dropped", "foo  ", "foo", false, I},
      {"escaped trailing space is kept", "foo\\ ", "foo ", false, I},
      {"escaped trailing space, unescaped name", "foo\\ ", "foo", false, N},
      {"escaped star", "a\\*", "a*", false, I},
      {"escaped star is no wildcard", "a\\*", "ab", false, N},
      // An unclosed "[" is a literal.
      {"unclosed [ is literal", "a[b", "a[b", false, I},
      {"unclosed [ does not start a class", "a[b", "ab", false, N},
      // Names are bytes: UTF-8 passes through.
      {"non-ASCII literal", "caf\xc3\xa9", "x/caf\xc3\xa9", false, I},
      {"non-ASCII in a class", "[\xc3][\xa9]", "\xc3\xa9", false, I},
      // Case-sensitive.
      {"case-sensitive", ".DS_Store", ".ds_store", false, N},
      // Line ends.
      {"CRLF lines", "*.tmp\r\n!keep.tmp\r\n", "keep.tmp", false, R},
      {"CRLF lines (first rule)", "*.tmp\r\n!keep.tmp\r\n", "x.tmp", false, I},
  };
  for (const auto& c : cases) {
    auto matcher = compile(c.rules);
    ASSERT_NE(matcher, nullptr) << c.what;
    // The row's path is appended to the root, so the row with an empty path asks about the root
    // directory itself.
    EXPECT_EQ(matcher->match_path(std::string("/orvix/") + c.path, c.is_dir), c.expected)
        << c.what << ": rules '" << c.rules << "' path '" << c.path << "'";
  }
}

TEST(IgnoreMatcher, DeepPathsDecideByTheNearestParent) {
  // 2000 directories deep: "keep" at depth 1000 re-includes what "d/" ignores above it, and the
  // "d" directories below it are ignored again.
  std::string upper, lower;
  // A file directly under `upper` has 1000 parents, each named "d".
  for (int i = 0; i < 1000; ++i) upper += "d/";
  for (int i = 0; i < 999; ++i) lower += "d/";
  auto matcher = compile("d/\n!keep/");
  // The nearest parent is "keep", so the ignored directories above it do not count.
  EXPECT_EQ(matcher->match_path("/orvix/" + upper + "keep/f", false), R);
  // `lower` and the added "d/" put 1000 more directories under "keep"; the nearest parent is a "d"
  // again.
  EXPECT_EQ(matcher->match_path("/orvix/" + upper + "keep/" + lower + "d/f", false), I);
  EXPECT_EQ(matcher->match_path("/orvix/" + upper + "f", false), I);
  // Dropping two characters removes one "d/", which leaves the total depth at 1000 with "x" on
  // top.
  EXPECT_EQ(matcher->match_path("/orvix/x/" + upper.substr(2) + "x", false), I);
  // No parent matches here, so the search has to climb through all 1000 levels before it can
  // answer.
  EXPECT_EQ(compile("x/")->match_path("/orvix/" + upper + "f", false), N);
}

TEST(IgnoreMatcher, MalformedLinesAreRejected) {
  IgnoreMatcherBuilder builder("/orvix/");
  // The range runs backwards, so the class is an error and not an empty set.
  EXPECT_FALSE(builder.add_line("[z-a]").has_value());
  // The pattern is foo and a single backslash, which has no character left to escape.
  EXPECT_FALSE(builder.add_line("foo\\").has_value());
  // Blank, comment and space-only lines are accepted and add nothing.
  for (auto line : {"", "   ", "# comment", "!", "/"}) {
    // "!" and "/" are markers with no pattern behind them, so they count as blank lines do.
    EXPECT_TRUE(builder.add_line(line).has_value()) << line;
  }
  // The builder remains usable after a rejected line: the build succeeds, and the two bad lines
  // above have left no rule behind.
  auto built = builder.build();
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE((*built)->rules().empty());
  EXPECT_EQ((*built)->match_path("/orvix/z", false), N);
}

TEST(IgnoreMatcher, RootOfADirectoryMatcher) {
  // The root is a subdirectory here, so "/top" means /orvix/a/top and nothing deeper, while "b/"
  // still matches at any depth below the root.
  auto matcher = compile("b/\n/top", "/orvix/a/");
  EXPECT_EQ(matcher->match_path("/orvix/a/b", true), I);
  EXPECT_EQ(matcher->match_path("/orvix/a/b/c.txt", false), I);
  EXPECT_EQ(matcher->match_path("/orvix/a/top", false), I);
  EXPECT_EQ(matcher->match_path("/orvix/a/x/top", false), N);
  // Paths outside the root match nothing.
  EXPECT_EQ(matcher->match_path("/orvix/top", false), N);
}

TEST(SplitRuleLines, LineEnds) {
  using V = std::vector<std::string_view>;
  // An empty text has no lines at all, not one empty line.
  EXPECT_EQ(split_rule_lines(""), V{});
  // The final newline ends the last line and does not start another.
  EXPECT_EQ(split_rule_lines("a\n"), V{"a"});
  EXPECT_EQ(split_rule_lines("a\r\nb"), (V{"a", "b"}));
  // Empty lines are kept, and a "\r" is removed only in front of "\n", so the one at the very end
  // stays part of its line.
  EXPECT_EQ(split_rule_lines("\n\nc\r"), (V{"", "", "c\r"}));
}

TEST(GlobalIgnoreMatcher, DefaultRules) {
  auto global = compile_global_ignore_matcher(default_ignore_text());
  ASSERT_NE(global, nullptr);
  // 37 rules of the text and the .orvixignore guard.
  EXPECT_EQ(global->num_ignores(), 36u);
  // One of the two re-includes is the guard, so the text itself holds 36 ignore rules and one
  // re-include. A rule added to the default text changes these counts.
  EXPECT_EQ(global->num_reincludes(), 2u);

  struct Case {
    const char* path;
    bool is_dir;
    bool ignored;
  };
  // Some pairs differ in one point only. ".direnv" is ignored as a directory but not as a file,
  // since its rule is for directories. "core.123" matches core.[0-9]* while "core.txt" has no
  // digit after the dot. ".direnv/.orvixignore" stays visible because the guard matches the path
  // itself, which is decided before its ignored parent is looked at.
  const Case cases[] = {
      {".DS_Store", false, true},
      {"sub/dir/.DS_Store", false, true},
      {".ds_store", false, false},
      {"a.swp", false, true},
      {"x/.notes.swa", false, true},
      {"x/.notes.swq", false, false},
      {"x/#notes#", false, true},
      {"x/.#lock", false, true},
      {"Thumbs.db", false, true},
      {"core", false, true},
      {"core.1234", false, true},
      {"core.123", false, true},
      {"core.txt", false, false},
      // "core" names directories too, and a path inside one is ignored through it.
      {"core", true, true},
      {"src/core", true, true},
      {"src/core/lib.c", false, true},
      {"src/core/lib.c.swp", false, true},
      {".idea/workspace.xml", false, true},
      {"sub/.idea/workspace.xml", false, false},
      {".idea/shelf/x.patch", false, true},
      {".direnv", true, true},
      {".direnv/env.sh", false, true},
      {".direnv", false, false},
      {"$RECYCLE.BIN/x", false, true},
      {".orvixignore", false, false},
      {".direnv/.orvixignore", false, false},
      {"README.md", false, false},
  };
  for (const auto& c : cases) {
    const IgnoreMatch m = global->match_path(std::string("/orvix/") + c.path, c.is_dir);
    // Only Ignore counts as ignored; a re-included path and one that no rule matches both pass as
    // false.
    EXPECT_EQ(m == IgnoreMatch::Ignore, c.ignored) << c.path << (c.is_dir ? " (dir)" : "") << ": " << ignore_match_name(m);
  }
}

TEST(GlobalIgnoreMatcher, CrlfTextBehavesLikeLf) {
  std::string crlf;
  for (auto line : split_rule_lines(default_ignore_text())) {
    // split_rule_lines has removed the old line ends, so each line gets exactly one "\r\n".
    crlf.append(line).append("\r\n");
  }
  auto lf = compile_global_ignore_matcher(default_ignore_text());
  auto cr = compile_global_ignore_matcher(crlf);
  ASSERT_NE(cr, nullptr);
  // Stops the test on a difference, since the loop uses one index for both lists.
  ASSERT_EQ(cr->rules().size(), lf->rules().size());
  for (size_t i = 0; i < lf->rules().size(); ++i) {
    // A "\r" left on a line would show up here: it would stay in the pattern, and a closing "/"
    // would no longer be the last character.
    EXPECT_EQ(cr->rules()[i].pattern, lf->rules()[i].pattern);
    EXPECT_EQ(cr->rules()[i].dir_only, lf->rules()[i].dir_only);
  }
}

TEST(GlobalIgnoreMatcher, MalformedLineWarnsAndTheRestApplies) {
  // Has to exist before the compile call, because the warning is raised during it.
  orvix::platform::testing::RecordingScope capture;
  auto global = compile_global_ignore_matcher("*.tmp\nbad[z-a]\n.env\n");
  ASSERT_NE(global, nullptr);
  const auto warned = capture.recorder->with_message("skipping malformed .orvixignore rule");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, orvix::platform::tracing::Level::Warn);
  EXPECT_EQ(warned[0].field_text("source"), "orvixignore");
  EXPECT_EQ(warned[0].field_text("line"), "bad[z-a]");
  // Only the presence of an error text is checked, so its wording may change.
  EXPECT_FALSE(warned[0].field_text("err").empty());
  // One rule before the bad line and one after it, to show that compiling neither stops nor starts
  // over there.
  EXPECT_EQ(global->match_path("/orvix/a.tmp", false), I);
  EXPECT_EQ(global->match_path("/orvix/.env", false), I);
}

TEST(GlobalIgnoreMatcher, EmptyTextHoldsOnlyTheGuard) {
  auto global = compile_global_ignore_matcher("");
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(global->num_ignores(), 0u);
  EXPECT_EQ(global->num_reincludes(), 1u);
  // The guard comes last: no rule of the text ignores .orvixignore.
  auto hostile = compile_global_ignore_matcher("*\n.orvixignore\n");
  // "*" and ".orvixignore" both match this path, but the guard is the last matching rule.
  EXPECT_EQ(hostile->match_path("/orvix/.orvixignore", false), R);
  // "*" also ignores the parent directory a, yet the guard matches the file itself and so decides
  // first.
  EXPECT_EQ(hostile->match_path("/orvix/a/.orvixignore", false), R);
  EXPECT_EQ(hostile->match_path("/orvix/x", false), I);
}

}  // namespace
}  // namespace orvixfs_core::ignore
