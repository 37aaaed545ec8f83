/*
 * Checks how change hints travel from raw repository paths to the absolute paths reported to
 * watchers. Paths are first normalised or replaced by the repository root, then buffered by
 * operation ID, drained up to a given ID, and finally mapped onto the mounts that show the
 * repository. A drain that returns none means the hints are incomplete, while an empty result
 * means nothing changed; both end up as recursive events on the mount roots. Each test uses its
 * own buffer or layout, so the order of calls matters only inside a test.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvixfs-core/orvix_ll/sync/realtime_watcher.h"

namespace orvixfs_core::orvix_ll {
namespace {

using vcs_proto::FsInvalidation;

std::vector<FsInvalidation> paths(std::initializer_list<std::pair<const char*, bool>> list) {
  std::vector<FsInvalidation> out;
  for (auto [p, r] : list) out.push_back(FsInvalidation{p, r});
  return out;
}

// The names start over at f0 on each call, so two batches made here overlap in their paths.
std::vector<FsInvalidation> many(std::size_t n) {
  std::vector<FsInvalidation> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i].path = "f" + std::to_string(i);
  return out;
}

TEST(InvalidationPath, NormalisedOrRefused) {
  struct Case {
    std::string path;
    // None means refused, which differs from the empty string, the valid name of the repository
    // root.
    std::optional<std::string> normalized;
  };
  const std::vector<Case> cases = {
      {"a/b", "a/b"},
      {"/a//b/", "a/b"},
      {"a/b/", "a/b"},
      {"", ""},
      {"///", ""},
      {"a/./b", std::nullopt},
      {"../etc", std::nullopt},
      {"a/..", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a/\xff", std::nullopt},
      {"...", "..."},
      {".hidden", ".hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_invalidation_path(c.path), c.normalized) << c.path;
  // An untrusted path invalidates the whole repository instead.
  auto sanitized = sanitize_invalidation({"a/../../x", false});
  EXPECT_EQ(sanitized.path, "");
  // The input flag was false; it has to turn true, or the change somewhere below the root would be
  // missed.
  EXPECT_TRUE(sanitized.recursive);
}

TEST(PendingInvalidations, RecordsByOperation) {
  PendingInvalidations buffer;
  buffer.record(5, paths({{"a", false}, {"b", false}, {"c", true}}));
  buffer.record(5, paths({{"d", false}, {"e", false}}));
  // Both records carry op 5, so they share one batch holding 3 + 2 = 5 paths.
  EXPECT_EQ(buffer.batch_count(), 1u);
  EXPECT_EQ(buffer.pending_paths(), 5u);

  // A drain covering op 5; a later record of op 5 is dropped but still raises the highest op.
  auto drained = buffer.drain(5);
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->size(), 5u);
  EXPECT_EQ(buffer.pending_paths(), 0u);
  auto outcome = buffer.record(5, paths({{"x", false}}));
  // Op 5 is not above the drained position 5, so a late hint for it is refused.
  EXPECT_FALSE(outcome.kept);
  EXPECT_EQ(buffer.pending_paths(), 0u);
  buffer.record(3, {});
  // The highest op is a maximum, not the last one recorded: op 3 leaves it at 5.
  EXPECT_EQ(buffer.highest_op_id(), 5u);
}

TEST(PendingInvalidations, MergesRecursiveFlagsInPathOrder) {
  PendingInvalidations buffer;
  buffer.record(1, paths({{"b", false}, {"a", false}}));
  buffer.record(2, paths({{"a", true}, {"/b/", false}}));
  buffer.record(9, paths({{"later", false}}));
  auto drained = buffer.drain(2);
  ASSERT_TRUE(drained);
  // "/b/" merges with "b" after normalising, and "a" is recursive because one of its two records
  // was.
  EXPECT_EQ(*drained, (DrainedHints{{"a", true}, {"b", false}}));
  EXPECT_EQ(buffer.pending_paths(), 1u);
  EXPECT_EQ(buffer.drained_through_op_id(), 2u);
}

TEST(PendingInvalidations, OverflowDegradesUntilTheLostRangeIsCovered) {
  PendingInvalidations buffer;
  buffer.record(10, many(8190));
  // 8190 + 2 = 8192 just fits. The count adds up batches, so f0 and f1 count twice.
  EXPECT_FALSE(buffer.record(20, many(2)).overflowed);
  EXPECT_EQ(buffer.pending_paths(), 8192u);
  auto overflow = buffer.record(40, many(1));
  // The 8193rd path drops every batch, the new one included, and marks everything through op 40 as
  // lost.
  EXPECT_TRUE(overflow.overflowed);
  EXPECT_EQ(buffer.pending_paths(), 0u);
  EXPECT_EQ(buffer.batch_count(), 0u);
  EXPECT_EQ(buffer.lost_through_op_id(), 40u);

  buffer.record(42, paths({{"kept-while-degraded", false}}));
  // 30 is below 40, so part of the lost range is still ahead and the mark stays.
  EXPECT_EQ(buffer.drain(30), std::nullopt);
  EXPECT_EQ(buffer.lost_through_op_id(), 40u);
  // 45 passes the lost range, which clears the mark, but this drain itself still spans lost hints
  // and answers none.
  EXPECT_EQ(buffer.drain(45), std::nullopt);
  EXPECT_EQ(buffer.lost_through_op_id(), 0u);
  buffer.record(50, paths({{"p", false}}));
  buffer.record(60, paths({{"q", true}}));
  auto drained = buffer.drain(60);
  ASSERT_TRUE(drained);
  // The path recorded at op 42 does not resurface here.
  EXPECT_EQ(*drained, (DrainedHints{{"p", false}, {"q", true}}));
}

TEST(PendingInvalidations, DrainBeyondWhatWasSeenAnswersNothing) {
  PendingInvalidations buffer;
  buffer.record(3, paths({{"a", false}}));
  // Only op 3 was seen, so hints up to 7 may be missing. The batch is discarded and the position
  // moves to 7 all the same.
  EXPECT_EQ(buffer.drain(7), std::nullopt);
  EXPECT_EQ(buffer.pending_paths(), 0u);
  EXPECT_EQ(buffer.drained_through_op_id(), 7u);
  // Everything seen, nothing covered: an empty result, not none.
  buffer.record(8, {});
  auto empty = buffer.drain(8);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The largest operation ID covers every batch.
  buffer.record(UINT64_MAX, paths({{"z", false}}));
  // A bound computed as the ID plus one would wrap to zero here and cover nothing.
  auto all = buffer.drain(UINT64_MAX);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

// Mounts: repo r at /repos/x and at /, repo n at /repos/x/nested (inside r's /repos/x).
struct Layout {
  std::vector<MountEndpointView> mounts = {
      {"/repos/x", {"repos", "x"}, "r", 0},
      {"/", {}, "r", 1},
      {"/repos/x/nested", {"repos", "x", "nested"}, "n", 2},
  };
  // The lambda captures this Layout's address, so use the object in place: a copy's prefix would
  // still read the first object's mounts.
  LongestMountPrefix prefix = [this](std::span<const std::string> components) -> std::optional<std::size_t> {
    std::optional<std::size_t> best;
    std::size_t best_len = 0;
    for (const auto& m : mounts) {
      // Must come before std::equal, which would otherwise read past the end of the shorter path.
      if (m.components.size() > components.size()) continue;
      if (!std::equal(m.components.begin(), m.components.end(), components.begin())) continue;
      // The test for an empty best lets "/" match: its length 0 is not greater than the initial 0.
      if (!best || m.components.size() > best_len) {
        best = m.index;
        best_len = m.components.size();
      }
    }
    return best;
  };
};

TEST(WatchPaths, OnePerMountSkippingNestedMounts) {
  Layout layout;
  EXPECT_EQ(mount_paths(layout.mounts, layout.prefix, "r", "a/b/"), (std::vector<std::string>{"/repos/x/a/b", "/a/b"}));
  // Under /repos/x, "nested/f" is the nested mount's; under / it is r's own "nested/f".
  EXPECT_EQ(mount_paths(layout.mounts, layout.prefix, "r", "nested/f"), (std::vector<std::string>{"/nested/f"}));
  EXPECT_EQ(mount_paths(layout.mounts, layout.prefix, "unknown", "a"), std::vector<std::string>{});

  auto events = watch_paths(layout.mounts, layout.prefix, "r", DrainedHints{{"a", false}, {"d", true}});
  // Events are grouped by hint, then follow mount order, and each keeps its hint's recursive flag.
  EXPECT_EQ(events, (std::vector<WatchEvent>{{"/repos/x/a", false}, {"/a", false}, {"/repos/x/d", true}, {"/d", true}}));
  auto roots = std::vector<WatchEvent>{{"/repos/x", true}, {"/", true}};
  EXPECT_EQ(watch_paths(layout.mounts, layout.prefix, "r", std::nullopt), roots);
  EXPECT_EQ(watch_paths(layout.mounts, layout.prefix, "r", DrainedHints{}), roots);
  // A sanitised untrusted path is the repository root.
  EXPECT_EQ(watch_paths(layout.mounts, layout.prefix, "r", DrainedHints{{"", true}}), roots);
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll
