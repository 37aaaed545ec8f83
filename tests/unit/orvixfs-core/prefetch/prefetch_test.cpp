/*
 * Checks the rules of a prefetch walk against a source held in memory: what is taken up once, how
 * many calls run together, where budget, depth and cache fill stop it, and what failures and
 * closing do. A test fills the source's trees, starts a prefetcher, schedules a root, waits until
 * it is idle and reads the counters. Gates hold calls on the pool's threads so that a limit can be
 * observed while work is blocked. A closed gate must be opened before waiting for idle, or the
 * wait cannot end.
 */
#include "orvixfs-core/prefetch/prefetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/unit/platform/recording_subscriber.h"

namespace orvixfs_core::prefetch {
namespace {

using orvix::platform::testing::RecordingScope;
using orvix_data::DataError;
using vcs_proto::OidBytes;

// Fills the whole ID with one byte, so the fake source can recover the number from the first byte.
OidBytes oid(std::uint8_t n) {
  OidBytes b{};
  b.fill(n);
  return b;
}

PrefetchEntry subtree(std::string name, std::uint8_t id) {
  return PrefetchEntry{std::move(name), PrefetchEntry::Kind::Tree, oid(id), 0, {}, {}};
}
// The default size equals the 10 bytes the fake source reports for a fetch, which keeps budget
// sums simple.
PrefetchEntry blob(std::string name, std::uint8_t id, std::uint64_t size = 10) {
  return PrefetchEntry{std::move(name), PrefetchEntry::Kind::Blob, oid(id), size, {}, {}};
}

// A gate that holds callers until opened.
class Gate {
 public:
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(m_);
    // The condition covers spurious wake-ups and lets callers straight through a gate that is
    // already open.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;

 public:
  void close() {
    std::lock_guard lock(m_);
    // Nobody is notified, because waiters only wait for opening; closing affects later callers.
    open_ = false;
  }
};

// Counts how many callers are inside at once.
struct Concurrency {
  std::atomic<int> now{0};
  std::atomic<int> max{0};
  void enter() {
    const int n = ++now;
    int seen = max.load();
    // A failed exchange reloads the current maximum into "seen". If this caller has n = 5 and
    // another stores 6 first, the loop ends and 6 stays.
    while (n > seen && !max.compare_exchange_weak(seen, n)) {}
  }
  void leave() { --now; }
};

// Trees by the byte their ID is filled with; a tree that is not there fails to list. Blobs are
// fetched once and then cached.
class FakeSource : public PrefetchSource {
 public:
  // Pool threads read this without a lock, after the list gate. Tests may change it only before
  // scheduling, while that gate is closed, or once the prefetcher is idle or closed.
  std::map<std::uint8_t, std::vector<PrefetchEntry>> trees;
  // Presence of the key makes the fetch fail; the stored value is not looked at.
  std::map<std::uint8_t, bool> failing_blobs;
  // Zero means that no tree throws, so 0 must not be used as the ID of a listed tree.
  std::uint8_t throwing_tree = 0;
  std::uint8_t ungated_tree = 0;  // lists without waiting at the gate
  Gate list_gate;
  Gate fetch_gate;
  Concurrency listing;
  Concurrency fetching;
  // Atomic because a listing hook may change it on a pool thread while the prefetcher reads it.
  std::atomic<std::uint64_t> tier_usage{0};
  // With a capacity of 100 the usage reads directly as a percentage.
  std::uint64_t tier_capacity = 100;
  // Called at the start of every listing (under no lock).
  std::function<void(std::uint8_t)> on_list;

  std::expected<std::vector<PrefetchEntry>, DataError> list_tree(std::string_view, std::string_view,
                                                                 const vcs_proto::TreeOid& tree) override {
    const std::uint8_t id = tree.value()[0];
    {
      std::lock_guard lock(m_);
      // Counted before the gate and before any failure, so lists() gives attempts, blocked and
      // failed ones included.
      ++lists_[id];
    }
    // The lock is released by now, so a hook may call fetches(), which takes it, without a
    // deadlock.
    if (on_list) on_list(id);
    // Entered ahead of the gate: a listing that waits there counts as running, which is what the
    // limit tests measure.
    listing.enter();
    if (id != ungated_tree) list_gate.pass();
    listing.leave();
    // Thrown after leave(), so the number of running listings stays balanced.
    if (id == throwing_tree) throw std::runtime_error("listing blew up");
    auto it = trees.find(id);
    if (it == trees.end()) return std::unexpected(DataError::internal("no such tree"));
    return it->second;
  }

