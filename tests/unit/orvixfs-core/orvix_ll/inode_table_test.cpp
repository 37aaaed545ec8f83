#include <atomic>
#include <optional>
#include <thread>

#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/parts/inode_table.h"
#include "orvixfs-core/orvix_ll/parts/repo_gates.h"
#include "tests/support/colliding_names.h"
#include "tests/unit/orvixfs-core/core_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

using orvix::platform::tracing::Level;
using orvix::platform::tracing::ScopedSubscriber;

TEST_F(CoreTest, RootIsInodeOneAndNumbersStartAtTwo) {
  auto root = ll->inode_ops().inode_snapshot(ROOT_ADDR);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->attr.kind, InodeKind::Directory);
  EXPECT_EQ(root->attr.mode, 0755);
  EXPECT_EQ(root->name, "");
  EXPECT_FALSE(root->attr.parent);
  EXPECT_FALSE(root->repo_root);
  EXPECT_EQ(root->attr.uid, 1000u);
  EXPECT_TRUE(std::holds_alternative<backing::Synthetic>(root->backing));
  EXPECT_EQ(ll->inode_ops().child_addr(ROOT_ADDR, "a"), 2u);
  EXPECT_FALSE(ll->inode_ops().inode_org(ROOT_ADDR));

  // Nothing would make the root again: dropping its last reference keeps it.
  { InodeRef ref = ll->inode_ops().root(); }
  EXPECT_TRUE(in_table(ROOT_ADDR));
  EXPECT_TRUE(ll->inode_ops().root().counted());
}

TEST_F(CoreTest, IncarnationsCountUpAcrossFileSystems) {
  auto other = OrvixLL::new_core(CoreOptions{});
  ASSERT_TRUE(other);
  const auto a = InodeRecord::make("a", InodeAttr{}, backing::Synthetic{}, std::nullopt, false, vcs_proto::RepoId(0));
  const auto b = InodeRecord::make("b", InodeAttr{}, backing::Synthetic{}, std::nullopt, false, vcs_proto::RepoId(0));
  EXPECT_EQ(b.shared->incarnation, a.shared->incarnation + 1);
  EXPECT_EQ(a.refcount, 0u);
  EXPECT_FALSE(a.detached || a.pinned);
}

TEST_F(CoreTest, LastReferenceEvictsWithEverythingKeptForTheInode) {
  build_mount();
  const auto f = file(repo, "f");
  const FileWalKey key = key_of(f);
  ASSERT_TRUE(ll->inode_ops().set_side_content(f, bytes_of("side")));
  // A clean entry (a dirty one would pin the inode).
  data->blobs[blob_oid(0x22)] = bytes_of("stored");
  ASSERT_TRUE(ll->staging_ops().stage_entry(*wal, key));
  {
    InodeRef first = ll->acquire_inode(f);
    {
      InodeRef second = ll->acquire_inode(f);
      EXPECT_EQ(ll->inode_ops().inode_snapshot(f)->refcount, 2u);
    }
    EXPECT_EQ(ll->inode_ops().inode_snapshot(f)->refcount, 1u);
  }
  EXPECT_FALSE(in_table(f));
  EXPECT_FALSE(ll->inode_ops().side_content(f, key.incarnation));
  EXPECT_FALSE(wal->contains(key));
  // The name keeps its number; a new record gets a new incarnation.
  EXPECT_EQ(ll->inode_ops().child_addr(repo, "f"), f);
  EXPECT_FALSE(ll->inode_ops().existing_child(repo, "f"));
}

TEST_F(CoreTest, PinnedRecordStaysAtZero) {
  build_mount();
  { InodeRef ref = ll->acquire_inode(layout); }
  { InodeRef ref = ll->acquire_inode(repo); }
  EXPECT_TRUE(in_table(layout));
  EXPECT_TRUE(in_table(repo));
  EXPECT_EQ(ll->inode_ops().inode_snapshot(repo)->refcount, 0u);
}

