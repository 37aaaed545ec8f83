// Construction of file systems and the start-up realisation of their layouts, against the fake
// service.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "orvixfs-core/layout/layout_document.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "orvixfs-core/prefetch/prefetch.h"
#include "tests/unit/orvixfs-core/fs_fixture.h"
#include "tests/unit/platform/recording_subscriber.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(FsTest, RootIsInodeOneAndTheFirstRealisedNodeTwo) {
  seed("widgets", {{"a.txt", "alpha"}});
  auto ll = must_build(R"({"/w": )" + repo_spec("widgets") + "}");
  ASSERT_NE(ll, nullptr);
  auto root = ll->lookup_ops().getattr(ll->inode_ops().root());
  ASSERT_TRUE(root) << root.error().display();
  EXPECT_EQ(root->addr, 1u);
  EXPECT_FALSE(root->parent.has_value());
  EXPECT_EQ(root->kind, InodeKind::Directory);
  EXPECT_EQ(root->mode, 0755);
  EXPECT_EQ(root->size, 0u);
  EXPECT_EQ(root->uid, ll->parts().options.uid);
  EXPECT_EQ(root->gid, ll->parts().options.gid);
  auto w = walk(*ll, "/w");
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(w->attr.addr, 2u);
  // Realised at start-up; the lookup only finds it.
  EXPECT_EQ(calls("OpenRepo"), 2u);  // resolution, then the open
  auto a = walk(*ll, "/w/a.txt");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->attr.addr, 3u);
  auto missing = ll->lookup_ops().lookup(ll->inode_ops().root(), "nope");
  ASSERT_FALSE(missing);
  const auto* not_found = missing.error().get<LlError::PathNotFound>();
  ASSERT_NE(not_found, nullptr);
  EXPECT_EQ(not_found->parent, 1u);
}

TEST_F(FsTest, InvalidLayoutFailsBeforeAnythingIsMade) {
  auto opts = options("{}");
  auto entries = layout::read_layout_document(R"({"relative": )" + repo_spec("r") + "}");
  ASSERT_TRUE(entries);
  opts.layout.entries = std::move(*entries);
  auto ll = build(std::move(opts));
  ASSERT_FALSE(ll);
  EXPECT_NE(ll.error().get<LlError::InvalidConfig>(), nullptr) << ll.error().display();
  EXPECT_TRUE(entries_of(tmp()).empty());
  EXPECT_EQ(calls("OpenRepo"), 0u);
}

TEST_F(FsTest, AFailingRepositoryAbortsConstructionAndLeavesNoScratchDirectories) {
  for (const auto* name : {"r0", "r1", "r3"}) seed(name, {{"f", "x"}});
  // r2 is missing: its resolution fails the construction.
  auto ll = build(options(R"({"/a": )" + repo_spec("r0") + R"(, "/b": )" + repo_spec("r1") + R"(, "/c": )" + repo_spec("r2") +
                          R"(, "/d": )" + repo_spec("r3") + "}"));
  ASSERT_FALSE(ll);
  EXPECT_NE(ll.error().get<LlError::Data>(), nullptr) << ll.error().display();
  EXPECT_TRUE(entries_of(tmp()).empty());
  // A failure while realising (after the heaps exist) also removes this instance's directories.
  fake().control("reset");
  seed("r0", {{"f", "x"}});
  auto opts = options(R"({"/a": )" + repo_spec("r0") + "}");
  fake().control("fault", {{"rpc", "OpenRepo"}, {"steps", json::array({json::object(), {{"status", "NOT_FOUND"}}})}});
  auto failed = build(std::move(opts));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(entries_of(tmp()).empty()) << entries_of(tmp()).size();
}

