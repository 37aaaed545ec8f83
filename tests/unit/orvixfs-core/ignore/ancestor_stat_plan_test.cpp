/*
 * Checks which paths plan_ancestor_stats lists for a chain of directory names, in which order, and
 * that it returns no plan once the paths together exceed a byte limit.
 */
#include "orvixfs-core/ignore/ancestor_stat_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvixfs_core::ignore {
namespace {

TEST(PlanAncestorStats, Paths) {
  using V = std::vector<std::string>;
  // With no components the root, written "", is still a directory to look in, and its two files
  // get no leading slash.
  auto none = plan_ancestor_stats({});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->prefixes, V{});
  EXPECT_EQ(none->dirs, V{""});
  EXPECT_EQ(none->paths, (V{".gitignore", ".orvixignore"}));

  const std::string_view ab[] = {"a", "b"};
  auto plan = plan_ancestor_stats(ab);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->prefixes, (V{"a", "a/b"}));
  EXPECT_EQ(plan->dirs, (V{"", "a", "a/b"}));
  // The directories themselves come first, then both ignore files of each directory from the root
  // down.
  EXPECT_EQ(plan->paths, (V{"a", "a/b", ".gitignore", ".orvixignore", "a/.gitignore", "a/.orvixignore", "a/b/.gitignore",
                            "a/b/.orvixignore"}));
}

TEST(PlanAncestorStats, ByteLimit) {
  // One name of n bytes costs n for itself, 10 + 12 for the root's files and (n + 11) + (n + 13)
  // for its own, so 3n + 46: 21830 gives exactly 65536, and 21831 gives 65539.
  const std::string fits(21'830, 'x');
  const std::string_view one[] = {fits};
  auto plan = plan_ancestor_stats(one);
  ASSERT_TRUE(plan.has_value());
  std::uint64_t total = 0;
  for (const auto& p : plan->paths) total += p.size();
  EXPECT_EQ(total, MAX_ANCESTOR_STAT_BYTES);

  const std::string over(21'831, 'x');
  const std::string_view too_long[] = {over};
  EXPECT_FALSE(plan_ancestor_stats(too_long).has_value());

  // Many short components pass the limit too.
  std::vector<std::string_view> many(2'000, "abcdefgh");
  // Every prefix repeats the ones before it, so the sum grows with the square of the depth: the
  // 2000 prefixes alone take about 18 million bytes.
  EXPECT_FALSE(plan_ancestor_stats(many).has_value());
}

}  // namespace
}  // namespace orvixfs_core::ignore