// A reference taken while no record existed must not take another holder's count when dropped.
TEST_F(CoreTest, UncountedReferenceReleasesNothing) {
  build_mount();
  const std::uint64_t addr = ll->inode_ops().child_addr(repo, "late");
  InodeRef early = ll->acquire_inode(addr);  // no record yet
  EXPECT_FALSE(early.counted());
  file(repo, "late");
  InodeRef holder = ll->acquire_inode(addr);
  EXPECT_TRUE(holder.counted());
  { InodeRef dropped = std::move(early); }
  ASSERT_TRUE(in_table(addr));
  EXPECT_EQ(ll->inode_ops().inode_snapshot(addr)->refcount, 1u);
}

TEST_F(CoreTest, UnderflowIsLoggedOnceAndKeepsTheRecord) {
  build_mount();
  const auto f = file(repo, "f");
  auto capture = std::make_shared<RecordingSubscriber>();
  ScopedSubscriber scoped(capture);
  InodeRef ref = ll->acquire_inode(f);
  ASSERT_TRUE(ll->inode_ops().update_inode(f, [](InodeRecord& r) { r.refcount = RefCount{}; }));  // break the invariant
  { InodeRef dropped = std::move(ref); }
  const auto logged = capture->with_message("inode refcount underflow — invariant violated, skipping decrement");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, Level::Error);
  EXPECT_EQ(logged[0].fields.at(0).name, "addr");
  EXPECT_EQ(logged[0].fields.at(0).value, f);
  EXPECT_TRUE(in_table(f));
  EXPECT_EQ(ll->inode_ops().inode_snapshot(f)->refcount, 0u);
}

// A record removed while references to it live (as a reset does) takes their counts with it:
// dropping them later touches neither the gone record nor a new one under the same number.
TEST_F(CoreTest, DroppingAReferenceWhoseRecordWasRemovedReleasesNothing) {
  build_mount();
  const auto f = file(repo, "f");
  InodeRef first = ll->acquire_inode(f);
  InodeRef second = ll->acquire_inode(f);
  ASSERT_TRUE(ll->inode_ops().update_inode(f, [](InodeRecord& r) { r.refcount = RefCount{}; }));
  ll->inode_ops().remove_child_dir(f, repo, "f");  // removes the unreferenced-looking record
  ASSERT_FALSE(in_table(f));

  auto capture = std::make_shared<RecordingSubscriber>();
  ScopedSubscriber scoped(capture);
  { InodeRef dropped = std::move(first); }
  EXPECT_TRUE(capture->events().empty());

  // A new record (new incarnation) under the same number, held by someone else.
  ASSERT_TRUE(ll->inode_ops().insert_inode(InodeRecord::make(
      "f", attr_for(f, repo, InodeKind::File), backing::Tracked{BlobObject{blob_oid(0x22)}}, repo, false, vcs_proto::RepoId(7))));
  InodeRef holder = ll->acquire_inode(f);
  { InodeRef dropped = std::move(second); }
  ASSERT_TRUE(in_table(f));
  EXPECT_EQ(ll->inode_ops().inode_snapshot(f)->refcount, 1u);
  EXPECT_TRUE(capture->events().empty());
}

TEST_F(CoreTest, DroppingAfterRemovalOrAfterTheFileSystemDoesNothing) {
  build_mount();
  const auto f = file(repo, "f");
  auto capture = std::make_shared<RecordingSubscriber>();
  ScopedSubscriber scoped(capture);
  InodeRef ref = ll->acquire_inode(f);
  InodeRef survivor = InodeRef::from_weak(ll, f);
  EXPECT_TRUE(survivor.counted());
  std::weak_ptr<OrvixLL> weak = ll;
  ll.reset();
  EXPECT_TRUE(weak.expired());
  { InodeRef dropped = std::move(ref); }
  InodeRef after = InodeRef::from_weak(weak, f);
  EXPECT_FALSE(after.counted());
  EXPECT_TRUE(capture->events().empty());
}

