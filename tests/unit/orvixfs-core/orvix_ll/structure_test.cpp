/*
 * Checks how numbers, names and inode records stay in step when inodes are looked up, moved,
 * removed or replaced by layout nodes. A name below a parent maps to a number through an index
 * that works without a record, while the record holds the name and parent the other way round, so
 * the tests compare both directions after an operation. Tests that need a mounted tree call
 * build_mount first, then create entries below repo and act through inode_ops. The rename tests
 * hook into the steps of move_child to run a competing operation in the middle of it, and then
 * check what was rolled back.
 */
#include <thread>

#include "orvixfs-core/orvix_ll/inode/kernel_cache.h"
#include "tests/unit/orvixfs-core/core_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

// No mount is built, so child_addr hands out numbers for names that have no record. New names take
// the next free number (2, 3, 4, 5) and a repeated name gets its old one back.
TEST_F(CoreTest, NumbersAreStablePerParentAndName) {
  EXPECT_EQ(ll->inode_ops().child_addr(ROOT_ADDR, "a"), 2u);
  EXPECT_EQ(ll->inode_ops().child_addr(ROOT_ADDR, "b"), 3u);
  EXPECT_EQ(ll->inode_ops().child_addr(ROOT_ADDR, "a"), 2u);
  EXPECT_EQ(ll->inode_ops().child_addr(ROOT_ADDR, "A"), 4u);  // byte for byte, no case folding
  EXPECT_EQ(ll->inode_ops().child_addr(2, "a"), 5u);          // same name, other directory
}

// Names numbered below a directory (looked up once, their records evicted since) go with it,
// whether an rmdir or a reset removes it: the index is bounded by what is reachable.
TEST_F(CoreTest, RemovedDirectoriesTakeTheirChildIndexEntriesAlong) {
  build_mount();
  // Adds 100 index entries below the given directory: 50 names, and one more name below each of
  // them. None of them gets a record, so removal has to find them through the index and not
  // through the inode table.
  const auto number_below = [&](std::uint64_t dir_addr) {
    for (int i = 0; i < 50; ++i) {
      const std::uint64_t child = ll->inode_ops().child_addr(dir_addr, "f" + std::to_string(i));
      (void)ll->inode_ops().child_addr(child, "deeper");  // a level further down
    }
  };
  // The mount itself has entries in the index, so the counts below are relative to this one.
  const std::size_t before = ll->inodes().child_entries();
  const auto removed = dir(repo, "removed");
  const auto reset = dir(repo, "reset");
  number_below(removed);
  number_below(reset);
  const auto kept = dir(repo, "kept");
  (void)ll->inode_ops().child_addr(kept, "stays");
  // Three directories, two subtrees of 100 entries and the one name below kept.
  ASSERT_EQ(ll->inodes().child_entries(), before + 3 + 2 * 100 + 1);

  ll->inode_ops().remove_child_dir(removed, repo, "removed");
  // The directory's own entry and its 100 descendants are gone, the second level included: 204
  // added entries become 103.
  EXPECT_EQ(ll->inodes().child_entries(), before + 2 + 100 + 1);
  // The reset path takes the same subtree away through an evict candidate, which leaves only kept
  // and the name below it.
  ll->vcs_ops().evict_inode_for_reset({EvictCandidate{"reset", reset, repo}});
  EXPECT_EQ(ll->inodes().child_entries(), before + 1 + 1);
  EXPECT_EQ(ll->inode_ops().child_addr(kept, "stays"), ll->inode_ops().child_addr(kept, "stays"));
  EXPECT_TRUE(ll->inode_ops().existing_child(repo, "kept"));
}

// Many threads numbering one new name get one number and use up one number.
TEST_F(CoreTest, ConcurrentNumberingOfOneName) {
  constexpr int kThreads = 8;
  std::vector<std::uint64_t> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes its own
    // element of got, which was sized beforehand, so the writes need no lock, and the joins below
    // make them visible to the checks.
    threads.emplace_back([&, t] { got[t] = ll->inode_ops().child_addr(ROOT_ADDR, "same"); });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (auto n : got) {
    EXPECT_EQ(n, got[0]);
  }
  // A thread that loses the race must not burn a number: had two threads each drawn one, the next
  // name would be further away than one.
  EXPECT_EQ(ll->inode_ops().child_addr(ROOT_ADDR, "next"), got[0] + 1);
}