  std::expected<PrefetchedBlob, DataError> prefetch_blob(std::string_view, std::string_view,
                                                         const vcs_proto::BlobOid& blob) override {
    const std::uint8_t id = blob.value()[0];
    fetching.enter();
    fetch_gate.pass();
    fetching.leave();
    std::lock_guard lock(m_);
    // Counted after the gate, unlike listings: a blocked fetch shows in "fetching" but not yet
    // here. Failed fetches count too.
    ++fetches_[id];
    if (failing_blobs.count(id) != 0) return std::unexpected(DataError::internal("blob fetch failed"));
    return PrefetchedBlob{true, 10};
  }

  BlobTierUsage blob_memory_tier() const override { return {tier_usage.load(), tier_capacity}; }

  int lists(std::uint8_t id) {
    std::lock_guard lock(m_);
    return lists_[id];
  }
  int fetches(std::uint8_t id) {
    std::lock_guard lock(m_);
    return fetches_[id];
  }
  int total_fetches() {
    std::lock_guard lock(m_);
    int n = 0;
    for (auto& [_, c] : fetches_) n += c;
    return n;
  }
  int total_lists() {
    std::lock_guard lock(m_);
    int n = 0;
    for (auto& [_, c] : lists_) n += c;
    return n;
  }

 private:
  std::mutex m_;
  std::map<std::uint8_t, int> lists_;
  std::map<std::uint8_t, int> fetches_;
};

// Polls `done` for up to ten seconds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 10'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

class PrefetchTest : public ::testing::Test {
 protected:
  orvix::platform::TaskPool pool{{.name = "prefetch-test"}};
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<Prefetcher> prefetcher;

