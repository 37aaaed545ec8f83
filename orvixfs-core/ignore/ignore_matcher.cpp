#include "orvixfs-core/ignore/ignore_matcher.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdio>
#include <optional>
#include <utility>

namespace orvixfs_core::ignore {

namespace {

// Patterns compile to RE2 programs over bytes (Latin-1), anchored at both ends by FullMatch.
RE2::Options regex_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_case_sensitive(true);
  options.set_dot_nl(true);
  options.set_log_errors(false);
  options.set_max_mem(1 << 20);
  return options;
}

void append_byte(std::string& regex, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x{%02x}", c);
  regex += buf;
}

void append_literal(std::string& regex, unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_') {
    regex.push_back(static_cast<char>(c));
  } else {
    append_byte(regex, c);
  }
}

// Parses the class that starts at pattern[open] == '['. Returns the index after its "]" and fills
// `set`; npos when the class is not closed (the "[" is then a literal). An error for a reversed
// range or a lone "\" at the end.
std::expected<size_t, std::string> parse_class(std::string_view pattern, size_t open, std::bitset<256>& set, bool& negated) {
  size_t i = open + 1;
  negated = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negated = true;
    ++i;
  }
  const size_t first = i;
  // Reads one member character at i (with its escape); npos when the pattern ends first.
  auto read_char = [&](size_t& at, unsigned char& out) -> bool {
    if (at >= pattern.size()) return false;
    if (pattern[at] == '\\') {
      if (at + 1 >= pattern.size()) return false;
      out = static_cast<unsigned char>(pattern[at + 1]);
      at += 2;
    } else {
      out = static_cast<unsigned char>(pattern[at]);
      at += 1;
    }
    return true;
  };
  while (i < pattern.size()) {
    if (pattern[i] == ']' && i != first) {
      return i + 1;
    }
    unsigned char lo = 0;
    if (!read_char(i, lo)) break;
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      size_t after = i + 1;
      unsigned char hi = 0;
      if (!read_char(after, hi)) break;
      if (lo > hi) {
        return std::unexpected("invalid character range " + std::string(1, static_cast<char>(lo)) + "-" +
                               std::string(1, static_cast<char>(hi)));
      }
      for (unsigned v = lo; v <= hi; ++v) set.set(v);
      i = after;
    } else {
      set.set(lo);
    }
  }
  return std::string_view::npos;
}

void append_class(std::string& regex, std::bitset<256> set, bool negated) {
  if (negated) set.flip();
  set.reset('/');  // a class never matches the separator
  if (set.none()) {
    regex += "[^\\x{00}-\\x{ff}]";
    return;
  }
  regex.push_back('[');
  for (unsigned v = 0; v < 256;) {
    if (!set.test(v)) {
      ++v;
      continue;
    }
    unsigned end = v;
    while (end + 1 < 256 && set.test(end + 1)) ++end;
    append_byte(regex, static_cast<unsigned char>(v));
    if (end != v) {
      regex.push_back('-');
      append_byte(regex, static_cast<unsigned char>(end));
    }
    v = end + 1;
  }
  regex.push_back(']');
}

// The regular expression of a pattern already stripped of "!", a leading "/" and the trailing
// "/"; `anchored` patterns match the whole relative path, the others a name at any depth.
std::expected<std::string, std::string> translate(std::string_view p, bool anchored) {
  std::string regex = anchored ? "" : "(?:.*/)?";
  const size_t n = p.size();
  size_t i = 0;
  while (i < n) {
    const char c = p[i];
    if (c == '*') {
      size_t run = i;
      while (run < n && p[run] == '*') ++run;
      const bool segment_start = i == 0 || p[i - 1] == '/';
      const bool segment_end = run == n || p[run] == '/';
      if (run - i == 2 && segment_start && segment_end) {
        if (run == n) {
          // "**" alone matches everything; "dir/**" everything inside dir.
          regex += i == 0 ? ".*" : ".+";
          i = run;
        } else {
          // "**/" at the start or "/**/" in the middle: any number of directories.
          regex += "(?:.*/)?";
          i = run + 1;
        }
      } else {
        regex += "[^/]*";
        i = run;
      }
    } else if (c == '?') {
      regex += "[^/]";
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) return std::unexpected(std::string("pattern ends with a lone backslash"));
      append_literal(regex, static_cast<unsigned char>(p[i + 1]));
      i += 2;
    } else if (c == '[') {
      std::bitset<256> set;
      bool negated = false;
      auto end = parse_class(p, i, set, negated);
      if (!end) return std::unexpected(std::move(end.error()));
      if (*end == std::string_view::npos) {
        append_literal(regex, '[');
        ++i;
      } else {
        append_class(regex, set, negated);
        i = *end;
      }
    } else {
      append_literal(regex, static_cast<unsigned char>(c));
      ++i;
    }
  }
  return regex;
}

