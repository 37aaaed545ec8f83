/*
 * Feeds hand-made directory listings and in-memory blobs to an ignore tracker, then asks which
 * paths count as ignored. In the tracker tests a listing goes through find_ignore_files, probe_dir
 * reads the blobs found through a callback, and is_ignored_path or dir_rules shows what was
 * stored. A recorder captures the logged events where the byte count or a warning matters. The
 * last tests work one level up, on the map that holds one tracker per repository key and falls
 * back to the global rules.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "orvixfs-core/ignore/default_ignore.h"
#include "orvixfs-core/orvix_data/ignore_tracker.h"
#include "tests/unit/platform/recording_subscriber.h"

namespace orvixfs_core::orvix_data {
namespace {

using ignore::compile_global_ignore_matcher;
using ignore::default_ignore_text;
using ignore::IgnoreMatcherBuilder;
using vcs_proto::BlobOid;
using vcs_proto::TreeItem;

// Fills every byte with n, so the fake reader can get the number back from the first byte alone.
BlobOid blob_id(std::uint8_t n) {
  vcs_proto::OidBytes b{};
  b.fill(n);
  return BlobOid(b);
}

TreeItem file(std::string name, std::uint8_t id) {
  TreeItem item;
  item.name = std::move(name);
  item.oid = blob_id(id);
  item.item_class = vcs_proto::TreeItemClass::File;
  return item;
}

// Carries a tree ID instead of a blob ID, for entries whose content must not be read as rules.
TreeItem dir(std::string name, std::uint8_t id) {
  vcs_proto::OidBytes b{};
  b.fill(id);
  TreeItem item;
  item.name = std::move(name);
  item.oid = vcs_proto::TreeOid(b);
  item.item_class = vcs_proto::TreeItemClass::Tree;
  item.kind = vcs_proto::EntryKind::tree();
  return item;
}

// Blobs by the byte their ID is filled with; a missing blob fails to read.
class FakeBlobs {
 public:
  // Replaces earlier content under the same ID. Bytes are stored unchecked, so invalid UTF-8
  // reaches the tracker as it stands.
  void put(std::uint8_t id, std::string_view text) { blobs_[id].assign(text.begin(), text.end()); }
  std::atomic<int> reads{0};

  // The callback holds a pointer to this object, which must outlive it. The lookup happens at call
  // time, so a blob put after a failed read is found by the next one. The map has no lock: don't
  // call put while another thread reads.
  IgnoreBlobReader reader() {
    return [this](const BlobOid& oid) -> std::expected<std::vector<std::uint8_t>, DataError> {
      // Counted before the lookup, so a failed read counts too.
      ++reads;
      auto it = blobs_.find(oid.value()[0]);
      if (it == blobs_.end()) return std::unexpected(DataError::internal("blob read failed"));
      return it->second;
    };
  }

 private:
  std::map<std::uint8_t, std::vector<std::uint8_t>> blobs_;
};

// A tracker over the default global rules, with rules text per directory.
class TrackerTest : public ::testing::Test {
 protected:
  IgnoreTracker tracker{compile_global_ignore_matcher(default_ignore_text())};
  FakeBlobs blobs;
  std::uint8_t next_id = 1;

  // Works once per directory: a second probe of the same path reads nothing. IDs come from
  // next_id, starting at 1, so a test that also puts blobs under fixed IDs could overwrite them. A
  // failed assertion here ends only this helper, not the calling test.
  void rules(std::string_view dir_path, std::string_view gitignore) {
    const std::uint8_t id = next_id++;
    blobs.put(id, gitignore);
    const std::vector<TreeItem> entries{file(".gitignore", id)};
    ASSERT_TRUE(tracker.probe_dir(dir_path, find_ignore_files(entries), blobs.reader()).has_value());
  }
};

// The search runs from the path's own directory up to the root and stops at the first directory
// with a matching rule. For sub/keep.log, "!keep.log" in sub answers first, so the root's "*.log"
// is not reached; sub/other.log matches nothing in sub and falls through to it.
TEST_F(TrackerTest, NearestDirectoryDecidesThenGlobal) {
  rules("", "*.log\nbuild/\n!.DS_Store\n");
  rules("sub", "!keep.log\n");
  // Differs from git, where a file can't be re-included once its parent directory is excluded.
  // Here build/keep.txt is decided by build's own rule before the root's "build/" is considered.
  rules("build", "!keep.txt\n");
  rules("a", "b/\n*\n");

  struct Case {
    const char* what;
    const char* path;
    // Needed because a pattern with a trailing slash, such as "b/", matches directories only.
    bool is_dir;
    bool ignored;
  };
  const Case cases[] = {
      {"sub re-includes before the root's *.log", "sub/keep.log", false, false},
      {"sub has no match, the root ignores", "sub/other.log", false, true},
      {"sub's rule stays in sub", "x/keep.log", false, true},
      {"a root rule overrides the global rules", ".DS_Store", false, false},
      {"the root's unanchored rule holds at any depth", "x/.DS_Store", false, false},
      {"global rules when no directory decides", "x/a.swp", false, true},
      {"nearer directory re-includes in an ignored directory", "build/keep.txt", false, false},
      {"ignored through its directory", "build/other.txt", false, true},
      {"a's rule b/ on a directory", "a/b", true, true},
      {"a's rule b/ through the parent", "a/b/c.txt", false, true},
      {"a's rule * names files too", "a/x", false, true},
      {"a directory's own rules never decide about it", "a", true, false},
      {"the guard is consulted only when no directory decides", "a/.orvixignore", false, true},
      {"no rule at all", "README.md", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tracker.is_ignored_path(c.path, c.is_dir), c.ignored) << c.what << ": " << c.path;
  }
}

TEST_F(TrackerTest, ProbeJoinsGitignoreThenOrvixignore) {
  orvix::platform::testing::RecordingScope capture;
  blobs.put(1, "*.tmp");  // no final line feed: the join adds one
  blobs.put(2, "!keep.tmp\n");
  // Listed in the opposite order on purpose: the join must not follow the listing. The last
  // matching pattern wins, so "!keep.tmp" has to come after "*.tmp" to have an effect.
  const std::vector<TreeItem> entries{dir("src", 9), file(".orvixignore", 2), file(".gitignore", 1)};
  ASSERT_TRUE(tracker.probe_dir("d", find_ignore_files(entries), blobs.reader()).has_value());
  EXPECT_FALSE(tracker.is_ignored_path("d/keep.tmp", false));
  EXPECT_TRUE(tracker.is_ignored_path("d/other.tmp", false));
  EXPECT_FALSE(tracker.is_ignored_path("other.tmp", false));
  const auto loaded = capture.recorder->with_message("loaded per-dir ignore rules");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].field_text("dir_path"), "d");
  EXPECT_EQ(loaded[0].field_text("bytes"), "16");  // 5 + 1 + 10
  EXPECT_EQ(tracker.dir_rules("d")->root(), "/orvix/d/");
}

TEST_F(TrackerTest, ProbeTextJoinCases) {
  struct Case {
    const char* what;
    std::optional<std::string> gitignore;
    std::optional<std::string> orvixignore;
    std::optional<std::uint64_t> bytes;  // none: no rules, no event
  };
  const Case cases[] = {
      {"no ignore files", std::nullopt, std::nullopt, std::nullopt},
      {"both empty", "", "", std::nullopt},
      {"empty .gitignore: no separator", "", "x\n", 2},
      {"only .gitignore", "x\n", std::nullopt, 2},
      {"invalid UTF-8 .gitignore is skipped", "\xff\xfe", "x\n", 2},
  };
  for (const auto& c : cases) {
    // Each case needs its own tracker, since all of them probe "" and a probed directory is not
    // read again. With no global matcher, only the blobs supply rules.
    IgnoreTracker fresh(nullptr);
    FakeBlobs fake;
    std::vector<TreeItem> entries;
    if (c.gitignore) {
      fake.put(1, *c.gitignore);
      entries.push_back(file(".gitignore", 1));
    }
    if (c.orvixignore) {
      fake.put(2, *c.orvixignore);
      entries.push_back(file(".orvixignore", 2));
    }
    orvix::platform::testing::RecordingScope capture;
    ASSERT_TRUE(fresh.probe_dir("", find_ignore_files(entries), fake.reader()).has_value()) << c.what;
    // Finding no rules still counts as a completed probe.
    EXPECT_TRUE(fresh.is_probed("")) << c.what;
    const auto loaded = capture.recorder->with_message("loaded per-dir ignore rules");
    if (c.bytes) {
      ASSERT_EQ(loaded.size(), 1u) << c.what;
      EXPECT_EQ(loaded[0].field_text("bytes"), std::to_string(*c.bytes)) << c.what;
      EXPECT_NE(fresh.dir_rules(""), nullptr) << c.what;
    } else {
      EXPECT_TRUE(loaded.empty()) << c.what;
      EXPECT_EQ(fresh.dir_rules(""), nullptr) << c.what;
    }
  }
}

TEST_F(TrackerTest, NonUtf8FileWarnsByName) {
  orvix::platform::testing::RecordingScope capture;
  // 0xC3 opens a two-byte sequence, but "(" is no continuation byte, so the text is invalid UTF-8.
  blobs.put(1, "ok\xc3(\n");
  blobs.put(2, "!keep\n*.o\n");
  const std::vector<TreeItem> entries{file(".gitignore", 1), file(".orvixignore", 2)};
  ASSERT_TRUE(tracker.probe_dir("", find_ignore_files(entries), blobs.reader()).has_value());
  const auto warned = capture.recorder->with_message("non-utf8 ignore blob, skipping");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field_text("name"), ".gitignore");
  EXPECT_FALSE(warned[0].field_text("err").empty());
  // The bad file costs only its own rules: the probe succeeds and the other file still applies.
  EXPECT_TRUE(tracker.is_ignored_path("x.o", false));
}

// ID 1 has no blob, so trying to read the directory named .gitignore would fail the probe as well
// as raise the count.
TEST_F(TrackerTest, EntriesThatAreNoBlobsAreNotRead) {
  blobs.put(2, "*.o\n");
  const std::vector<TreeItem> entries{dir(".gitignore", 1), file(".orvixignore", 2)};
  ASSERT_TRUE(tracker.probe_dir("", find_ignore_files(entries), blobs.reader()).has_value());
  EXPECT_EQ(blobs.reads.load(), 1);
  EXPECT_TRUE(tracker.is_ignored_path("x.o", false));
}

TEST_F(TrackerTest, ProbedDirectoryIsNotReadAgain) {
  // An empty listing marks the directory probed; the real listing later changes nothing.
  ASSERT_TRUE(tracker.probe_dir("", {}, blobs.reader()).has_value());
  blobs.put(1, "*.o\n");
  const std::vector<TreeItem> entries{file(".gitignore", 1)};
  ASSERT_TRUE(tracker.probe_dir("", find_ignore_files(entries), blobs.reader()).has_value());
  EXPECT_EQ(blobs.reads.load(), 0);
  EXPECT_FALSE(tracker.is_ignored_path("x.o", false));
}

TEST_F(TrackerTest, FailedReadIsReturnedAndLeavesTheDirectoryUnprobed) {
  orvix::platform::testing::RecordingScope capture;
  blobs.put(2, "*.o\n");
  const std::vector<TreeItem> entries{file(".gitignore", 1), file(".orvixignore", 2)};  // blob 1 fails
  auto first = tracker.probe_dir("d", find_ignore_files(entries), blobs.reader());
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().display().find("blob read failed"), std::string::npos);
  const auto warned = capture.recorder->with_message("failed to read ignore blob");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field_text("name"), ".gitignore");
  EXPECT_EQ(warned[0].field_text("dir_path"), "d");
  EXPECT_FALSE(tracker.is_probed("d"));
  // Nothing partial is kept: the readable .orvixignore leaves no rules behind either.
  EXPECT_EQ(tracker.dir_rules("d"), nullptr);

  // The next probe reads again and, once the blob reads, stores the rules.
  blobs.put(1, "*.a\n");
  ASSERT_TRUE(tracker.probe_dir("d", find_ignore_files(entries), blobs.reader()).has_value());
  EXPECT_TRUE(tracker.is_probed("d"));
  EXPECT_TRUE(tracker.is_ignored_path("d/x.a", false));
  EXPECT_TRUE(tracker.is_ignored_path("d/x.o", false));
}

TEST_F(TrackerTest, FirstStoredRulesStay) {
  // A matcher without patterns, so d/x would turn ignored if the probe's "*" replaced it.
  tracker.load_dir_rules("d", *IgnoreMatcherBuilder("/orvix/d/").build());
  rules("d", "*\n");  // the probe's matcher is dropped: "d" has rules already
  EXPECT_FALSE(tracker.is_ignored_path("d/x", false));
  EXPECT_TRUE(tracker.is_probed("d"));
}

TEST(IgnoreTrackers, RepositoryWithoutTrackerGetsGlobalRules) {
  IgnoreTrackers<std::string> trackers(compile_global_ignore_matcher(default_ignore_text()));
  EXPECT_TRUE(trackers.is_ignored("acme/widgets", ".DS_Store", false));
  EXPECT_TRUE(trackers.is_ignored("acme/widgets", "sub/core", false));
  EXPECT_FALSE(trackers.is_ignored("acme/widgets", "README.md", false));
  // Asking about a path must not create a tracker.
  EXPECT_FALSE(trackers.has_tracker("acme/widgets"));

  // Rules of a probed directory count until the tracker is cleared; the global rules stay.
  auto tracker = trackers.get_or_create("acme/widgets");
  EXPECT_EQ(trackers.get_or_create("acme/widgets"), tracker);
  FakeBlobs blobs;
  blobs.put(1, "*.log\n!.DS_Store\n");
  const std::vector<TreeItem> entries{file(".gitignore", 1)};
  ASSERT_TRUE(tracker->probe_dir("", find_ignore_files(entries), blobs.reader()).has_value());
  EXPECT_TRUE(trackers.is_ignored("acme/widgets", "x.log", false));
  EXPECT_FALSE(trackers.is_ignored("acme/widgets", ".DS_Store", false));
  // Rules stay with their repository key.
  EXPECT_FALSE(trackers.is_ignored("acme/other", "x.log", false));

  trackers.clear("acme/widgets");
  EXPECT_FALSE(trackers.has_tracker("acme/widgets"));
  EXPECT_FALSE(trackers.is_ignored("acme/widgets", "x.log", false));
  EXPECT_TRUE(trackers.is_ignored("acme/widgets", ".DS_Store", false));
  // A fresh tracker reads every directory anew.
  auto fresh = trackers.get_or_create("acme/widgets");
  // The local pointer keeps the old tracker alive after clear, so the new one can't reuse its
  // address and compare equal by chance.
  EXPECT_NE(fresh, tracker);
  EXPECT_FALSE(fresh->is_probed(""));
}

TEST(IgnoreTrackers, ConcurrentFirstUseMakesOneTracker) {
  IgnoreTrackers<std::string> trackers(nullptr);
  // Sized before the threads start: each writes its own slot, so no lock is needed and nothing
  // reallocates.
  std::vector<std::shared_ptr<IgnoreTracker>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while threads run.
    threads.emplace_back([&, i] { got[i] = trackers.get_or_create("acme/widgets"); });
  }
  for (auto& t : threads) t.join();
  // If lookup and insertion were separate steps, two threads could each make a tracker and rules
  // loaded into one would be lost to the other.
  for (const auto& t : got) EXPECT_EQ(t, got[0]);
}

}  // namespace
}  // namespace orvixfs_core::orvix_data
