/*
 * Checks the read-through layers over the tree and blob caches, where `get_or_fetch` answers from
 * the cache or runs the caller's fetch and stores its result. Of several reads that miss one key
 * together, one leads and fetches while the others wait; they share its success, but after its
 * failure they fetch for themselves. The thread tests hold the first fetch at an atomic gate,
 * which `run_together` opens once the other threads have had time to arrive. Fetched blobs are
 * checked against their size and object id before they are cached, so the blob tests compute real
 * ids from their content. The range and take helpers for blob bytes are tested here too.
 */
#include "orvixfs-core/orvix_data/cache/read_through.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "orvix-dev/client/errors/vcs_error.h"
#include "platform/tasks/task_pool.h"
#include "vcs-proto/ids/object_oid.h"
#include "tests/unit/orvixfs-core/orvix_data/cache/cache_test_support.h"

namespace orvixfs_core::orvix_data::cache {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Writes `n` lowest byte first into the first four bytes, so different numbers give different
// keys. The fixed byte at index 10 keeps tree_oid(0) from being all zeros.
vcs_proto::TreeOid tree_oid(std::uint32_t n) {
  vcs_proto::OidBytes b{};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
  b[10] = 0x77;
  return vcs_proto::TreeOid(b);
}

TreeEntries listing(std::string name) {
  vcs_proto::TreeItem it;
  it.name = std::move(name);
  it.oid = vcs_proto::BlobOid();
  return {it};
}

// Memory only, with no directory to share or clean up. Passing 0 gives a cache that keeps nothing.
std::shared_ptr<TreeCache> tree_cache(std::uint64_t memory = MiB) {
  auto built = build_tree_cache(CacheBuildInputs{memory, std::nullopt, 0, 4096, std::nullopt});
  EXPECT_TRUE(built);
  return *built;
}

// The default is well above the largest blob used here, because the capacity is split over eight
// shards and an entry has to fit in one: 16 MiB / 8 = 2 MiB, enough for a blob of 1 MiB.
std::shared_ptr<BlobCache> blob_cache(std::uint64_t memory = 16 * MiB) {
  auto built = build_blob_cache(CacheBuildInputs{memory, std::nullopt, 0, 4096, std::nullopt});
  EXPECT_TRUE(built);
  return *built;
}

// The blob tests use this error as well, although it names a tree operation; they look only for
// `text` in the message.
DataError service_error(std::string text) {
  return DataError::sdk(orvix_dev::client::status_error(grpc::StatusCode::UNAVAILABLE, text), "list_tree", "x");
}

// Runs `n` threads of `body` and, after they are all started, opens `gate` a little later so
// that the threads' misses overlap the first fetch.
template <class F>
void run_together(int n, std::atomic<bool>& gate, F body) {
  // The tracing context belongs to the calling thread. Each worker enters this copy, so that what
  // it logs reaches the recorder the test has set up.
  const auto context = orvix::platform::tracing::Context::capture();
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      auto entered = context.enter();
      body(i);
    });
  // The pause gives the threads time to reach the held fetch; it makes the overlap very likely but
  // does not guarantee it.
  std::this_thread::sleep_for(100ms);
  // The gate stays open from here on. `gate.wait(false)` returns at once when the value is already
  // true, so later fetches pass straight through.
  gate = true;
  gate.notify_all();
  for (auto& t : threads) t.join();
}