TEST_F(CoreTest, FileWalIsSetOnceAndMissingIsAFault) {
  auto second = ll->staging_ops().set_file_wal(wal);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().display().find("internal orvix bug: file_wal already initialized"), std::string::npos);

  auto bare = OrvixLL::new_core(CoreOptions{});
  ASSERT_TRUE(bare);
  auto missing = (*bare)->staging_ops().file_wal();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_class(), ErrorClass::Fatal);
  EXPECT_NE(missing.error().display().find("file_wal must be initialized in OrvixLL::new_core"), std::string::npos);
}

TEST_F(CoreTest, WritabilityFollowsTheReadOnlySet) {
  build_mount();
  const auto f = file(repo, "f");
  EXPECT_TRUE(ll->inode_ops().ensure_writable(ROOT_ADDR));
  EXPECT_TRUE(ll->inode_ops().ensure_writable(layout));
  EXPECT_TRUE(ll->inode_ops().ensure_writable(f));

  const orvix_data::ReadOnlyMount mounts[] = {{"repo-id-7", true}};
  data->apply_read_only_flags(mounts);
  auto refused = ll->inode_ops().ensure_writable(f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "repo is read-only");

  const orvix_data::ReadOnlyMount writable[] = {{"repo-id-7", false}};
  data->apply_read_only_flags(writable);
  EXPECT_TRUE(ll->inode_ops().ensure_writable(f));

  // By name while the registry does not know the repository's ID.
  data->insert_read_only(orvix_data::RepoKey{orvix_data::RepoKey::ByName{"acme", "widgets"}});
  EXPECT_FALSE(ll->inode_ops().ensure_writable(f));
  EXPECT_TRUE(data->ensure_repo_writable("acme", "other"));
}

TEST_F(CoreTest, SameMountAndCrossDevice) {
  build_mount();
  const auto other = mount(layout, "other", "acme", "gadgets", 2);
  const auto a = file(repo, "a");
  const auto b = file(repo, "b");
  const auto c = file(other, "c");
  EXPECT_TRUE(ll->inode_ops().ensure_same_mount(a, b));
  auto cross = ll->inode_ops().ensure_same_mount(a, c);
  ASSERT_FALSE(cross);
  EXPECT_EQ(cross.error().display(), "operation crosses repository mounts 1 and 2");
  auto outside = ll->inode_ops().ensure_same_mount(layout, a);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().display(), fmt::format("inode {} is outside any repo interior", layout));
}

TEST_F(CoreTest, LayoutOnlyAndLayoutChildren) {
  build_mount();
  const auto inner = scaffolding(repo, "inner", "/layout/repo/inner");
  EXPECT_TRUE(ll->inode_ops().is_layout_only(layout));
  EXPECT_FALSE(ll->inode_ops().is_layout_only(repo));
  EXPECT_FALSE(ll->inode_ops().is_layout_only(inner));  // scaffolding inside a mount
  EXPECT_FALSE(ll->inode_ops().is_layout_only(file(repo, "f")));

  auto index = std::make_shared<LayoutIndex>();
  (*index)[std::nullopt]["layout"] = LayoutChild{"/layout", nullptr};
  (*index)[std::string("/layout")]["repo"] = LayoutChild{"/layout/repo", nullptr};
  ll->layout().replace_index(index);
  EXPECT_EQ(ll->layout().child(ROOT_ADDR, "layout")->layout_path, "/layout");
  EXPECT_EQ(ll->layout().child(layout, "repo")->layout_path, "/layout/repo");
  EXPECT_FALSE(ll->layout().child(layout, "nope"));
  EXPECT_FALSE(ll->layout().child(file(repo, "g"), "repo"));  // no layout node
}