  // The default budget is far above the few 10-byte blobs of a test, so only tests that pass their
  // own budget reach it.
  void start(PrefetchConfig config = {}, std::uint64_t budget = 1'000'000) {
    prefetcher = Prefetcher::create(source, config, budget, pool);
  }
  void schedule(std::uint8_t tree) { prefetcher->schedule("acme", "widgets", vcs_proto::TreeOid(oid(tree))); }
  void TearDown() override {
    // Both gates open before the close, which waits for running calls. A test that stopped early
    // with a closed gate would otherwise hang here.
    source->list_gate.open();
    source->fetch_gate.open();
    if (prefetcher) prefetcher->close();
  }
};

TEST_F(PrefetchTest, EachTreeAndBlobIsTakenUpOnce) {
  // Tree 1: two files sharing blob 50, an empty file, a symbolic link's blob, subtree 2 twice.
  source->trees[1] = {blob("a", 50), blob("b", 50), blob("empty", 51, 0), blob("link", 52), subtree("s", 2), subtree("t", 2)};
  source->trees[2] = {blob("c", 50), blob("d", 53)};
  source->trees[3] = {blob("e", 53), subtree("s", 2)};
  start();
  schedule(1);
  // May arrive while the first walk is still running; it must not start a second one.
  schedule(1);
  prefetcher->wait_idle();
  schedule(3);
  schedule(1);  // also after its walk ended
  prefetcher->wait_idle();
  EXPECT_EQ(source->lists(1), 1);
  EXPECT_EQ(source->lists(2), 1);
  EXPECT_EQ(source->lists(3), 1);
  EXPECT_EQ(source->fetches(50), 1);
  // The listing gives size 0, which is enough to skip the fetch.
  EXPECT_EQ(source->fetches(51), 0);
  EXPECT_EQ(source->fetches(52), 1);
  // Tree 2 brought in blob 53 during an earlier walk, so tree 3 finds it already seen. What was
  // seen outlives a single walk.
  EXPECT_EQ(source->fetches(53), 1);
}

TEST_F(PrefetchTest, FailedWalkIsNotRetried) {
  start();
  schedule(9);  // tree 9 does not list
  prefetcher->wait_idle();
  schedule(9);
  prefetcher->wait_idle();
  // The tree is marked as seen although its listing failed.
  EXPECT_EQ(source->lists(9), 1);
}

TEST_F(PrefetchTest, AtMostEightFetchesAtOnce) {
  for (std::uint8_t i = 0; i < 9; ++i) source->trees[1].push_back(blob("f" + std::to_string(i), 100 + i));
  source->fetch_gate.close();
  start();
  schedule(1);
  ASSERT_TRUE(eventually([&] { return source->fetching.now.load() == 8; }));
  // Reaching eight does not prove a limit; the pause gives a ninth fetch the chance to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(source->fetching.now.load(), 8);  // the ninth waits for a permit
  source->fetch_gate.open();
  prefetcher->wait_idle();
  EXPECT_EQ(source->total_fetches(), 9);
  // The peak is checked at the end as well, to cover the moment when permits pass from finished
  // fetches to waiting ones.
  EXPECT_EQ(source->fetching.max.load(), 8);
}

TEST_F(PrefetchTest, ListingsShareABoundAcrossWalks) {
  source->list_gate.close();
  start();
  // Twenty roots make twenty separate walks, so a limit kept per walk would let all of them list
  // together. Adding trees here is fine because earlier listings are held before they read the
  // map.
  for (std::uint8_t i = 0; i < 20; ++i) {
    source->trees[10 + i] = {};
    schedule(10 + i);
  }
  ASSERT_TRUE(eventually([&] { return source->listing.now.load() == 8; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(source->listing.now.load(), 8);
  source->list_gate.open();
  prefetcher->wait_idle();
  EXPECT_EQ(source->total_lists(), 20);
  EXPECT_EQ(source->listing.max.load(), 8);
}

TEST_F(PrefetchTest, ListingBoundHoldsWhileListingsBlock) {
  for (std::uint8_t i = 0; i < 20; ++i) {
    // Here the listings are siblings within one walk, where the test before had one listing in
    // each walk.
    source->trees[1].push_back(subtree("a" + std::to_string(i), 10 + i));
    source->trees[10 + i] = {};
  }
  // The root lists freely; every subtree listing waits at the gate.
  source->ungated_tree = 1;
  source->list_gate.close();
  start();
  schedule(1);
  ASSERT_TRUE(eventually([&] { return source->listing.now.load() == 8; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(source->listing.now.load(), 8);
  source->list_gate.open();
  prefetcher->wait_idle();
  // The root and its twenty subtrees.
  EXPECT_EQ(source->total_lists(), 21);
}

TEST_F(PrefetchTest, ZeroBudgetListsNothing) {
  source->trees[1] = {blob("a", 50)};
  // A budget of zero counts as used up from the start, so not even the root is listed.
  start({}, 0);
  schedule(1);
  prefetcher->wait_idle();
  EXPECT_EQ(source->total_lists(), 0);
  EXPECT_EQ(source->total_fetches(), 0);
}

TEST_F(PrefetchTest, WalkStopsAtItsByteBudget) {
  // Blob 50 (10 bytes) fills the budget while tree 2 is listed: tree 2's entries are not taken
  // up. A new walk has a budget of its own.
  source->trees[1] = {blob("a", 50), blob("x", 53), subtree("s", 2)};
  source->trees[2] = {subtree("t", 3), blob("b", 51)};
  source->trees[3] = {};
  source->trees[4] = {blob("c", 52)};
  // Runs inside the listing of tree 2 and keeps it from returning until the budget is full. The
  // walk then sees the spent budget when it turns to tree 2's entries.
  source->on_list = [&](std::uint8_t id) {
    if (id != 2) return;
    // Blob fetches are held until tree 2 has passed its budget check. With one fetch at a
    // time, blob 53's fetch starts only once blob 50's task has added its size.
    source->fetch_gate.open();
    eventually([&] { return source->fetches(53) == 1; });
  };
  source->fetch_gate.close();
  PrefetchConfig config;
  config.max_concurrent_fetches = 1;
  start(config, 10);
  schedule(1);
  prefetcher->wait_idle();
  EXPECT_EQ(source->fetches(50), 1);
  // Blob 53 is fetched although blob 50 already used all 10 bytes: it was queued when the root was
  // read, and the budget only stops new entries from being taken up.
  EXPECT_EQ(source->fetches(53), 1);
  EXPECT_EQ(source->lists(2), 1);
  EXPECT_EQ(source->lists(3), 0);
  EXPECT_EQ(source->fetches(51), 0);
  schedule(4);
  prefetcher->wait_idle();
  EXPECT_EQ(source->fetches(52), 1);
}

TEST_F(PrefetchTest, MaxDepth) {
  struct Case {
    // Depth 0 is the root alone, so 1 gives two trees with one blob each; no value means no limit.
    std::optional<std::uint64_t> max_depth;
    int lists;
    int fetches;
  };
  for (const Case c : {Case{0, 1, 1}, Case{1, 2, 2}, Case{std::nullopt, 3, 3}}) {
    // A new source starts each round with counters at zero.
    source = std::make_shared<FakeSource>();
    source->trees[1] = {blob("a", 50), subtree("s", 2)};
    source->trees[2] = {blob("b", 51), subtree("t", 3)};
    source->trees[3] = {blob("c", 52)};
    PrefetchConfig config;
    config.max_depth = c.max_depth;
    start(config);
    schedule(1);
    prefetcher->wait_idle();
    EXPECT_EQ(source->total_lists(), c.lists) << (c.max_depth ? std::to_string(*c.max_depth) : "none");
    EXPECT_EQ(source->total_fetches(), c.fetches) << (c.max_depth ? std::to_string(*c.max_depth) : "none");
  }
}

TEST_F(PrefetchTest, FillThreshold) {
  // Tree 1 -> 2 -> 3, each with a blob. Listing tree 2 brings the memory tier to 80%.
  const auto build = [&](std::uint64_t usage_at_start) {
    source = std::make_shared<FakeSource>();
    source->trees[1] = {blob("a", 50), subtree("s", 2)};
    source->trees[2] = {blob("b", 51), subtree("t", 3)};
    source->trees[3] = {blob("c", 52)};
    // Set before the walk starts, because the fill at that moment decides whether the threshold
    // applies to it.
    source->tier_usage = usage_at_start;
    // Captures a plain pointer: a shared one stored inside the source itself would keep the source
    // alive forever.
    source->on_list = [src = source.get()](std::uint8_t id) {
      // Only ever raises the usage, so the run that starts at 85 keeps its value.
      if (id == 2 && src->tier_usage < 80) src->tier_usage = 80;
    };
    start();
  };
  // Started at 50%: stops descending once the tier is at 80%; blob fetches go on.
  build(50);
  schedule(1);
  prefetcher->wait_idle();
  EXPECT_EQ(source->lists(2), 1);
  EXPECT_EQ(source->lists(3), 0);
  // Blob 51 belongs to tree 2 and is fetched even though the tier reached 80% during that listing;
  // only the step down to tree 3 is dropped.
  EXPECT_EQ(source->total_fetches(), 2);
  prefetcher->close();

  // Started at 85%: descends regardless of the fill.
  build(85);
  schedule(1);
  prefetcher->wait_idle();
  EXPECT_EQ(source->total_lists(), 3);
  EXPECT_EQ(source->total_fetches(), 3);
}

TEST_F(PrefetchTest, ThresholdIsClamped) {
  PrefetchConfig config;
  config.cache_fill_threshold = 7.5;
  start(config);
  EXPECT_EQ(prefetcher->cache_fill_threshold(), 1.0);
  config.cache_fill_threshold = -1;
  start(config);
  EXPECT_EQ(prefetcher->cache_fill_threshold(), 0.0);
  // A tier without capacity reports as full instead of dividing by zero.
  source->tier_capacity = 0;
  EXPECT_EQ(prefetcher->cache_fill(), 1.0);
}

TEST_F(PrefetchTest, ConflictSides) {
  // A conflicted entry has no ID of its own; the walk takes up the blobs of its sides, each as a
  // separate fetch.
  PrefetchEntry conflicted{"c", PrefetchEntry::Kind::Conflicted, {}, 0, {oid(60), oid(61)}, {oid(0)}};
  source->trees[1] = {conflicted};
  start();
  schedule(1);
  prefetcher->wait_idle();
  EXPECT_EQ(source->fetches(60), 1);
  EXPECT_EQ(source->fetches(61), 1);
  EXPECT_EQ(source->fetches(0), 0);
}

TEST_F(PrefetchTest, FailuresAreDebugEventsAndSkipped) {
  RecordingScope capture;
  PrefetchEntry conflicted{"c", PrefetchEntry::Kind::Conflicted, {}, 0, {oid(61)}, {}};
  // Subtree 2 fails to list, subtree 3 throws, subtree 4 lists; blobs 50 and 61 fail.
  source->trees[1] = {subtree("bad", 2), subtree("boom", 3), subtree("ok", 4), blob("f", 50), conflicted};
  source->trees[3] = {};
  source->trees[4] = {blob("g", 51)};
  source->throwing_tree = 3;
  source->failing_blobs = {{50, true}, {61, true}};
  start();
  schedule(1);
  prefetcher->wait_idle();
  EXPECT_EQ(source->fetches(51), 1);  // the sibling of the failed subtree is walked

  // Expects exactly one event with this message, checks what all prefetch failures share, and
  // hands the event back for checks of its own fields.
  const auto one = [&](std::string_view message) {
    const auto events = capture.recorder->with_message(message);
    EXPECT_EQ(events.size(), 1u) << message;
    // EXPECT does not stop the test, so an empty list must not reach the index below.
    if (events.empty()) return orvix::platform::testing::RecordedEvent{};
    EXPECT_EQ(events[0].level, orvix::platform::tracing::Level::Debug) << message;
    EXPECT_EQ(events[0].target, "orvixfs_core::prefetch") << message;
    EXPECT_TRUE(events[0].has_field("error")) << message;
    return events[0];
  };
  one("prefetch: list_tree failed (skipping subtree)");
  // An exception inside a task ends up as an event carrying its text, and does not stop the rest
  // of the walk.
  EXPECT_NE(one("prefetch task panicked").field_text("error").find("listing blew up"), std::string::npos);
  EXPECT_EQ(one("prefetch blob failed (skipping)").field_text("name"), "f");
  EXPECT_EQ(one("prefetch conflict blob failed (skipping)").field_text("name"), "c");

  // Failed blobs stay seen.
  source->trees[5] = {blob("f", 50)};
  schedule(5);
  prefetcher->wait_idle();
  // Still one attempt, although another tree in a new walk names the blob again.
  EXPECT_EQ(source->fetches(50), 1);
}

TEST_F(PrefetchTest, CloseDropsQueuedFetches) {
  RecordingScope capture;
  PrefetchEntry conflicted{"c", PrefetchEntry::Kind::Conflicted, {}, 0, {oid(70)}, {}};
  source->trees[1] = {};
  // These eight take all the permits, so the two entries added after them have to queue.
  for (std::uint8_t i = 0; i < 8; ++i) source->trees[1].push_back(blob("f" + std::to_string(i), 100 + i));
  source->trees[1].push_back(blob("queued", 60));
  source->trees[1].push_back(conflicted);
  source->fetch_gate.close();
  start();
  schedule(1);
  ASSERT_TRUE(eventually([&] { return source->fetching.now.load() == 8; }));
  // close() blocks until the running fetches end, and those wait at the gate, so another thread
  // has to open it. The short delay lets close() drop the queue first; permits freed earlier could
  // start a queued fetch.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    source->fetch_gate.open();
  });
  prefetcher->close();  // drops the queued fetches, then waits for the running ones
  opener.join();
  EXPECT_EQ(source->total_fetches(), 8);
  EXPECT_EQ(capture.recorder->with_message("prefetch: semaphore closed (skipping blob)").size(), 1u);
  EXPECT_EQ(capture.recorder->with_message("prefetch: semaphore closed (skipping conflict blob)").size(), 1u);
  // A closed prefetcher takes up nothing.
  source->trees[2] = {blob("x", 90)};
  schedule(2);
  // Returns at once in effect: the refused schedule left no work behind to wait for.
  prefetcher->wait_idle();
  EXPECT_EQ(source->lists(2), 0);
}

}  // namespace
}  // namespace orvixfs_core::prefetch
