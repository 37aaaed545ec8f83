/*
 * Table-driven checks of how absolute paths are split, normalised, joined and quoted, and of the
 * text and class an FsError reports. Path results are flattened to owned names or an error's
 * display text, so one equality covers both outcomes. Quoting matters to the error cases too,
 * since the expected messages embed escaped paths. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvixfs-core/orvix_fs/fs_error.h"
#include "orvixfs-core/orvix_fs/path_quote.h"
#include "orvixfs-core/orvix_fs/path_syntax.h"

namespace orvixfs_core::orvix_fs {
namespace {

using Names = std::vector<std::string>;

// Turns a split result into something comparable with a table row: views are copied into owned
// strings, and an error is reduced to its display text, so a row pins the exact message.
std::expected<Names, std::string> names(std::expected<std::vector<std::string_view>, FsError> r) {
  if (!r) return std::unexpected(r.error().display());
  return Names(r->begin(), r->end());
}

struct NormCase {
  const char* what;
  std::string path;
  // The two expectations differ only where a parent step climbs past the root: splitting refuses
  // it, normalising stays at the root. For "/a/../..", "a" is added and removed, then the second
  // ".." finds nothing left: an error for split, an empty list for normalized.
  std::expected<Names, std::string> split;
  std::expected<Names, std::string> normalized;
};

TEST(PathSyntax, NormalisersTable) {
  const std::string above = "invalid argument: cannot navigate above root directory";
  // Expected even for "/\xff/..", where the parent step would drop the bad component: a name must
  // be valid UTF-8 even if it doesn't survive into the result.
  const std::string bad_utf8 = "invalid argument: invalid UTF-8 in path component";
  const std::vector<NormCase> cases = {
      {"root", "/", Names{}, Names{}},
      {"empty", "", std::unexpected("invalid argument: path must be absolute, got ''"),
       std::unexpected("invalid argument: path must be absolute, got ''")},
      {"relative", "a/b", std::unexpected("invalid argument: path must be absolute, got 'a/b'"),
       std::unexpected("invalid argument: path must be absolute, got 'a/b'")},
      {"relative path with a line break and a quote is escaped", "a\n'b\xff",
       std::unexpected("invalid argument: path must be absolute, got 'a\\n\\'b\\xFF'"),
       std::unexpected("invalid argument: path must be absolute, got 'a\\n\\'b\\xFF'")},
      {"dropped pieces", "/a//b/./c/", Names{"a", "b", "c"}, Names{"a", "b", "c"}},
      {"parent step", "/a/b/..", Names{"a"}, Names{"a"}},
      {"parent step in the middle", "/a/b/../c", Names{"a", "c"}, Names{"a", "c"}},
      {"above the root", "/a/../..", std::unexpected(above), Names{}},
      {"above the root first", "/../a", std::unexpected(above), Names{"a"}},
      {"invalid UTF-8", "/a/\xff", std::unexpected(bad_utf8), std::unexpected(bad_utf8)},
      {"invalid UTF-8 removed by a parent step is still refused", "/\xff/..", std::unexpected(bad_utf8),
       std::unexpected(bad_utf8)},
      {"UTF-8 names", "/\xc3\xa9/\xf0\x9f\x98\x80", Names{"\xc3\xa9", "\xf0\x9f\x98\x80"}, Names{"\xc3\xa9", "\xf0\x9f\x98\x80"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(split_absolute_path(c.path)), c.split) << c.what;
    EXPECT_EQ(names(normalize_path(c.path)), c.normalized) << c.what;
  }
}

TEST(PathSyntax, JoinComponents) {
  // No components means the root, so the result is "/" and not an empty string.
  EXPECT_EQ(join_components({}), "/");
  EXPECT_EQ(join_components({"a", "b"}), "/a/b");
}

TEST(PathQuote, EscapesWhatCouldForgeOrHide) {
  struct Case {
    const char* what;
    // A std::string and not a C string, because one row holds a NUL byte and passes its length, 4,
    // to keep it.
    std::string path;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"plain", "/a/b", "\"/a/b\""},
      {"quote and backslash", "/x\"y\\z", "\"/x\\\"y\\\\z\""},
      {"named controls", std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
      {"other control", "\x1b[31m", "\"\\u{1b}[31m\""},
      {"DEL", "\x7f", "\"\\u{7f}\""},
      {"invalid bytes", "\xff\xc3", "\"\\xFF\\xC3\""},
      {"overlong form", "\xc0\xaf", "\"\\xC0\\xAF\""},
      {"surrogate", "\xed\xa0\x80", "\"\\xED\\xA0\\x80\""},
      {"combining acute after e", "e\xcc\x81", "\"e\\u{301}\""},
      {"line separator", "\xe2\x80\xa8", "\"\\u{2028}\""},
      {"bidi override", "\xe2\x80\xae", "\"\\u{202e}\""},
      {"no-break space", "\xc2\xa0", "\"\\u{a0}\""},
      {"space stays", "a b", "\"a b\""},
      {"printable non-ASCII stays", "\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"emoji modifier is not combining", "\xf0\x9f\x8f\xbb", "\"\xf0\x9f\x8f\xbb\""},
      {"zero-width joiner is a format character", "\xe2\x80\x8d", "\"\\u{200d}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_path(c.path), c.quoted) << c.what;
}

TEST(FsErrorText, TextsAndClasses) {
  using errors::ErrorClass;
  struct Case {
    FsError error;
    std::string text;
    ErrorClass cls;
  };
  // The Internal row takes its expected text from an equal Fault, so it checks that FsError passes
  // the fault's wording through unchanged. It is also the one row whose class isn't BadInput.
  const std::vector<Case> cases = {
      {FsError::InvalidPath{"/a", "bad"}, "invalid path \"/a\": bad", ErrorClass::BadInput},
      {FsError::NonUtf8Path{"/\xff"}, "path contains non-UTF-8: \"/\\xFF\"", ErrorClass::BadInput},
      {FsError::NotFound{"/x\"y"}, "path not found: \"/x\\\"y\"", ErrorClass::BadInput},
      {FsError::AlreadyExists{"/a"}, "path already exists: \"/a\"", ErrorClass::BadInput},
      {FsError::IsDirectory{"/a"}, "path is a directory: \"/a\"", ErrorClass::BadInput},
      {FsError::NotDirectory{"/a"}, "path is not a directory: \"/a\"", ErrorClass::BadInput},
      {FsError::SymlinkLoop{"/l"}, "symlink loop resolving \"/l\"", ErrorClass::BadInput},
      {FsError::InvalidArgument{"m"}, "invalid argument: m", ErrorClass::BadInput},
      {FsError::NameTooLong{5000, 4096}, "name too long: 5000 > 4096", ErrorClass::BadInput},
      {FsError::Unsupported{"hard links"}, "'hard links' is not supported", ErrorClass::BadInput},
      {FsError::Internal{errors::Fault::system_errno(2)}, errors::Fault::system_errno(2).display(), ErrorClass::Fatal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.error_class(), c.cls) << c.text;
    EXPECT_FALSE(c.error.debug().empty());
  }
  orvix_ll::LlError ll = orvix_ll::LlError::internal("boom");
  // The implicit conversion from LlError must keep both text and class, so callers see the lower
  // layer's error unaltered.
  FsError wrapped = ll;
  EXPECT_EQ(wrapped.display(), ll.display());
  EXPECT_EQ(wrapped.error_class(), ll.error_class());
  // rfind with position 0 can match only at the start, making this a prefix test; what follows
  // "(at " is left unchecked.
  EXPECT_EQ(FsError(FsError::Internal{errors::Fault::internal("x")}).display().rfind("internal orvix bug: x (at ", 0), 0u);
}

}  // namespace
}  // namespace orvixfs_core::orvix_fs
