// Tree listings and blob prefetch through the caches, and the conflicts cache's settings.

#include <array>
#include <atomic>
#include <thread>

#include "tests/unit/orvixfs-core/data_fixture.h"
#include "tests/unit/platform/recording_subscriber.h"

namespace orvixfs_core::testing {
namespace {

using orvix_data::EMPTY_TREE_OID;
namespace cache = orvix_data::cache;
namespace tracing = orvix::platform::tracing;

// Builds one directory entry in the JSON form of a ListTree reply. Kind and mode are passed as raw
// numbers, so a test can combine them in ways the data layer refuses; the size is the same for all
// of them because no test here looks at it.
json entry(const std::string& name, int kind, int mode, const std::string& oid_hex) {
  return {{"name", name}, {"kind", kind}, {"mode", mode}, {"target_oid", {{"value", oid_hex}}}, {"size_bytes", 3}};
}

class DataReadTest : public DataTest {
 protected:
  // Reads the OID from seeded_ at the time of the call, so a test that seeds the repository again
  // gets the new root without further steps.
  vcs_proto::TreeOid root() const { return tree_hex(seeded_["tree_oid"].get<std::string>()); }
};

TEST_F(DataReadTest, ConcurrentListingsMakeOneCall) {
  open();
  clear_journal();
  // The delay keeps the first call in flight while the other readers arrive. Without it a late
  // reader could find a finished entry, and the test would no longer exercise the shared fetch.
  fault("ListTree", json::array({{{"delay_ms", 100}, {"pass", true}}}));
  constexpr int kReaders = 10;
  // Each thread writes its own element and the results are read after the joins, so no lock is
  // needed. A failed listing leaves 0 and shows up in the size check.
  std::vector<std::size_t> sizes(kReaders, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      auto listed = data_->list_tree("acme", "widgets", root());
      if (listed) sizes[i] = (*listed)->size();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls("ListTree"), 1u);
  for (auto size : sizes) EXPECT_EQ(size, 2u);
  EXPECT_EQ(data_->trees().tree_cache_misses(), 1u);
  // A reader that waited on another's fetch counts as a hit: ten readers give one miss and nine
  // hits.
  EXPECT_EQ(data_->trees().tree_cache_hits(), kReaders - 1u);

  // The bundle came along: the subtree is a hit.
  auto listed = data_->list_tree("acme", "widgets", root());
  ASSERT_TRUE(listed);
  const auto& dir = (*listed)->at(1);
  ASSERT_EQ(dir.name, "dir");
  auto sub = data_->list_tree("acme", "widgets", std::get<vcs_proto::TreeOid>(dir.oid));
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)->size(), 1u);
  EXPECT_EQ(calls("ListTree"), 1u);
}

TEST_F(DataReadTest, AFailedFetchIsRetriedByTheNextWaiter) {
  open();
  clear_journal();
  // The first fetch is held until the second caller waits on it, then fails.
  fault("ListTree", json::array({{{"hang", true}}}));
  std::array<std::optional<std::string>, 2> errors;
  // An array of bool gives each thread an object of its own. The packed bits of a
  // std::vector<bool> could not be written from two threads without a race.
  std::array<bool, 2> ok{};
  std::atomic<bool> second_done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto r = data_->list_tree("acme", "widgets", root());
      ok[i] = r.has_value();
      if (!r) errors[i] = r.error().display();
      if (i == 1) second_done = true;
    });
    // The second thread starts after the first call is held, which fixes the roles: index 0 does
    // the fetch and index 1 waits on it.
    if (i == 0) wait_held("ListTree");
  }
  // The wait also ends when the second caller has returned, so a caller that did not wait fails
  // the next check instead of running into the timeout.
  eventually([&] { return data_->trees().tree_fetch_waiting(root()) == 1 || second_done.load(); });
  EXPECT_FALSE(second_done.load()) << "the second caller waits for the first fetch";
  // The checks before the joins are EXPECTs: an ASSERT would leave the test with threads still
  // joinable, and their destructors would end the process.
  EXPECT_EQ(calls("ListTree"), 1u);
  release_held("ListTree", "PERMISSION_DENIED");
  for (auto& t : threads) t.join();
  // The first caller got the failure; the waiter missed again and fetched itself.
  EXPECT_TRUE(ok[1]) << errors[1].value_or("");
  ASSERT_FALSE(ok[0]);
  ASSERT_TRUE(errors[0]);
  EXPECT_TRUE(errors[0]->starts_with("list_tree on " + root().to_hex() + " in acme/widgets: ")) << *errors[0];
  EXPECT_EQ(calls("ListTree"), 2u);
}