TEST_F(CoreTest, ExistingChildSeesOnlyLiveAttachedRecords) {
  build_mount();
  const auto f = file(repo, "f");
  auto found = ll->inode_ops().existing_child(repo, "f");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, f);
  EXPECT_EQ(found->second.parent, repo);
  // Detaching changes the record and leaves the index alone, so the name is still bound here.
  // existing_child therefore has to look at the record as well as the binding.
  ASSERT_TRUE(ll->inode_ops().update_inode(f, [](InodeRecord& r) { r.detached = true; }));
  EXPECT_FALSE(ll->inode_ops().existing_child(repo, "f"));
  EXPECT_FALSE(ll->inode_ops().existing_child(repo, "never"));
}

TEST_F(CoreTest, RepoRootOfMissingRecordIsAFault) {
  // No mount exists yet and 999 has no record. That is an error, in contrast to the layout
  // directory below, which has a record but belongs to no repo and gives a successful empty
  // result.
  auto missing = ll->inode_ops().repo_root_of(999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_class(), ErrorClass::Fatal);
  EXPECT_NE(missing.error().display().find("itable lookup failed on active inode"), std::string::npos);
  build_mount();
  EXPECT_EQ(ll->inode_ops().repo_root_of(repo).value(), repo);
  EXPECT_EQ(ll->inode_ops().repo_root_of(file(repo, "f")).value(), repo);
  EXPECT_EQ(ll->inode_ops().repo_root_of(layout).value(), std::nullopt);
}

TEST_F(CoreTest, InstallingALayoutNodeOverAnExistingRecordKeepsIt) {
  build_mount();
  const auto d = dir(repo, "sub");
  const auto before = ll->inode_ops().inode_snapshot(d);
  // Built for the address d already has, but under another name, so the checks can tell which
  // record survived.
  auto record = InodeRecord::make("other", attr_for(d, repo, InodeKind::Directory), backing::Synthetic{}, std::nullopt, false,
                                  vcs_proto::RepoId(0));
  auto mount_record = std::make_shared<MountRecord>();
  mount_record->org = "acme";
  mount_record->repo = "nested";
  mount_record->mount_id = 9;
  const InodeAttr attr = ll->inode_ops().install_layout_inode(std::move(record), LayoutNode::mount(mount_record));
  // The existing record keeps its identity (attributes, name, shared state) and takes on only the
  // role of the layout node: it becomes pinned and is its own repo root, so paths below it resolve
  // to the nested repo.
  const auto after = ll->inode_ops().inode_snapshot(d);
  EXPECT_EQ(attr, before->attr);
  EXPECT_EQ(after->name, "sub");
  // The same shared object, not an equal copy: whoever already holds it must go on seeing the
  // state of this inode.
  EXPECT_EQ(after->shared, before->shared);
  EXPECT_TRUE(after->pinned);
  EXPECT_EQ(after->repo_root, d);
  EXPECT_EQ(ll->inode_ops().inode_repo(d), "nested");
}

TEST_F(CoreTest, LayoutNodesAreBusy) {
  build_mount();
  auto index = std::make_shared<LayoutIndex>();
  (*index)[std::nullopt]["layout"] = LayoutChild{"/layout", nullptr};
  // The new index holds a single entry, under the empty parent key. The check on ROOT_ADDR is
  // answered from it, while "repo" below is not in it and is refused because of its record.
  ll->layout().replace_index(index);
  auto busy = ll->inode_ops().check_layout_busy(ROOT_ADDR, "layout");
  ASSERT_FALSE(busy);
  const auto* fields = busy.error().get<LlError::LayoutBusy>();
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(fields->parent, ROOT_ADDR);
  EXPECT_EQ(fields->name, "layout");
  EXPECT_FALSE(ll->inode_ops().check_layout_busy(layout, "repo"));  // a mount root found in the table
  file(repo, "plain");
  EXPECT_TRUE(ll->inode_ops().check_layout_busy(repo, "plain"));
}

TEST_F(CoreTest, MoveWithinOneDirectory) {
  build_mount();
  const auto a = file(repo, "a");
  ASSERT_TRUE(ll->inode_ops().move_child(repo, "a", repo, "b"));
  EXPECT_EQ(ll->inode_ops().existing_child(repo, "b")->first, a);
  // The old name must be unbound as well, or two names would lead to one inode.
  EXPECT_FALSE(ll->inode_ops().existing_child(repo, "a"));
  EXPECT_EQ(ll->inode_ops().inode_snapshot(a)->name, "b");
  // A later lookup of the old name numbers a new inode.
  EXPECT_GT(ll->inode_ops().child_addr(repo, "a"), a);
}

