/*
 * Table tests for three argument checks: resolving a path against a base, turning a repo mode into
 * a flag, and converting a double to a byte count. Refusals are compared by their exact message
 * text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvixfs-napi/values/create_checks.h"
#include "orvixfs-napi/values/path_text.h"

namespace orvixfs_napi {
namespace {

TEST(ResolvePathText, Table) {
  struct Case {
    const char* base;
    const char* path;
    const char* result;  // null: refused with `error`
    const char* error = "";
  };
  // The base matters only for a relative path: "rel" is accepted beside "/x/y", but with "x" it
  // gives "rel/x", which is refused. Surplus ".." steps stop at the root, and an empty path gives
  // the normalized base.
  const Case cases[] = {
      {"/a/b", "c", "/a/b/c"},
      {"/a/b/", "c", "/a/b/c"},
      {"/a/b", "/x/y", "/x/y"},
      {"rel", "/x/y", "/x/y"},
      {"/a/b", "../../..", "/"},
      {"/a/b", "../c", "/a/c"},
      {"/a//b/./c/", "", "/a/b/c"},
      {"/", ".", "/"},
      {"/", "", "/"},
      {"", "x", nullptr, "invalid argument: path must be absolute, got 'x'"},
      {"rel", "x", nullptr, "invalid argument: path must be absolute, got 'rel/x'"},
      {"", "", nullptr, "invalid argument: path must be absolute, got ''"},
  };
  for (const auto& c : cases) {
    auto out = resolve_path_text(c.base, c.path);
    if (c.result) {
      ASSERT_TRUE(out.has_value()) << c.base << " + " << c.path;
      EXPECT_EQ(*out, c.result) << c.base << " + " << c.path;
    } else {
      ASSERT_FALSE(out.has_value()) << c.base << " + " << c.path;
      EXPECT_EQ(out.error().display(), c.error);
      EXPECT_EQ(out.error().error_class(), ErrorClass::BadInput);
    }
  }
}

TEST(RepoMode, ExactTextsOnly) {
  // False stands for "rw", which an absent mode also gets.
  EXPECT_EQ(parse_repo_mode(std::nullopt), false);
  EXPECT_EQ(parse_repo_mode("rw"), false);
  EXPECT_EQ(parse_repo_mode("ro"), true);
  struct Case {
    const char* mode;
    const char* message;
  };
  // An empty mode is refused, unlike an absent one. The message escapes the refused text, so a
  // quote, a backslash and a newline are shown as two characters each.
  const Case refused[] = {
      {"RW", "mode must be \"rw\" or \"ro\", got \"RW\""},
      {"read-only", "mode must be \"rw\" or \"ro\", got \"read-only\""},
      {"", "mode must be \"rw\" or \"ro\", got \"\""},
      {"r\"\\\n", "mode must be \"rw\" or \"ro\", got \"r\\\"\\\\\\n\""},
  };
  for (const auto& c : refused) {
    auto out = parse_repo_mode(std::string(c.mode));
    ASSERT_FALSE(out.has_value()) << c.mode;
    EXPECT_EQ(out.error().message, c.message);
    EXPECT_EQ(out.error().status, napi_invalid_arg);
    EXPECT_EQ(out.error().error_class, ErrorClass::BadInput);
  }
}

TEST(DiskCacheSize, ConversionAndRefusals) {
  // The fraction is cut off, not rounded.
  EXPECT_EQ(disk_cache_size(1.9), 1u);
  EXPECT_EQ(disk_cache_size(0.0), 0u);
  EXPECT_EQ(disk_cache_size(-0.0), 0u);
  // Values too large for 64 bits give the maximum instead of an error; the next line's
  // 18446744073709551616 is 2^64, one more than uint64_t holds.
  EXPECT_EQ(disk_cache_size(1e30), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(disk_cache_size(18446744073709551616.0), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(disk_cache_size(9007199254740992.0), 9007199254740992u);
  const std::string prefix = "disk_cache.max_size_bytes must be a non-negative finite number, got ";
  struct Case {
    double value;
    const char* shown;
  };
  // The sign counts before the fraction is cut: -0.5 is refused although it would truncate to
  // zero. Numbers are shown without an exponent.
  const Case refused[] = {
      {-1, "-1"},
      {-0.5, "-0.5"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {-1e21, "-1000000000000000000000"},
      {-1e-7, "-0.0000001"},
  };
  for (const auto& c : refused) {
    auto out = disk_cache_size(c.value);
    ASSERT_FALSE(out.has_value()) << c.shown;
    EXPECT_EQ(out.error().message, prefix + c.shown);
  }
}

}  // namespace
}  // namespace orvixfs_napi