// The repository was not opened, so this listing succeeds only because the empty tree is answered
// before the repository state is looked up. The counters show that the tree cache is not consulted
// either.
TEST_F(DataReadTest, EmptyTreeIsLocal) {
  auto listed = data_->list_tree("acme", "unopened", EMPTY_TREE_OID);
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed)->empty());
  EXPECT_EQ(calls("ListTree"), 0u);
  EXPECT_EQ(data_->trees().tree_cache_misses() + data_->trees().tree_cache_hits(), 0u);
}

// A submodule or an unknown mode is left out with a WARN; the rest of the directory lists, and
// a bundled tree with such an entry is cached without it. A bundled tree without OID is skipped.
TEST_F(DataReadTest, BadEntriesAreLeftOut) {
  open();
  const std::string blob(40, 'b');
  const std::string sub(40, 'c');
  // Modes come in two spellings: 33188 is octal 100644 as a plain number, while 100755 carries the
  // octal digits in decimal. Both are accepted here, whereas 33152 (octal 100600) and 160000 are
  // not. The second bundled tree has no tree_oid, so there is no key to cache it under.
  const json reply = {
      {"entries", json::array({entry("ok.txt", 1, 33188, blob), entry("module", 3, 160000, blob), entry("odd", 1, 33152, blob),
                               entry("sub", 2, 16384, sub)})},
      {"tree_bundle",
       {{"trees", json::array({{{"tree_oid", {{"value", sub}}},
                                {"entries", json::array({entry("x", 1, 100755, blob), entry("m", 1, 160000, blob)})}},
                               {{"entries", json::array({entry("y", 1, 100644, blob)})}}})}}}};
  fault("ListTree", json::array({{{"reply", reply}}}));
  auto recorder = std::make_shared<orvix::platform::testing::RecordingSubscriber>(tracing::Level::Warn);
  tracing::ScopedSubscriber scoped(recorder);
  auto listed = data_->list_tree("acme", "widgets", root());
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ((*listed)->size(), 2u);
  EXPECT_EQ((*listed)->at(0).name, "ok.txt");
  EXPECT_EQ((*listed)->at(1).name, "sub");
  auto hidden = data_->hidden_entry_names("acme", "widgets", root());  // remembered, not shown
  ASSERT_TRUE(hidden);
  EXPECT_EQ(*hidden, (std::vector<std::string>{"module", "odd"}));
  // Served from the bundle of the first reply, which is why the call count below stays at one.
  // Entry "m" was dropped before the tree was cached, leaving "x" alone.
  auto bundled = data_->list_tree("acme", "widgets", tree_hex(sub));
  ASSERT_TRUE(bundled);
  ASSERT_EQ((*bundled)->size(), 1u);
  EXPECT_EQ((*bundled)->at(0).kind, vcs_proto::EntryKind::file(vcs_proto::FileMode::Executable));
  EXPECT_EQ(calls("ListTree"), 1u);

  std::vector<std::string> warned;
  for (const auto& e : recorder->take_events()) {
    std::string text = e.message;
    for (const auto& f : e.fields) {
      // The entry's name is added where the event has one, so the warning about the tree without
      // an OID stays as its bare message.
      if (f.name == "name") text += ":" + f.value.get<std::string>();
    }
    warned.push_back(text);
  }
  // The order is part of the check: the bundled trees are converted before the listed directory's
  // own entries, so "m" comes ahead of "module" and "odd". Entry "y" gives no warning because its
  // tree is skipped as a whole.
  EXPECT_EQ(warned, (std::vector<std::string>{"tree entry skipped:m", "tree bundle contained a tree without an OID",
                                              "tree entry skipped:module", "tree entry skipped:odd"}));
}

TEST_F(DataReadTest, PrefetchBlob) {
  open();
  auto listed = data_->list_tree("acme", "widgets", root());
  ASSERT_TRUE(listed);
  const auto blob = std::get<vcs_proto::BlobOid>((*listed)->at(0).oid);
  auto first = data_->prefetch_blob("acme", "widgets", blob);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->fetched);
  EXPECT_EQ(first->size, 5u);
  // The second prefetch finds the blob cached: it still reports the size of 5, but fetched is
  // false and GetBlob is not called again.
  auto again = data_->prefetch_blob("acme", "widgets", blob);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->fetched);
  EXPECT_EQ(again->size, 5u);
  EXPECT_EQ(calls("GetBlob"), 1u);
  auto state = data_->repo_state("acme", "widgets");
  // An ordinary read gets the prefetched bytes, so the count of GetBlob calls remains one.
  auto read = data_->read_blob(*state, blob);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->begin(), read->end()), "alpha");
  EXPECT_EQ(calls("GetBlob"), 1u);

  const vcs_proto::BlobOid unknown(oid_from_hex(std::string(40, 'e')));
  auto missing = data_->prefetch_blob("acme", "widgets", unknown);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("get_blob on " + std::string(40, 'e') + " in acme/widgets: "))
      << missing.error().display();
  EXPECT_FALSE(data_->prefetch_blob("acme", "widgets", unknown));
  // One call for the good blob and one for each of the two failed prefetches make three.
  EXPECT_EQ(calls("GetBlob"), 3u) << "a failed fetch is not cached";

  // This read is given the client alone, without the data layer's state. Offset 1 and length 3 cut
  // "lph" out of "alpha".
  auto detached = orvix_data::fetch_detached_blob(*(*state)->client, blob, 1, 3);
  ASSERT_TRUE(detached);
  EXPECT_EQ(std::string(detached->begin(), detached->end()), "lph");
}