TEST_F(CoreTest, MoveAcrossDirectoriesAndOntoItself) {
  build_mount();
  const auto d = dir(repo, "d");
  const auto a = file(repo, "a");
  ASSERT_TRUE(ll->inode_ops().move_child(repo, "a", d, "a2"));
  EXPECT_EQ(ll->inode_ops().inode_snapshot(a)->attr.parent, d);
  // The path follows the record's new parent and name: a2 below d gives d/a2.
  EXPECT_EQ(ll->inode_ops().inode_repo_path(a).value(), "d/a2");
  // Source and destination are the same binding here. Treating the destination as a file to be
  // replaced would detach the very inode being moved.
  ASSERT_TRUE(ll->inode_ops().move_child(d, "a2", d, "a2"));
  EXPECT_EQ(ll->inode_ops().existing_child(d, "a2")->first, a);
  // A source name without a number has nothing to move. That counts as success and must not bind
  // the destination to some other inode.
  EXPECT_TRUE(ll->inode_ops().move_child(repo, "never-numbered", repo, "x"));
  EXPECT_FALSE(ll->inode_ops().child_addr(repo, "x") == a);
}

TEST_F(CoreTest, MoveOfADetachedRecordIsStaleAndChangesNothing) {
  build_mount();
  const auto a = file(repo, "a");
  ASSERT_TRUE(ll->inode_ops().update_inode(a, [](InodeRecord& r) { r.detached = true; }));
  auto moved = ll->inode_ops().move_child(repo, "a", repo, "b");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().display(), fmt::format("inode {} is stale (detached)", a));
  EXPECT_EQ(moved.error().error_class(), ErrorClass::Transient);
  EXPECT_EQ(ll->inode_ops().inode_snapshot(a)->name, "a");
  // child_addr would hand out a new number if the name had been unbound, so getting a back shows
  // that the binding is still there.
  EXPECT_EQ(ll->inode_ops().child_addr(repo, "a"), a);
}

// Replacing an open file: the old inode is unbound and detached, its handle keeps its content.
TEST_F(CoreTest, MoveOverAnOpenFileDetachesIt) {
  build_mount();
  const auto a = file(repo, "a");
  const auto b = file(repo, "b");
  stage(key_of(b), "old b");
  // Declared outside the block because it has to outlive the InodeRef: after the block the handle
  // is what keeps the replaced inode in the table.
  OpenHandle handle;
  {
    InodeRef ref = ll->acquire_inode(b);
    handle = ll->read_ops().register_open_handle(ref).value();
  }
  ASSERT_TRUE(ll->inode_ops().move_child(repo, "a", repo, "b"));
  EXPECT_EQ(ll->inode_ops().existing_child(repo, "b")->first, a);
  const auto old = ll->inode_ops().inode_snapshot(b);
  ASSERT_TRUE(old);  // still referenced by the handle
  EXPECT_TRUE(old->detached);
  // The handle now reads from its private copy, so it no longer counts as current for the inode.
  EXPECT_FALSE(ll->read_ops().is_handle_current(b, handle.shared));
  std::string content;
  // The lock on the body slot is a temporary and ends with this statement. The shared handle taken
  // from it keeps the body alive, and the content has its own read lock below.
  auto body = (*handle.shared->detached_body.get())->lock()->shared_handle().value();
  ASSERT_TRUE(body);
  {
    auto guard = (*body)->content.read();
    content = text_of(std::get<DetachedBody::PrivateCopy>(*guard).buffer->bytes());
  }
  EXPECT_EQ(content, "old b");
}

// Fixture for renames disturbed halfway. As the tests show, move_child reports RecordRenamed while
// the old name is still bound, then SourceUnbound before the new name is bound. The hooks call
// back into inode_ops, so a step must be reported with no lock held that would block those calls.
class MoveInterference : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    build_mount();
    a = file(repo, "a");
  }
  std::uint64_t a = 0;
};

TEST_F(MoveInterference, SourceUnboundMeanwhile) {
  ll->inode_ops().set_move_step_hook([&](InodeOps::MoveStep step) {
    if (step == InodeOps::MoveStep::RecordRenamed) {
      // The record already says "b", but the index still binds "a" to this inode, so the unlink
      // finds what it expects. The move then has to notice that its source binding is gone.
      ll->inode_ops().remove_child(a, repo, "a");  // an unlink of the source
    }
  });
  auto moved = ll->inode_ops().move_child(repo, "a", repo, "b");
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().get<LlError::Stale>(), nullptr);
  EXPECT_EQ(ll->inode_ops().inode_snapshot(a)->name, "a");  // rolled back
  // Rollback restores the record's name but must not bring back a binding that someone else
  // removed.
  EXPECT_NE(ll->inode_ops().child_addr(repo, "a"), a);      // left unbound, as the unlink left it
  EXPECT_FALSE(ll->inode_ops().existing_child(repo, "b"));
}