// Takes and releases from many threads on one inode: each release that reaches zero evicts once
// and no count is lost (run under tsan).
TEST_F(CoreTest, ConcurrentTakesAndReleases) {
  build_mount();
  const auto f = file(repo, "f");
  InodeRef keeper = ll->acquire_inode(f);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        InodeRef ref = ll->acquire_inode(f);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(ll->inode_ops().inode_snapshot(f)->refcount, 1u);
  { InodeRef dropped = std::move(keeper); }
  EXPECT_FALSE(in_table(f));
}

// Re-inserts a Synthetic record under one number, once, from inside the eviction of the record
// before it: the gap between removing the record and dropping what was kept for it.
class ReinsertOnEviction : public orvix::platform::tracing::Subscriber {
 public:
  ReinsertOnEviction(OrvixLL& ll, std::uint64_t addr, std::uint64_t parent) : ll_(ll), addr_(addr), parent_(parent) {}
  void on_event(const orvix::platform::tracing::Event& event) override {
    if (event.message != "evicting inode (refcount → 0)" || done_) {
      return;
    }
    done_ = true;
    InodeAttr attr;
    attr.addr = addr_;
    attr.parent = parent_;
    attr.kind = InodeKind::File;
    attr.mode = MODE_REGULAR;
    EXPECT_TRUE(ll_.inode_ops().insert_inode(
        InodeRecord::make("s", attr, backing::Synthetic{}, std::nullopt, false, vcs_proto::RepoId(0))));
    later.emplace(ll_.acquire_inode(addr_));
    EXPECT_TRUE(ll_.inode_ops().set_side_content(addr_, bytes_of("later")));
  }
  std::optional<InodeRef> later;

 private:
  OrvixLL& ll_;
  const std::uint64_t addr_;
  const std::uint64_t parent_;
  bool done_ = false;
};

// What is kept for an inode is dropped by (number, incarnation): the eviction of one incarnation
// never takes the content of the next one under the same number.
TEST_F(CoreTest, EvictionKeepsTheNextIncarnationsSideContent) {
  build_mount();
  const auto s = node(repo, "s", InodeKind::File, backing::Synthetic{});
  const std::uint64_t first = ll->inode_ops().inode_snapshot(s)->shared->incarnation;
  ASSERT_TRUE(ll->inode_ops().set_side_content(s, bytes_of("first")));
  auto reinsert = std::make_shared<ReinsertOnEviction>(*ll, s, repo);
  {
    ScopedSubscriber scoped(reinsert);
    InodeRef ref = ll->acquire_inode(s);
  }
  ASSERT_TRUE(reinsert->later && reinsert->later->counted());
  EXPECT_FALSE(ll->inode_ops().side_content(s, first));
  EXPECT_EQ(ll->inode_ops().side_content(s), bytes_of("later"));
  auto read = ll->read_ops().read_full_blob(s);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(text_of(*read), "later");

  // Nothing is kept for a number without a record.
  reinsert->later.reset();
  EXPECT_FALSE(ll->inode_ops().set_side_content(s, bytes_of("orphan")));
}

