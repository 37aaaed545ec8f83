/*
 * Runs check_ref_name over names it must accept and names it must refuse, comparing the exact
 * reason for each refusal, and checks that bookmark_ref_name puts refs/heads/ in front.
 */
#include "orvix-dev/client/vcs/refs/ref_name.h"

#include <gtest/gtest.h>

namespace orvix_dev::client::vcs {
namespace {

TEST(RefName, AcceptsOrdinaryNames) {
  // Dots, slashes, dashes and '@' are refused in certain positions or pairs, not as such: "v1@2"
  // passes while "main@{1}" does not.
  for (std::string_view name : {"main", "feature/x", "a.b", "user/topic-1", "refs/heads/main", "v1@2"}) {
    EXPECT_TRUE(check_ref_name(name).has_value()) << name;
  }
}

TEST(RefName, RefusesNamesThatEscapeOrBreakTheRefNamespace) {
  struct Case {
    std::string_view name;
    std::string_view reason;
  };
  // The row with the zero byte states its length, 5, because a string_view made from a bare
  // literal would stop at "ma".
  const Case cases[] = {
      {"", "name is empty"},
      {"/main", "name starts with '/'"},
      {"-main", "name starts with '-'"},
      {"../tags/v1", "name contains '..'"},
      {"a..b", "name contains '..'"},
      {"main@{1}", "name contains '@{'"},
      {std::string_view("ma\0in", 5), "name contains a control character"},
      {"ma\nin", "name contains a control character"},
      {"ma\x7fin", "name contains a control character"},
      {"main.lock", "name component ends with '.lock'"},
      {"x.lock/y", "name component ends with '.lock'"},
      {"a//b", "name has an empty component"},
      {"main/", "name has an empty component"},
  };
  for (const Case& c : cases) {
    const auto result = check_ref_name(c.name);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.reason) << c.name;
  }
}

TEST(RefName, BookmarkRefIsPrefixedUnchanged) { EXPECT_EQ(bookmark_ref_name("feature/x"), "refs/heads/feature/x"); }

}  // namespace
}  // namespace orvix_dev::client::vcs