TEST_F(MoveInterference, SourceReboundMeanwhile) {
  std::uint64_t other = 0;
  ll->inode_ops().set_move_step_hook([&](InodeOps::MoveStep step) {
    if (step == InodeOps::MoveStep::RecordRenamed) {
      ll->inode_ops().remove_child(a, repo, "a");
      // The old name now has a different number, so the move must compare the number it finds and
      // not just check that the name is bound.
      other = ll->inode_ops().child_addr(repo, "a");  // a new file under the old name
    }
  });
  auto moved = ll->inode_ops().move_child(repo, "a", repo, "b");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().get<LlError::Stale>()->addr, a);
  EXPECT_EQ(ll->inode_ops().child_addr(repo, "a"), other);  // the other binding is kept
  EXPECT_EQ(ll->inode_ops().inode_snapshot(a)->name, "a");
  EXPECT_EQ(ll->inode_ops().inode_snapshot(a)->attr.parent, repo);
}

TEST_F(MoveInterference, DestinationNumberedMeanwhile) {
  std::uint64_t numbered = 0;
  ll->inode_ops().set_move_step_hook([&](InodeOps::MoveStep step) {
    if (step == InodeOps::MoveStep::SourceUnbound) {
      // The old name is already unbound at this step, so failing here means putting back both the
      // binding and the record's name. The number just given to "b" may be in use by the lookup
      // and must not be overwritten.
      numbered = ll->inode_ops().child_addr(repo, "b");  // a lookup numbers the destination
    }
  });
  auto moved = ll->inode_ops().move_child(repo, "a", repo, "b");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().get<LlError::Stale>()->addr, a);
  EXPECT_EQ(ll->inode_ops().child_addr(repo, "a"), a);  // source bound to the source inode again
  EXPECT_EQ(ll->inode_ops().child_addr(repo, "b"), numbered);
  EXPECT_EQ(ll->inode_ops().inode_snapshot(a)->name, "a");
}

// A failed rename over an existing file leaves that file alone: its staged content is kept.
TEST_F(MoveInterference, FailedMoveKeepsTheDestination) {
  const auto b = file(repo, "b");
  const FileWalKey b_key = key_of(b);
  stage(b_key, "unpublished");
  // The nested move_child runs the same hook. The flag is set before that call, or the hook would
  // start renames without end.
  bool fired = false;
  ll->inode_ops().set_move_step_hook([&](InodeOps::MoveStep step) {
    if (step == InodeOps::MoveStep::SourceUnbound && !fired) {
      fired = true;
      // Another rename moves b away and a lookup numbers the name afresh.
      ASSERT_TRUE(ll->inode_ops().move_child(repo, "b", repo, "b2"));
      (void)ll->inode_ops().child_addr(repo, "b");
    }
  });
  ASSERT_FALSE(ll->inode_ops().move_child(repo, "a", repo, "b"));
  // The outer move saw b as the file to replace. Detaching it and dropping its log entry must wait
  // until the new binding is in place, since neither can be taken back after a failure.
  EXPECT_TRUE(wal->contains(b_key));
  EXPECT_FALSE(ll->inode_ops().inode_snapshot(b)->detached);
  EXPECT_EQ(ll->inode_ops().existing_child(repo, "b2")->first, b);
  EXPECT_EQ(ll->inode_ops().child_addr(repo, "a"), a);
}

TEST_F(CoreTest, RemoveChildUnbindsAndDetaches) {
  build_mount();
  const auto f = file(repo, "f");
  const FileWalKey key = key_of(f);
  InodeRef held = ll->acquire_inode(f);  // the staged content's pins go with the detach
  stage(key, "x");
  // A name that binds another inode than the one expected is left alone, and so is that inode:
  // a live one with staged content stays attached and keeps its log entry.
  const auto g = file(repo, "g");
  const FileWalKey g_key = key_of(g);
  InodeRef g_held = ll->acquire_inode(g);
  stage(g_key, "y");
  // Neither an absent expected inode nor the wrong one may touch the binding, so a remove based on
  // an outdated lookup cannot delete a newer file.
  ll->inode_ops().remove_child(std::nullopt, repo, "f");
  ll->inode_ops().remove_child(g, repo, "f");
  EXPECT_EQ(ll->inode_ops().existing_child(repo, "f")->first, f);
  EXPECT_TRUE(wal->contains(key));
  EXPECT_EQ(ll->inode_ops().existing_child(repo, "g")->first, g);
  EXPECT_FALSE(ll->inode_ops().inode_snapshot(g)->detached);
  EXPECT_EQ(ll->inode_ops().inode_snapshot(g)->shared->detach_mark.load(), DETACH_MARK_LIVE);
  EXPECT_TRUE(wal->contains(g_key));

  // Now the expected inode matches the binding: the name is freed, the record marked detached and
  // the staged content dropped from the log, while held keeps the record readable for the checks.
  ll->inode_ops().remove_child(f, repo, "f");
  EXPECT_FALSE(ll->inode_ops().existing_child(repo, "f"));
  const auto record = ll->inode_ops().inode_snapshot(f);
  ASSERT_TRUE(record);  // leaves with its last reference
  EXPECT_TRUE(record->detached);
  EXPECT_EQ(record->shared->detach_mark.load(), DETACH_MARK_LEFT_TREE);
  EXPECT_FALSE(record->shared->detached_body.get());  // no handle: no snapshot
  EXPECT_FALSE(wal->contains(key));
  EXPECT_GT(ll->inode_ops().child_addr(repo, "f"), f);
}