TEST_F(DataReadTest, IgnoreFilesOfAListedDirectory) {
  // The fixture's repository is thrown away and seeded again with an ignore file. The data layer
  // is rebuilt as well, so that nothing it holds refers to the earlier content.
  fake().control("reset");
  seeded_ = seed("widgets", {{"files", {{".gitignore", "*.log\n"}, {"keep.txt", "k"}}}});
  data_ = make_data(sdk_);
  open();
  auto listed = data_->list_tree("acme", "widgets", root());
  ASSERT_TRUE(listed);
  // Listing a directory does not load its rules; x.log becomes ignored only after a successful
  // probe.
  EXPECT_FALSE(data_->is_ignored("acme", "widgets", "x.log", false));
  fault("GetBlob", json::array({{{"status", "PERMISSION_DENIED"}}}));
  auto failed = data_->probe_ignore_files("acme", "widgets", "", **listed);
  ASSERT_FALSE(failed) << "a rule file that cannot be read fails the probe";
  // The fault covered one call. The failed probe must not mark the directory as probed, or this
  // one would skip the read and the rule would be missing below.
  ASSERT_TRUE(data_->probe_ignore_files("acme", "widgets", "", **listed));
  EXPECT_TRUE(data_->is_ignored("acme", "widgets", "x.log", false));
  EXPECT_FALSE(data_->is_ignored("acme", "widgets", "keep.txt", false));
  ASSERT_TRUE(data_->probe_ignore_files("acme", "widgets", "", **listed));
  // The failed read and the successful one make two; the third probe adds none.
  EXPECT_EQ(calls("GetBlob"), 2u) << "a probed directory is not read again";
}

TEST(ConflictCacheConfig, Table) {
  using cache::DiskSetting;
  using cache::MemorySetting;
  // One row holds the three settings that go in and the values expected out. A fixed capacity
  // yields a twentieth, rounded down: 1000 and 1001 both give 50, and a disk of 1600 gives 80.
  // Automatic and disabled memory both give 16777216 bytes. A block of 512 is raised to 4096,
  // while 8192 is kept.
  struct Case {
    const char* name;
    MemorySetting memory;
    DiskSetting disk;
    std::uint64_t block;
    std::uint64_t memory_capacity;
    std::optional<std::string> dir;
    std::uint64_t disk_capacity;
    std::uint64_t block_out;
  };
  const Case cases[] = {
      {"defaults", {MemorySetting::Auto{}}, {DiskSetting::Disabled{}}, 512, 16777216, std::nullopt, 0, 4096},
      {"explicit 1000", {MemorySetting::Fixed{1000}}, {DiskSetting::Disabled{}}, 8192, 50, std::nullopt, 0, 8192},
      {"explicit 1001", {MemorySetting::Fixed{1001}}, {DiskSetting::Disabled{}}, 8192, 50, std::nullopt, 0, 8192},
      {"automatic disk", {MemorySetting::Disabled{}}, {DiskSetting::Auto{"/c"}}, 4096, 16777216, "/c/conflicts", 134217728, 4096},
      {"enabled disk", {MemorySetting::Auto{}}, {DiskSetting::Enabled{"/d", 1600}}, 4096, 16777216, "/d/conflicts", 80, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = orvix_data::conflict_cache_config({c.memory, c.disk, c.block});
    EXPECT_EQ(out.memory_capacity, c.memory_capacity);
    EXPECT_EQ(out.disk_dir ? std::optional<std::string>(out.disk_dir->string()) : std::nullopt, c.dir);
    // The disk capacity is compared only for rows with a directory; the 0 in the other rows is a
    // filler and is not checked.
    if (c.dir) {
      EXPECT_EQ(out.disk_capacity, c.disk_capacity);
    }
    EXPECT_EQ(out.block_size, c.block_out);
  }
}

}  // namespace
}  // namespace orvixfs_core::testing
