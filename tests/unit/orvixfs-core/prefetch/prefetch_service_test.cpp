// The prefetcher over the data layer and the fake service.

#include <chrono>
#include <thread>

#include "orvixfs-core/prefetch/prefetch_data_source.h"
#include "tests/unit/orvixfs-core/data_fixture.h"
#include "tests/unit/platform/recording_subscriber.h"

namespace orvixfs_core::testing {
namespace {

namespace cache = orvix_data::cache;
using prefetch::DataPrefetchSource;
using prefetch::PrefetchConfig;
using prefetch::Prefetcher;

// Runs the real prefetcher, data layer and caches, and judges them by the calls that reach the
// service. An answer from a cache shows as a missing call.
class PrefetchServiceTest : public DataTest {
 protected:
  // Declared before the prefetcher so that it is destroyed after it; the prefetcher's work runs on
  // this pool.
  orvix::platform::TaskPool pool{{.name = "prefetch-svc"}};
  std::shared_ptr<cache::BlobCache> blobs;
  std::shared_ptr<Prefetcher> prefetcher;

  // A data layer over `files` (seeded as acme/widgets), opened, and a prefetcher over it.
  void start(json files, PrefetchConfig config = {}, std::optional<std::uint64_t> budget = std::nullopt) {
    fake().control("reset");
    seeded_ = seed("widgets", {{"files", std::move(files)}});
    auto trees = cache::build_tree_cache({.memory_capacity = 8u << 20});
    auto built = cache::build_blob_cache({.memory_capacity = 8u << 20});
    ASSERT_TRUE(trees && built);
    // The data layer and the prefetch source must share this cache, or the source would look for
    // blobs in a cache that nothing fills.
    blobs = *built;
    data_ = std::make_shared<ServiceData>(sdk_, "acme", std::move(*trees), blobs);
    open();
    // Drops the calls made by seeding and opening, so the counts in the tests start at zero.
    clear_journal();
    auto source = std::make_shared<DataPrefetchSource>(data_, blobs);
    // Without a given budget a walk may take as many bytes as the blob cache holds in memory, here
    // 8 MiB.
    prefetcher = Prefetcher::create(source, config, budget.value_or(blobs->engine().memory_capacity()), pool);
  }
  void schedule_root() { prefetcher->schedule("acme", "widgets", tree_hex(seeded_["tree_oid"].get<std::string>())); }
  void TearDown() override {
    if (prefetcher) prefetcher->close();
  }
};

TEST_F(PrefetchServiceTest, WalksOnceAndFetchesEachBlobOnce) {
  // a.txt and b.txt share one blob; the empty file is not fetched; the symbolic link's is.
  start({{"a.txt", "alpha"}, {"b.txt", "alpha"}, {"empty", ""}, {"dir", {{"c.txt", "gamma"}, {"link", {{"symlink", "a.txt"}}}}}});
  schedule_root();
  schedule_root();
  prefetcher->wait_idle();
  // The three are "alpha", shared by two files, "gamma", and the link's target text.
  EXPECT_EQ(calls("GetBlob"), 3u);
  EXPECT_EQ(calls("ListTree"), 1u);  // the subtree came in the root's bundle
  schedule_root();
  prefetcher->wait_idle();
  EXPECT_EQ(calls("GetBlob"), 3u);

  // The blobs are in the cache now.
  auto listed = data_->list_tree("acme", "widgets", tree_hex(seeded_["tree_oid"].get<std::string>()));
  ASSERT_TRUE(listed);
  auto again = data_->prefetch_blob("acme", "widgets", std::get<vcs_proto::BlobOid>((*listed)->at(0).oid));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->fetched);
}

TEST_F(PrefetchServiceTest, BudgetAndDepth) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> max_depth;
    std::uint64_t budget;
    // Stays at 1 for each depth, since the root's bundle brings the subtrees along. The depth
    // limit therefore shows in the blob calls only.
    std::size_t list_calls;
    std::size_t blob_calls;
  };
  const Case cases[] = {
      {"no budget: nothing listed", std::nullopt, 0, 0, 0},
      {"depth 0: the root's blobs only", 0, 1 << 20, 1, 1},
      {"depth 1: one level below", 1, 1 << 20, 1, 2},
      {"no depth limit", std::nullopt, 1 << 20, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PrefetchConfig config;
    config.max_depth = c.max_depth;
    start({{"a.txt", "alpha"}, {"d1", {{"b.txt", "beta"}, {"d2", {{"c.txt", "gamma"}}}}}}, config, c.budget);
    schedule_root();
    prefetcher->wait_idle();
    EXPECT_EQ(calls("ListTree"), c.list_calls);
    EXPECT_EQ(calls("GetBlob"), c.blob_calls);
    // The next round replaces the prefetcher and seeds anew, so this one must be finished first.
    prefetcher->close();
  }
}

TEST_F(PrefetchServiceTest, EightFetchesAtOnce) {
  json files = json::object();
  // The contents differ on purpose: equal files would share one blob and be fetched once.
  for (int i = 0; i < 9; ++i) files["f" + std::to_string(i)] = "content " + std::to_string(i);
  start(files);
  // Only the first eight calls hang; the ninth gets a normal answer.
  fault("GetBlob", json::array({{{"hang", true}, {"times", 8}}}));
  orvix::platform::testing::RecordingScope capture;
  schedule_root();
  for (int i = 0; i < 5000 && calls("GetBlob") < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(calls("GetBlob"), 8u);
  // Leaves time for a ninth call to appear if the limit did not hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls("GetBlob"), 8u) << "the ninth fetch waits for a permit";
  fake().control("end_streams", {{"status", "NOT_FOUND"}});
  prefetcher->wait_idle();
  // The ninth call shows that a failed fetch gives its permit back.
  EXPECT_EQ(calls("GetBlob"), 9u);
  EXPECT_EQ(capture.recorder->with_message("prefetch blob failed (skipping)").size(), 8u);
}

}  // namespace
}  // namespace orvixfs_core::testing