// Keeps the addresses in call order, repeats included, so comparing with a one-element list also
// proves there was just one call.
class RecordingInvalidator : public KernelCacheInvalidator {
 public:
  void invalidate_inode(std::uint64_t addr) override { invalidated.push_back(addr); }
  std::vector<std::uint64_t> invalidated;
};

TEST_F(CoreTest, RemoveChildDirReleasesAnUnreferencedDirectoryAtOnce) {
  build_mount();
  auto hook = std::make_shared<RecordingInvalidator>();
  ll->inode_ops().set_kernel_cache_hook(hook);
  const auto free_dir = dir(repo, "free");
  ASSERT_TRUE(ll->inode_ops().set_side_content(free_dir, bytes_of("x")));
  // Read before the removal, because the record that holds it is gone afterwards and side content
  // is looked up by address and incarnation.
  const std::uint64_t incarnation = ll->inode_ops().inode_snapshot(free_dir)->shared->incarnation;
  ll->inode_ops().remove_child_dir(free_dir, repo, "free");
  EXPECT_FALSE(in_table(free_dir));
  EXPECT_FALSE(ll->inode_ops().side_content(free_dir, incarnation));
  EXPECT_EQ(hook->invalidated, std::vector<std::uint64_t>{free_dir});

  const auto held = dir(repo, "held");
  {
    InodeRef ref = ll->acquire_inode(held);
    ll->inode_ops().remove_child_dir(held, repo, "held");
    // A reference delays the release: the directory is detached at once but leaves the table when
    // ref goes out of scope.
    EXPECT_TRUE(in_table(held));
    EXPECT_TRUE(ll->inode_ops().inode_snapshot(held)->detached);
  }
  EXPECT_FALSE(in_table(held));

  const auto pinned = scaffolding(repo, "pinned", "/layout/repo/pinned");
  ll->inode_ops().remove_child_dir(pinned, repo, "pinned");
  // Pinned records stay in the table even though nothing references them.
  EXPECT_TRUE(in_table(pinned));
}

// Renames of one name back and forth from several threads keep both directions consistent:
// however the moves of one inode overlap, the record's name is the one name bound to it.
TEST_F(CoreTest, ConcurrentMovesKeepTheIndexConsistent) {
  build_mount();
  const auto a = file(repo, "a");
  // Yielding between the steps lets moves of the same inode overlap more often.
  ll->inode_ops().set_move_step_hook([](InodeOps::MoveStep) { std::this_thread::yield(); });
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Neighbouring threads start in opposite directions and each one alternates: thread 0
        // begins with a to b, thread 1 with b to a.
        const bool forward = (i + t) % 2 == 0;
        // A move that loses to another one may fail, so failures are not counted as errors. What
        // matters is the state once all threads have joined.
        if (ll->inode_ops().move_child(repo, forward ? "a" : "b", repo, forward ? "b" : "a")) {
          succeeded.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_GT(succeeded.load(), 0);
  const auto record = ll->inode_ops().inode_snapshot(a);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->attr.parent, repo);
  // Which name wins depends on the timing, so the checks start from the record and demand that its
  // name leads back to a and the other name does not.
  const std::string other = record->name == "a" ? "b" : "a";
  const auto bound = ll->inode_ops().existing_child(repo, record->name);
  ASSERT_TRUE(bound) << "the record's name " << record->name << " is bound to nothing";
  EXPECT_EQ(bound->first, a);
  auto other_child = ll->inode_ops().existing_child(repo, other);
  EXPECT_TRUE(!other_child || other_child->first != a);
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