// The line without its unescaped trailing spaces.
std::string_view trim_trailing_spaces(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    size_t slashes = 0;
    while (slashes + 1 < end && line[end - 2 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 1) break;  // "\ " keeps this space and those before it
    --end;
  }
  return line.substr(0, end);
}

}  // namespace

std::string_view ignore_match_name(IgnoreMatch match) {
  switch (match) {
    case IgnoreMatch::Ignore: return "Ignore";
    case IgnoreMatch::Reinclude: return "Reinclude";
    case IgnoreMatch::NoMatch: break;
  }
  return "NoMatch";
}

namespace {

IgnoreMatch decision_of(const IgnoreMatcher::Rule& rule) { return rule.negated ? IgnoreMatch::Reinclude : IgnoreMatch::Ignore; }

}  // namespace

// The rules' regexes anchored at both ends, index i being rule i. The set gets the memory of the
// per-rule regexes it stands for (1 MiB each, at most 64 MiB), so a long ignore file still
// compiles into one.
struct IgnoreMatcher::RuleSet {
  explicit RuleSet(size_t rules) : set(set_options(rules), RE2::ANCHOR_BOTH) {}

  static RE2::Options set_options(size_t rules) {
    RE2::Options options = regex_options();
    options.set_max_mem(static_cast<int64_t>(std::min<size_t>(rules, 64)) << 20);
    return options;
  }

  RE2::Set set;

  // The index of the last rule matching all of `text` (dir_only rules only when `is_dir`), -1
  // for none; nullopt when the set fails (its DFA out of memory).
  std::optional<int> last_match(std::string_view text, bool is_dir, const std::vector<Rule>& rules) const {
    thread_local std::vector<int> matched;
    RE2::Set::ErrorInfo error{};
    if (!set.Match(text, &matched, &error)) {
      if (error.kind != RE2::Set::kNoError) return std::nullopt;
      return -1;
    }
    int last = -1;
    for (const int i : matched) {
      if (i > last && (is_dir || !rules[static_cast<size_t>(i)].dir_only)) last = i;
    }
    return last;
  }
};

IgnoreMatcher::IgnoreMatcher(std::string root, std::vector<Rule> rules) : root_(std::move(root)), rules_(std::move(rules)) {
  for (const auto& rule : rules_) {
    if (rule.negated) {
      ++num_reincludes_;
    } else {
      ++num_ignores_;
    }
  }
  if (rules_.empty()) return;
  auto set = std::make_unique<RuleSet>(rules_.size());
  for (size_t i = 0; i < rules_.size(); ++i) {
    if (set->set.Add(rules_[i].regex->pattern(), nullptr) != static_cast<int>(i)) return;
  }
  if (set->set.Compile()) set_ = std::move(set);
}

IgnoreMatcher::~IgnoreMatcher() = default;

IgnoreMatch IgnoreMatcher::decide(std::string_view relative, bool is_dir) const {
  if (set_ != nullptr) {
    if (const auto last = set_->last_match(relative, is_dir, rules_)) {
      return *last < 0 ? IgnoreMatch::NoMatch : decision_of(rules_[static_cast<size_t>(*last)]);
    }
  }
  return decide_by_rule(relative, is_dir);
}