TEST_F(FsTest, TwoFileSystemsOnOneDiskCacheKeepTheirOwnScratchDirectories) {
  seed("widgets", {{"a.txt", "alpha"}});
  const fs::path cache = tmp() / "cache";
  const std::string layout = R"({"/w": )" + repo_spec("widgets") + "}";
  auto first = build(options(layout, {}, DiskCacheRequest{cache, std::nullopt}));
  ASSERT_TRUE(first) << first.error().display();
  auto second = build(options(layout, {}, DiskCacheRequest{cache, std::nullopt}));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(entries_of(cache / "wal").size(), 2u);
  EXPECT_EQ(entries_of(cache / "ephemeral").size(), 2u);
  // Dropping one removes its own directories only.
  first->reset();
  EXPECT_EQ(entries_of(cache / "wal").size(), 1u);
  EXPECT_EQ(entries_of(cache / "ephemeral").size(), 1u);
  EXPECT_TRUE(fs::exists(cache));
  auto still = walk(**second, "/w/a.txt");
  EXPECT_TRUE(still) << still.error().display();
}

// A cache that cannot be built fails the construction with the build's own error: a second file
// system given the disk cache of the first with a size of its own finds the cache locked.
TEST_F(FsTest, ACacheThatCannotBeBuiltFailsWithTheBuildsError) {
  seed("widgets", {{"a.txt", "alpha"}});
  const fs::path cache = tmp() / "cache";
  const std::string layout = R"({"/w": )" + repo_spec("widgets") + "}";
  auto first = build(options(layout, {}, DiskCacheRequest{cache, std::nullopt}));
  ASSERT_TRUE(first) << first.error().display();
  auto second = build(options(layout, {}, DiskCacheRequest{cache, std::uint64_t{64} << 20}));
  ASSERT_FALSE(second);
  const std::string text = second.error().display();
  EXPECT_TRUE(text.starts_with("system error: ")) << text;
  EXPECT_NE(text.find("lock"), std::string::npos) << text;
  EXPECT_EQ(text.find("internal orvix bug"), std::string::npos) << text;
  const auto* data = second.error().get<LlError::Data>();
  ASSERT_NE(data, nullptr) << text;
  const auto* fault = data->error.get<orvix_data::DataError::Fault>();
  ASSERT_NE(fault, nullptr) << text;
  EXPECT_EQ(fault->fault.kind(), errors::Fault::Kind::System);
}

// One prefetch walk may fetch what the blobs cache holds: its share of the memory (four fifths)
// plus its share of the disk cache.
TEST_F(FsTest, PrefetchBudgetIsTheBlobCachesMemoryPlusDisk) {
  seed("widgets", {{"a.txt", "alpha"}});
  const std::string layout = R"({"/w": )" + repo_spec("widgets") + "}";
  constexpr std::uint64_t kMiB = 1u << 20;
  struct Case {
    const char* what;
    std::optional<std::uint64_t> disk;
    std::uint64_t budget;
  } cases[] = {{"memory and disk", 160 * kMiB, 4 * kMiB + 128 * kMiB}, {"memory only", std::nullopt, 4 * kMiB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<DiskCacheRequest> disk;
    if (c.disk) disk = DiskCacheRequest{tmp() / c.what, c.disk};
    auto opts = options(layout, {}, std::move(disk));
    opts.cache.memory.value = MemoryCacheSetting::Fixed{5 * kMiB};
    opts.prefetch_enabled = true;
    auto ll = build(std::move(opts));
    ASSERT_TRUE(ll) << ll.error().display();
    ASSERT_NE((*ll)->parts().prefetcher, nullptr);
    EXPECT_EQ((*ll)->parts().prefetcher->byte_budget(), c.budget);
    (*ll)->parts().prefetcher->close();
  }
}

TEST_F(FsTest, WithoutDiskCacheEachFileSystemHasItsOwnTemporaryDirectories) {
  seed("widgets", {{"a.txt", "alpha"}});
  const std::string layout = R"({"/w": )" + repo_spec("widgets") + "}";
  auto first = must_build(layout);
  auto second = must_build(layout);
  const auto names = entries_of(tmp());
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("orvixfs-wal-"); }), 2);
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("orvixfs-ephemeral-"); }),
            2);
  // The log is in place for every reader once construction returns.
  EXPECT_TRUE(first->staging_ops().file_wal().has_value());
}