TEST(TreeReadThroughTest, EmptyTreeTouchesNothing) {
  TreeReadThrough trees(tree_cache());
  orvix::platform::testing::RecordingScope rec;
  bool fetched = false;
  auto got = trees.get_or_fetch(EMPTY_TREE_OID, [&]() -> std::expected<TreeEntries, DataError> {
    fetched = true;
    return TreeEntries{};
  });
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)->empty());
  EXPECT_FALSE(fetched);
  // The known oid of the empty tree is answered before the cache is asked: no hit, no miss, no
  // lock entry and no debug message.
  EXPECT_EQ(trees.hits() + trees.misses(), 0u);
  EXPECT_EQ(trees.fetch_lock_entries(), 0u);
  EXPECT_EQ(rec.recorder->count_level(orvix::platform::tracing::Level::Debug), 0u);
  EXPECT_EQ(EMPTY_TREE_OID.to_hex(), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

TEST(TreeReadThroughTest, ConcurrentMissesMakeOneFetch) {
  TreeReadThrough trees(tree_cache());
  orvix::platform::testing::RecordingScope rec;
  std::atomic<bool> gate{false};
  std::atomic<int> fetches{0};
  std::atomic<int> ok{0};
  run_together(64, gate, [&](int) {
    auto got = trees.get_or_fetch(tree_oid(1), [&]() -> std::expected<TreeEntries, DataError> {
      fetches.fetch_add(1);
      // The leader stays here until the gate opens, which keeps its fetch in flight while the
      // other threads miss on the same key.
      gate.wait(false);
      return listing("a");
    });
    if (got && (*got)->size() == 1 && (*got)->at(0).name == "a") ok.fetch_add(1);
  });
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_EQ(ok.load(), 64);
  EXPECT_EQ(trees.misses(), 1u);
  // The 63 waiters count as hits, since they got their value without a fetch of their own; only
  // the leader counts as a miss.
  EXPECT_EQ(trees.hits(), 63u);
  EXPECT_EQ(rec.recorder->with_message("tree cache miss, fetching from VCS").size(), 1u);
  std::size_t coalesced = 0;
  for (const auto& e : rec.recorder->with_message("tree cache hit")) coalesced += e.find("coalesced") != nullptr;
  // Only a lower bound is certain: a thread that starts late finds the value already cached, and
  // its hit does not carry the field.
  EXPECT_GE(coalesced, 1u);
}

TEST(TreeReadThroughTest, FailedFetchesAreRetriedOneAfterAnother) {
  TreeReadThrough trees(tree_cache());
  std::atomic<bool> gate{false};
  std::atomic<int> fetches{0}, running{0}, overlap{0}, errors{0};
  run_together(10, gate, [&](int) {
    auto got = trees.get_or_fetch(tree_oid(2), [&]() -> std::expected<TreeEntries, DataError> {
      // A previous value other than 0 means that another fetch of this key is still running. The
      // count goes down before the fetch returns, so the next leader starts from 0.
      if (running.fetch_add(1) != 0) overlap.fetch_add(1);
      fetches.fetch_add(1);
      gate.wait(false);
      running.fetch_sub(1);
      return std::unexpected(service_error("down"));
    });
    if (!got) errors.fetch_add(1);
  });
  // Nobody inherits a failure, so each of the ten threads takes its own turn as leader and gets
  // its own error.
  EXPECT_EQ(fetches.load(), 10);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(errors.load(), 10);
  // Nothing was cached; the lock is gone with its last holder.
  EXPECT_FALSE(trees.cached(tree_oid(2)));
  // The map entry outlives the lock it pointed to and still counts here; dead entries are removed
  // later in bulk, as the pruning test below shows.
  EXPECT_EQ(trees.fetch_lock_entries(), 1u);
}

TEST(TreeReadThroughTest, SwitchedOffCacheFetchesEveryTime) {
  // With capacity 0 nothing can be kept, so each of the three reads in turn becomes a fetch, and
  // each still returns its listing.
  TreeReadThrough trees(tree_cache(0));
  int fetches = 0;
  for (int i = 0; i < 3; ++i) {
    auto got = trees.get_or_fetch(tree_oid(3), [&]() -> std::expected<TreeEntries, DataError> {
      ++fetches;
      return listing("b");
    });
    ASSERT_TRUE(got);
  }
  EXPECT_EQ(fetches, 3);
}

TEST(TreeReadThroughTest, DeadLocksArePrunedAt1024Entries) {
  TreeReadThrough trees(tree_cache());
  auto fetch = []() -> std::expected<TreeEntries, DataError> { return std::unexpected(service_error("x")); };
  // Keys 100 to 1122 are all different, and 5000 and 5001 lie outside that range, so every call
  // adds an entry of its own.
  for (std::uint32_t i = 0; i < 1023; ++i) (void)trees.get_or_fetch(tree_oid(100 + i), fetch);
  EXPECT_EQ(trees.fetch_lock_entries(), 1023u);
  (void)trees.get_or_fetch(tree_oid(5000), fetch);
  EXPECT_EQ(trees.fetch_lock_entries(), 1024u);
  (void)trees.get_or_fetch(tree_oid(5001), fetch);
  // The call that finds 1024 entries first drops the dead ones, which is all of them since no
  // fetch is running, and then adds its own: 1024 becomes 0, then 1.
  EXPECT_EQ(trees.fetch_lock_entries(), 1u);
}

// --- Blobs.

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Length 0 means up to the end, a range that runs past the end is cut short, and an offset at or
// after the end gives nothing. In the case {2, ~0ull} a plain offset + length would wrap round to
// 1, so the bound has to be worked out without that sum.
TEST(BlobRangeTest, RangeRule) {
  const Bytes ten = bytes_of("0123456789");
  struct Case {
    std::uint64_t offset, length;
    std::string want;
  } cases[] = {
      {0, 0, "0123456789"}, {4, 3, "456"},          {8, 5, "89"}, {10, 0, ""},
      {11, 1, ""},          {2, ~0ull, "23456789"}, {9, 1, "9"},  {0, 10, "0123456789"},
  };
  for (const auto& c : cases) EXPECT_EQ(blob_range(ten, c.offset, c.length), bytes_of(c.want)) << c.offset << "+" << c.length;
  EXPECT_TRUE(blob_range(Bytes{}, 0, 0).empty());
  EXPECT_TRUE(blob_range(Bytes{}, 3, 7).empty());
}

TEST(BlobReadThroughTest, ConcurrentMissesShareOneFetch) {
  const Bytes content(1 << 20, 0x42);
  const auto oid = vcs_proto::git_blob_oid(content);
  BlobReadThrough blobs(blob_cache());
  std::atomic<bool> gate{false};
  std::atomic<int> fetches{0}, ok{0};
  // Each thread writes only the slot of its own index, so the vector needs no lock; it is read
  // after the join.
  std::vector<const Bytes*> seen(64);
  run_together(64, gate, [&](int i) {
    auto got = blobs.get_or_fetch(oid, content.size(), "r", [&]() -> std::expected<FetchedBlob, DataError> {
      fetches.fetch_add(1);
      gate.wait(false);
      return FetchedBlob{content};
    });
    if (got && **got == content) {
      ok.fetch_add(1);
      seen[i] = got->get();
    }
  });
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_EQ(ok.load(), 64);
  // One copy in memory, shared by every reader.
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  // One miss for 64 reads: as with trees, the readers that waited are not counted as misses.
  EXPECT_EQ(blobs.misses(), 1u);
}

// The leading fetch fails for reasons of its own (another repository, a cancelled call): its
// waiters fetch with their own calls, and those succeed.
TEST(BlobReadThroughTest, ALeadersFailureIsNotHandedToItsWaiters) {
  const Bytes content = bytes_of("abc");
  const auto oid = vcs_proto::git_blob_oid(content);
  BlobReadThrough blobs(blob_cache());
  std::atomic<bool> gate{false};
  std::atomic<int> fetches{0}, ok{0}, errors{0};
  run_together(16, gate, [&](int) {
    auto got = blobs.get_or_fetch(oid, content.size(), "r", [&]() -> std::expected<FetchedBlob, DataError> {
      // fetch_add returns the old value, so 0 marks the first fetch. That one waits at the gate
      // for the others to queue behind it and then fails; every later one succeeds.
      if (fetches.fetch_add(1) == 0) {
        gate.wait(false);
        return std::unexpected(service_error("cancelled leader"));
      }
      return FetchedBlob{content};
    });
    if (got && **got == content) ok.fetch_add(1);
    if (!got && got.error().display().find("cancelled leader") != std::string::npos) errors.fetch_add(1);
  });
  EXPECT_EQ(errors.load(), 1) << "only the leader sees its own failure";
  // All other threads succeed. How many of them fetched is left unchecked, since one may find the
  // value that another has just cached.
  EXPECT_EQ(ok.load(), 15);
  EXPECT_TRUE(blobs.cached(oid));
}

TEST(BlobReadThroughTest, IncompleteOrMismatchingBlobsAreNotCached) {
  const Bytes content = bytes_of("hello world");
  const auto oid = vcs_proto::git_blob_oid(content);
  struct Case {
    const char* name;
    FetchedBlob fetched;
    std::optional<std::uint64_t> size;
    // With the size known, 5 bytes against 11 is caught by the length. With the size unknown, the
    // same 5 bytes pass that test, and only hashing the content shows that it does not belong to
    // the oid.
    const char* problem;
  } cases[] = {
      {"truncated, size known", {bytes_of("hello")}, content.size(), "differs from the entry's size"},
      {"truncated, size unknown", {bytes_of("hello")}, std::nullopt, "content hashes to"},
      {"other content", {bytes_of("hello wørld")}, std::nullopt, "content hashes to"},
  };
  for (const auto& c : cases) {
    // A new cache and a new recorder for each case keep one case's messages and entries out of the
    // next one's counts.
    BlobReadThrough blobs(blob_cache());
    orvix::platform::testing::RecordingScope rec;
    auto got =
        blobs.get_or_fetch(oid, c.size, "abc in o/r", [&]() -> std::expected<FetchedBlob, DataError> { return c.fetched; });
    ASSERT_FALSE(got) << c.name;
    const std::string text = got.error().display();
    EXPECT_NE(text.find("get_blob"), std::string::npos) << text;
    EXPECT_NE(text.find(c.problem), std::string::npos) << text;
    EXPECT_FALSE(blobs.cached(oid)) << c.name;
    EXPECT_EQ(rec.recorder->with_message("fetched blob is incomplete — not cached").size(), 1u) << c.name;
  }
  // The whole blob, with the entry's size, is cached.
  BlobReadThrough blobs(blob_cache());
  auto got = blobs.get_or_fetch(oid, content.size(), "r",
                                [&]() -> std::expected<FetchedBlob, DataError> { return FetchedBlob{content}; });
  ASSERT_TRUE(got);
  EXPECT_TRUE(blobs.cached(oid));
}

TEST(BlobReadThroughTest, HitReportsLengthAndDoesNotFetch) {
  // An empty blob is the edge case: its cached value has no bytes, yet it must count as a hit and
  // not be mistaken for a missing one.
  const Bytes empty;
  const auto oid = vcs_proto::git_blob_oid(empty);
  BlobReadThrough blobs(blob_cache());
  int fetches = 0;
  auto fetch = [&]() -> std::expected<FetchedBlob, DataError> {
    ++fetches;
    return FetchedBlob{empty};
  };
  ASSERT_TRUE(blobs.get_or_fetch(oid, 0, "r", fetch));
  // Recording begins after the first, fetching read, so the single hit message belongs to the
  // second.
  orvix::platform::testing::RecordingScope rec;
  ASSERT_TRUE(blobs.get_or_fetch(oid, 0, "r", fetch));
  EXPECT_EQ(fetches, 1);
  auto hits = rec.recorder->with_message("blob cache hit");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].find("blob_len")->get<std::uint64_t>(), 0u);
  EXPECT_EQ(hits[0].target, "orvixfs_core::orvix_data");
}