IgnoreMatch IgnoreMatcher::match_path(std::string_view path, bool is_dir) const {
  if (rules_.empty() || !path.starts_with(root_)) return IgnoreMatch::NoMatch;
  std::string_view relative = path.substr(root_.size());
  if (relative.starts_with('/')) relative.remove_prefix(1);
  if (relative.empty()) return IgnoreMatch::NoMatch;

  if (const IgnoreMatch own = decide(relative, is_dir); own != IgnoreMatch::NoMatch) return own;
  // Then the parents, nearest first, each as a directory.
  return decide_parents(relative);
}

IgnoreMatch IgnoreMatcher::decide_parents(std::string_view relative) const {
  if (set_ == nullptr) return decide_parents_by_rule(relative);
  // Each prefix that ends before a "/" (none empty: the root is no parent), longest first; the
  // first one that some rule matches decides.
  for (size_t slash = relative.rfind('/'); slash != std::string_view::npos && slash > 0; slash = relative.rfind('/', slash - 1)) {
    const auto last = set_->last_match(relative.substr(0, slash), true, rules_);
    if (!last) return decide_parents_by_rule(relative);
    if (*last >= 0) return decision_of(rules_[static_cast<size_t>(*last)]);
  }
  return IgnoreMatch::NoMatch;
}

IgnoreMatch IgnoreMatcher::decide_by_rule(std::string_view relative, bool is_dir) const {
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (RE2::FullMatch(relative, *it->regex)) return decision_of(*it);
  }
  return IgnoreMatch::NoMatch;
}

IgnoreMatch IgnoreMatcher::decide_parents_by_rule(std::string_view relative) const {
  // Each rule's parent form finds the longest parent it matches in one pass, and the longest
  // wins: the same parent the set's nearest-first walk stops at.
  size_t nearest = 0;  // length of the nearest matched parent; 0: none (the root is no parent)
  IgnoreMatch decided = IgnoreMatch::NoMatch;
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    re2::StringPiece found;
    if (!it->parent_regex->Match(relative, 0, relative.size(), RE2::ANCHOR_START, &found, 1)) continue;
    const size_t parent = found.size() - 1;  // without the "/" after it
    if (parent > nearest) {                  // on a tie the later rule, seen first, keeps the decision
      nearest = parent;
      decided = decision_of(*it);
    }
  }
  return decided;
}

IgnoreMatcherBuilder::IgnoreMatcherBuilder(std::string root) : root_(std::move(root)) {}

std::expected<void, std::string> IgnoreMatcherBuilder::add_line(std::string_view line) {
  if (line.starts_with('#')) return {};
  std::string_view pattern = trim_trailing_spaces(line);
  if (pattern.empty()) return {};

  IgnoreMatcher::Rule rule;
  if (pattern.starts_with('!')) {
    rule.negated = true;
    pattern.remove_prefix(1);
  }
  if (pattern.ends_with('/')) {
    rule.dir_only = true;
    pattern.remove_suffix(1);
  }
  const bool anchored = pattern.find('/') != std::string_view::npos;
  if (pattern.starts_with('/')) pattern.remove_prefix(1);
  if (pattern.empty()) return {};  // "!", "/": nothing to match

  auto regex = translate(pattern, anchored);
  if (!regex) return std::unexpected(std::move(regex.error()));
  auto compiled = std::make_shared<const RE2>(*regex, regex_options());
  if (!compiled->ok()) return std::unexpected(compiled->error());
  RE2::Options longest = regex_options();
  longest.set_longest_match(true);
  auto parent = std::make_shared<const RE2>("(?:" + *regex + ")/", longest);
  if (!parent->ok()) return std::unexpected(parent->error());

  rule.pattern = std::string(pattern);
  rule.regex = std::move(compiled);
  rule.parent_regex = std::move(parent);
  rules_.push_back(std::move(rule));
  return {};
}

std::expected<std::shared_ptr<const IgnoreMatcher>, std::string> IgnoreMatcherBuilder::build() {
  return std::make_shared<const IgnoreMatcher>(std::move(root_), std::exchange(rules_, {}));
}

std::vector<std::string_view> split_rule_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace orvixfs_core::ignore