// Eight top-level realisations at once, the nested ones afterwards in component order even when
// the first top-level one finishes last.
TEST_F(FsTest, TopLevelRealisesEightAtOnceAndKeepsStartOrder) {
  std::string layout = "{";
  for (int i = 0; i < 9; ++i) {
    const std::string top = "t" + std::to_string(i);
    const std::string sub = "s" + std::to_string(i);
    seed(top, {{"f", "x"}});
    seed(sub, {{"f", "y"}});
    if (i > 0) layout += ", ";
    layout += "\"/" + top + "\": " + repo_spec(top, "ro", R"(, "subPaths": {"n": )" + repo_spec(sub) + "}");
  }
  layout += "}";
  std::mutex mutex;
  std::condition_variable cv;
  int in_flight = 0;
  int max_in_flight = 0;
  int top_arrived = 0;
  std::vector<std::string> nested;
  auto hook = [&](LookupOps::RealizeStep, std::string_view name) {
    std::unique_lock lock(mutex);
    if (name == "n") {
      nested.push_back("n");
      return;
    }
    ++in_flight;
    ++top_arrived;
    max_in_flight = std::max(max_in_flight, in_flight);
    cv.notify_all();
    // Everyone waits for eight arrivals; the first one also for the ninth, so it ends last.
    const int needed = name == "t0" ? 9 : 8;
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return top_arrived >= needed; });
    --in_flight;
    cv.notify_all();
  };
  auto ll = build(options(layout), nullptr, hook);
  ASSERT_TRUE(ll) << ll.error().display();
  EXPECT_EQ(max_in_flight, 8);
  EXPECT_EQ(top_arrived, 9);
  EXPECT_EQ(nested.size(), 9u);
  // The nested endpoints were realised in the order of their parents.
  std::vector<std::uint64_t> nested_inos;
  for (int i = 0; i < 9; ++i) {
    auto n = walk(**ll, "/t" + std::to_string(i) + "/n");
    ASSERT_TRUE(n) << n.error().display();
    nested_inos.push_back(n->attr.addr);
  }
  EXPECT_TRUE(std::is_sorted(nested_inos.begin(), nested_inos.end()));
}