// A read whose task is stopped while another read's fetch is in flight fails as a cancellation
// (not as a fault); the fetch it waited for still fills the cache.
TEST(ReadThroughTest, AReadStoppedWhileWaitingForAFetchIsACancellation) {
  const Bytes content = bytes_of("abc");
  const auto blob = vcs_proto::git_blob_oid(content);
  TreeReadThrough trees(tree_cache());
  BlobReadThrough blobs(blob_cache());
  // Lets one test body drive both layers: the lambdas hide the different key and value types
  // behind plain text, where an empty string stands for success.
  struct Case {
    const char* what;
    // Reads once with `fetch` (which may block) and returns the error text, "" on success.
    std::function<std::string(const std::function<void()>& fetch)> read;
    std::function<bool()> cached;
    const char* op;
  };
  const Case cases[] = {
      {"tree",
       [&](const std::function<void()>& fetch) {
         auto got = trees.get_or_fetch(tree_oid(5), [&]() -> std::expected<TreeEntries, DataError> {
           fetch();
           return listing("a");
         });
         return got ? std::string() : got.error().display();
       },
       [&] { return trees.cached(tree_oid(5)).has_value(); }, "list_tree on "},
      {"blob",
       [&](const std::function<void()>& fetch) {
         auto got = blobs.get_or_fetch(blob, std::nullopt, "b in o/r", [&]() -> std::expected<FetchedBlob, DataError> {
           fetch();
           return FetchedBlob{content};
         });
         return got ? std::string() : got.error().display();
       },
       [&] { return blobs.cached(blob).has_value(); }, "get_blob on b in o/r: "},
  };
  orvix::platform::TaskPool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> fetching{false}, release{false};
    auto leader = pool.spawn([&] {
      return c.read([&] {
        fetching = true;
        fetching.notify_all();
        release.wait(false);
      });
    });
    // Goes on only once the leader is inside its fetch. Were the second task started earlier, it
    // might take the lead itself and run the fetch that reports a failure.
    fetching.wait(false);
    std::atomic<bool> reading{false};
    auto waiter = pool.spawn([&] {
      reading = true;
      reading.notify_all();
      return c.read([] { ADD_FAILURE() << "a waiter never fetches while the leader does"; });
    });
    reading.wait(false);
    waiter.cancel();  // while it waits, or before: either way it never gets the lead
    // The join comes before the release, so what ends the wait is the cancellation and not the
    // arrival of the value.
    auto stopped = waiter.join();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->starts_with(c.op)) << *stopped;
    EXPECT_NE(stopped->find("read cancelled while waiting for its fetch"), std::string::npos) << *stopped;
    // A cancelled read is an ordinary outcome, so its text must not carry the wording used for
    // internal faults.
    EXPECT_EQ(stopped->find("internal orvix bug"), std::string::npos) << *stopped;
    release = true;
    release.notify_all();
    // The empty text means that the leader's read succeeded; `value_or` makes a task that gave no
    // result differ from it. The cancelled waiter has not disturbed the fetch, and its value is
    // cached.
    EXPECT_EQ(leader.join().value_or("not run"), "");
    EXPECT_TRUE(c.cached());
  }
}