// Evictions racing with new incarnations under the same numbers (run under tsan): two pairs of
// threads hand a reference over; one drops it (evicting), the other inserts the next incarnation
// as soon as the record is gone, stores its content, and checks it once the eviction returned.
TEST_F(CoreTest, EvictionRacingANewIncarnationKeepsItsContent) {
  build_mount();
  constexpr int kRounds = 10000;
  auto insert_synthetic = [&](std::uint64_t addr, int round) {
    InodeAttr attr;
    attr.addr = addr;
    attr.parent = repo;
    attr.kind = InodeKind::File;
    attr.mode = MODE_REGULAR;
    EXPECT_TRUE(ll->inode_ops().insert_inode(
        InodeRecord::make("s", attr, backing::Synthetic{}, std::nullopt, false, vcs_proto::RepoId(0))));
    InodeRef ref = ll->acquire_inode(addr);
    EXPECT_TRUE(ll->inode_ops().set_side_content(addr, bytes_of(std::to_string(round))));
    return ref;
  };
  struct Pair {
    std::uint64_t addr = 0;
    std::optional<InodeRef> handoff;
    std::atomic<int> handed{-1};   // round whose reference is in `handoff`
    std::atomic<int> dropped{-1};  // round whose reference the evictor dropped
    std::atomic<int> lost{0};
  };
  // Blocks rather than spins, so a loaded machine still runs the thread being waited for.
  auto await_round = [](const std::atomic<int>& counter, int round) {
    for (int seen = counter.load(std::memory_order_acquire); seen != round; seen = counter.load(std::memory_order_acquire)) {
      counter.wait(seen, std::memory_order_acquire);
    }
  };
  Pair pairs[2];
  pairs[0].addr = ll->inode_ops().child_addr(repo, "s0");
  pairs[1].addr = ll->inode_ops().child_addr(repo, "s1");
  std::vector<std::thread> threads;
  for (auto& pair : pairs) {
    threads.emplace_back([&] {  // evictor
      for (int round = 0; round < kRounds; ++round) {
        await_round(pair.handed, round);
        pair.handoff.reset();
        pair.dropped.store(round, std::memory_order_release);
        pair.dropped.notify_one();
      }
    });
    threads.emplace_back([&] {  // inserter
      InodeRef current = insert_synthetic(pair.addr, 0);
      for (int round = 0; round < kRounds; ++round) {
        pair.handoff.emplace(std::move(current));
        pair.handed.store(round, std::memory_order_release);
        pair.handed.notify_one();
        while (in_table(pair.addr)) {
          std::this_thread::yield();
        }
        current = insert_synthetic(pair.addr, round + 1);
        await_round(pair.dropped, round);
        if (ll->inode_ops().side_content(pair.addr) != bytes_of(std::to_string(round + 1))) {
          pair.lost.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(pairs[0].lost.load() + pairs[1].lost.load(), 0);
}

// The largest bucket of a map of `keys` under a fresh keyed `Hash`.
template <class Key, class Hash, class Eq>
std::size_t largest_bucket(const std::vector<Key>& keys) {
  const std::unordered_set<Key, orvix::platform::KeyedHash<Hash>, Eq> set(keys.begin(), keys.end());
  EXPECT_EQ(set.size(), keys.size());
  std::size_t largest = 0;
  for (const auto& k : keys) largest = std::max(largest, set.bucket_size(set.bucket(k)));
  return largest;
}

// Names of one std::hash value, as a directory of the service or a caller may hold them, spread
// over the buckets of the maps they key: the name index, the repository keys, the gates.
TEST(HostileNames, CollidingNamesSpreadInEveryMapTheyKey) {
  const std::vector<std::string> names = orvix::test::std_hash_colliding_names(10);
  std::vector<ChildKey> children;
  std::vector<orvix_data::RepoKey> repos;
  std::vector<RepoPair> pairs;
  for (const auto& n : names) {
    children.push_back(ChildKey{7, n});
    repos.push_back(orvix_data::RepoKey{orvix_data::RepoKey::ByName{"acme", n}});
    pairs.push_back(RepoPair{n, "widgets"});
  }
  const std::pair<const char*, std::size_t> rows[] = {
      {"name index", largest_bucket<ChildKey, ChildKeyHash, ChildKeyEq>(children)},
      {"repository keys", largest_bucket<orvix_data::RepoKey, orvix_data::RepoKeyHash, orvix_data::RepoKeyEq>(repos)},
      {"gates", largest_bucket<RepoPair, RepoPairHash, std::equal_to<RepoPair>>(pairs)},
  };
  for (const auto& [map, largest] : rows) {
    EXPECT_LE(largest, 12u) << map;  // about one key per bucket; 13 happens once in 10^7 runs
  }
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