// A scaffolding directory at the top level makes the whole realisation sequential, breadth first.
TEST_F(FsTest, ScaffoldingAtTheTopRealisesBreadthFirst) {
  for (const auto* name : {"m1", "m2", "m3"}) seed(name, {{"f", "x"}});
  std::vector<std::string> order;
  auto hook = [&](LookupOps::RealizeStep, std::string_view name) { order.emplace_back(name); };
  auto ll =
      build(options(R"({"/s/y": )" + repo_spec("m2") + R"(, "/s/x": )" + repo_spec("m1") + R"(, "/t": )" + repo_spec("m3") + "}"),
            nullptr, hook);
  ASSERT_TRUE(ll) << ll.error().display();
  EXPECT_EQ(order, (std::vector<std::string>{"t", "x", "y"}));
  auto s = walk(**ll, "/s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->attr.kind, InodeKind::Directory);
  auto x = walk(**ll, "/s/x/f");
  EXPECT_TRUE(x) << x.error().display();
  // The scaffolding holds nothing but its layout children.
  EXPECT_NE(walk(**ll, "/s/f").error().get<LlError::PathNotFound>(), nullptr);
}

// A mount below a mount: the enclosing repository's entry of that name must be a directory; a
// directory there is replaced by the endpoint, its inode retired.
TEST_F(FsTest, MountBelowAMount) {
  struct Case {
    const char* name;
    json outer_files;
    bool builds;
  };
  for (const auto& c : {Case{"directory", {{"inner", {{"x.txt", "x"}}}, {"o.txt", "o"}}, true},
                        Case{"absent", {{"o.txt", "o"}}, true}, Case{"file", {{"inner", "a file"}}, false}}) {
    SCOPED_TRACE(c.name);
    fake().control("reset");
    seed("outer", c.outer_files);
    seed("inner", {{"i.txt", "i"}});
    auto observer = std::make_shared<Observed>();
    auto ll =
        build(options(R"({"/o": )" + repo_spec("outer", "ro", R"(, "subPaths": {"inner": )" + repo_spec("inner") + "}") + "}"),
              observer);
    if (!c.builds) {
      ASSERT_FALSE(ll);
      const auto* bad = ll.error().get<LlError::LayoutAncestorNotDirectory>();
      ASSERT_NE(bad, nullptr) << ll.error().display();
      EXPECT_EQ(bad->path, "/o/inner");
      EXPECT_EQ(bad->kind, InodeKind::File);
      continue;
    }
    ASSERT_TRUE(ll) << ll.error().display();
    auto inner = walk(**ll, "/o/inner/i.txt");
    ASSERT_TRUE(inner) << inner.error().display();
    EXPECT_EQ(inner->attr.size, 1u);
    EXPECT_NE(walk(**ll, "/o/inner/x.txt").error().get<LlError::PathNotFound>(), nullptr);
    EXPECT_TRUE(walk(**ll, "/o/o.txt"));
  }
}

// Watchers that stopped make the next lookup realise the endpoint again: same number, its
// references kept, and a branched mount does not branch again.
class Unwatched : public RealtimeHooks {
 public:
  bool realtime_repo_state(OrvixLL&, std::string_view, std::string_view) override { return watched.load(); }
  std::expected<void, LlError> restart_realtime_if_needed(OrvixLL&, std::string_view, std::string_view) override {
    restarts.fetch_add(1);
    return {};
  }
  std::expected<void, LlError> refresh_after_stale_write(OrvixLL&, std::string_view, std::string_view) override {
    refreshes.fetch_add(1);
    return {};
  }
  std::atomic<bool> watched{true};
  std::atomic<int> restarts{0};
  std::atomic<int> refreshes{0};
};

TEST_F(FsTest, ReRealisationAfterWatchersStopKeepsTheInodeAndBranchesOnce) {
  seed("widgets", {{"a.txt", "alpha"}});
  auto ll = must_build(R"({"/b": )" + repo_spec("widgets", "rw", R"(, "branchedFrom": {"bookmark": "main"})") + "}");
  ASSERT_NE(ll, nullptr);
  EXPECT_EQ(calls("CreateChange"), 1u);
  auto first = walk(*ll, "/b");
  ASSERT_TRUE(first) << first.error().display();
  auto hooks = std::make_shared<Unwatched>();
  ll->realtime_ops().set_realtime_hooks(hooks);
  hooks->watched = false;
  auto again = walk(*ll, "/b");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->attr.addr, first->attr.addr);
  EXPECT_EQ(hooks->restarts.load(), 1);
  EXPECT_EQ(calls("CreateChange"), 1u);
  // Both references count on the one record, updated in place.
  auto snapshot = ll->inode_ops().inode_snapshot(first->attr.addr);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->refcount, 2u);
  EXPECT_TRUE(ll->lookup_ops().getattr(first->inode));
  auto file = walk(*ll, "/b/a.txt");
  EXPECT_TRUE(file) << file.error().display();
}

// A Default mount follows the configuration's entry for its repository; an `at` mount wins over it.
TEST_F(FsTest, MountRevisionSourceFollowsPlanThenConfiguration) {
  struct Case {
    const char* name;
    std::string extra;
    std::size_t create_changes;
  };
  layout::RepoMountSpec branched{
      .name = "widgets",
      .branch = layout::BranchSpec{layout::RevisionSpec{layout::RevisionSpec::Bookmark{"main"}}, std::nullopt, std::nullopt},
      .read_only = false};
  for (const auto& c : {Case{"default plan", "", 1}, Case{"at plan", R"(, "at": {"bookmark": "main"})", 0}}) {
    SCOPED_TRACE(c.name);
    fake().control("reset");
    seed("widgets", {{"a.txt", "alpha"}});
    auto ll = must_build(R"({"/w": )" + repo_spec("widgets", "rw", c.extra) + "}", {branched});
    ASSERT_NE(ll, nullptr);
    EXPECT_EQ(calls("CreateChange"), c.create_changes);
  }
}