// A whole read takes the fetched bytes without a copy only when the cache kept none: a value the
// cache holds is copied, and stays whole for the next reader.
TEST(BlobReadThroughTest, TakeBlobMovesOnlyAValueNoOneElseHolds) {
  const Bytes content(256 * 1024, 0x5a);
  const auto oid = vcs_proto::git_blob_oid(content);
  struct Case {
    const char* name;
    std::uint64_t memory;
    bool kept;
  } cases[] = {
      {"kept by the cache", 16 * MiB, true},
      {"larger than the cache", 4096, false},
  };
  for (const auto& c : cases) {
    // 256 KiB fits in one shard of the 16 MiB cache, but not in a cache of 4096 bytes, where the
    // caller is left with the only reference.
    BlobReadThrough blobs(blob_cache(c.memory));
    int fetches = 0;
    auto fetch = [&]() -> std::expected<FetchedBlob, DataError> {
      ++fetches;
      return FetchedBlob{content};
    };
    auto got = blobs.get_or_fetch(oid, content.size(), "r", fetch);
    ASSERT_TRUE(got) << c.name;
    ASSERT_EQ(blobs.cached(oid).has_value(), c.kept) << c.name;
    // The address is noted before the value is given away. A moved vector keeps its buffer, so the
    // same address afterwards proves a move and a different one a copy.
    const std::uint8_t* fetched = (*got)->data();
    const Bytes whole = take_blob(std::move(*got));
    EXPECT_EQ(whole, content) << c.name;
#if !defined(__SANITIZE_THREAD__)  // builds under ThreadSanitizer always copy
    EXPECT_EQ(whole.data() == fetched, !c.kept) << c.name;
#else
    (void)fetched;
#endif
    // Where the cache kept the value, this read gets the cache's own bytes, which would be missing
    // had they been moved out above. Where it did not, the bytes are fetched a second time.
    auto again = blobs.get_or_fetch(oid, content.size(), "r", fetch);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(**again, content) << c.name;
    EXPECT_EQ(fetches, c.kept ? 1 : 2) << c.name;
  }
  // Another reader's reference is left whole.
  BlobValue shared = std::make_shared<Bytes>(content);
  // With two references the bytes have to be copied, even though the one passed in is given up.
  BlobValue other = shared;
  EXPECT_EQ(take_blob(std::move(shared)), content);
  EXPECT_EQ(*other, content);
}

}  // namespace
}  // namespace orvixfs_core::orvix_data::cache