// ensure_repo_opened: one OpenRepo for concurrent first opens; the configured entry's revision.
TEST_F(FsTest, EnsureRepoOpenedOpensOnceWithTheConfiguredRevision) {
  auto seeded = seed("solo", {{"a.txt", "alpha"}});
  fake().control("writer_create_change", {{"repo", seeded["repo_id"]}, {"bookmark", "feature"}});
  layout::RepoMountSpec at_feature{.name = "solo", .at = layout::RevisionSpec{layout::RevisionSpec::Bookmark{"feature"}}};
  auto ll = must_build("{}", {at_feature});
  ASSERT_NE(ll, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (ll->realtime_ops().ensure_repo_opened("acme", "solo")) ok.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  auto opens = requests("OpenRepo");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].value("bookmark", ""), "feature");
  // An unknown repository is the data layer's error, and nothing stays locked.
  auto missing = ll->realtime_ops().ensure_repo_opened("acme", "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().get<LlError::Data>(), nullptr);
  seed("nope", {{"b", "b"}});
  EXPECT_TRUE(ll->realtime_ops().ensure_repo_opened("acme", "nope"));
}

// Construction reports the global ignore matcher it compiled, feeds the gauges of the trees and
// blobs caches, and builds the conflicts cache on the disk pool.
TEST_F(FsTest, ConstructionReportsTheMatcherFeedsCacheGaugesAndBuildsTheConflictsCache) {
  seed("widgets", {{"a.txt", "alpha"}});
  const std::string layout = R"({"/w": )" + repo_spec("widgets") + "}";
  struct Case {
    const char* what;
    bool rules;
    std::uint64_t rule_count;
  } cases[] = {{"the default rules", true, 38}, {"no rules", false, 0}};
  for (const auto& c : cases) {
    auto recorder = std::make_shared<orvix::platform::testing::RecordingSubscriber>();
    orvix::platform::tracing::ScopedSubscriber scoped(recorder);
    auto opts = options(layout, {}, DiskCacheRequest{tmp() / c.what, std::nullopt});
    if (!c.rules) opts.ignore_rules.reset();
    auto ll = build(std::move(opts));
    ASSERT_TRUE(ll) << ll.error().display();
    std::vector<orvix::platform::testing::RecordedEvent> compiled;
    for (auto& e : recorder->take_events()) {
      if (e.message == "compiled global orvixignore matcher") compiled.push_back(std::move(e));
    }
    ASSERT_EQ(compiled.size(), 1u) << c.what;
    EXPECT_EQ(compiled[0].level, orvix::platform::tracing::Level::Info);
    EXPECT_EQ(compiled[0].target, "orvixfs_core::orvix_data");
    ASSERT_EQ(compiled[0].fields.size(), 2u);
    EXPECT_EQ(compiled[0].fields[0].name, "rule_count");
    EXPECT_EQ(compiled[0].fields[0].value, c.rule_count) << c.what;
    EXPECT_EQ(compiled[0].fields[1].name, "enabled");
    EXPECT_EQ(compiled[0].fields[1].value, c.rules) << c.what;

    const auto& metrics = (*ll)->parts().cache_metrics;
    ASSERT_NE(metrics, nullptr);
    const auto blobs_capacity = metrics->read({"hybrid_cache_capacity_bytes", {"blobs"}});
    ASSERT_TRUE(blobs_capacity) << metrics->debug_form();
    EXPECT_GT(*blobs_capacity, 0u);
    EXPECT_TRUE(metrics->read({"hybrid_cache_usage_bytes", {"trees"}})) << metrics->debug_form();
    EXPECT_TRUE((*ll)->parts().conflict_cache.store().engine().has_disk_tier()) << c.what;
    EXPECT_TRUE(fs::is_directory(tmp() / c.what / "conflicts")) << c.what;
  }
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
