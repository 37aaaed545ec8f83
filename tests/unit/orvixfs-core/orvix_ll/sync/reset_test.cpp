// The resets of a repository's local view against a fake data layer: the full reset, the reset
// after a commit advance (which local state wins over the new commit) and the selective reset.

#include <gtest/gtest.h>

#include <functional>

#include "tests/unit/orvixfs-core/core_fixture.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

using orvix::platform::tracing::Level;
using orvix::platform::tracing::ScopedSubscriber;

// The fill byte picks the tree OID, so two items or inodes built with the same byte name the same
// object. The tests express "unchanged" and "changed" through these bytes alone.
vcs_proto::TreeItem tree_item(std::string name, std::uint8_t fill) {
  return vcs_proto::TreeItem{std::move(name), tree_oid(fill), 0, vcs_proto::TreeItemClass::Tree, vcs_proto::EntryKind::tree()};
}
// Works like tree_item, but yields a regular file. A file inode counts as unchanged when its
// backing has the same fill byte as the item listed here.
vcs_proto::TreeItem blob_item(std::string name, std::uint8_t fill) {
  return vcs_proto::TreeItem{std::move(name), blob_oid(fill), 0, vcs_proto::TreeItemClass::File,
                             vcs_proto::EntryKind::file(vcs_proto::FileMode::Regular)};
}

// The fill byte is repeated over the whole commit OID. The operation number is the part the cases
// weigh against acknowledgements: a base at 5 covers a publication acknowledged at 5, but not one
// at 8 or 9.
orvix_data::WriteBase base_at(std::uint64_t op, std::uint8_t fill) {
  vcs_proto::OidBytes commit{};
  commit.fill(fill);
  return orvix_data::WriteBase{vcs_proto::CommitOid(commit), op};
}

// Fixture with acme/widgets mounted at `repo`. Tests build inodes below that root, call a reset
// through vcs_ops(), then look at three separate things: the inode table, the parent's name links
// and the repository's gate.
class ResetTest : public CoreTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because build_mount() and the gate lookup both work on
    // what it prepares.
    CoreTest::SetUp();
    build_mount();
    gate = ll->gates().gate("acme", "widgets");
  }

  // Gives nullopt once the inode has left the table. Tests that dereference the result directly
  // therefore rely on the inode still being there, as with roots, which the resets repoint and do
  // not evict.
  std::optional<InodeBacking> backing_of(std::uint64_t addr) {
    auto snapshot = ll->inode_ops().inode_snapshot(addr);
    if (!snapshot) {
      return std::nullopt;
    }
    return snapshot->backing;
  }
  // Asks for the name under the parent, which is separate from the inode table: a detached or
  // pinned inode can still be in the table while its name is already gone.
  bool linked(std::uint64_t parent, std::string_view name) { return ll->inode_ops().existing_child(parent, name).has_value(); }

  std::shared_ptr<PublicationGate> gate;
};

// ---- Full reset ----

TEST_F(ResetTest, FullResetRepointsRootsAndTakesEverythingBelowOut) {
  const auto src = dir(repo, "src");
  const auto a = file(src, "a.txt");
  // A file that is still referenced, so the reset can unlink and detach it but must leave its
  // inode in the table.
  const auto open_file = held_file(src, "open.txt");
  // Another repository mounted inside this one keeps its inodes.
  const auto nested = mount(repo, "nested", "acme", "other", 2, 9);
  const auto nested_file = node(nested, "n.txt", InodeKind::File, backing::Tracked{BlobObject{blob_oid(1)}}, 9);
  // Read before the reset, because the check below is relative: the epoch must move by exactly
  // one, however many inodes go.
  const auto epoch = gate->epoch();

  auto capture = std::make_shared<RecordingSubscriber>();
  {
    // The subscriber covers just the reset call, so messages logged while the inodes were set up
    // cannot enter the exact list compared below.
    ScopedSubscriber scoped(capture);
    ASSERT_TRUE(ll->vcs_ops().reset_repo_state("acme", "widgets", tree_oid(0x99)));
  }
  EXPECT_EQ(*backing_of(repo), InodeBacking(backing::Tracked{TreeObject{tree_oid(0x99)}}));
  EXPECT_FALSE(in_table(src));
  EXPECT_FALSE(in_table(a));
  ASSERT_TRUE(in_table(open_file));  // still referenced: detached, not evicted
  EXPECT_TRUE(ll->inode_ops().inode_snapshot(open_file)->detached);
  EXPECT_FALSE(linked(src, "open.txt"));
  EXPECT_TRUE(in_table(nested_file));
  EXPECT_TRUE(linked(nested, "n.txt"));
  EXPECT_EQ(gate->epoch(), epoch + 1);

  std::vector<std::string> messages;
  for (const auto& e : capture->events()) {
    // Filtering by target keeps messages of other components out. What remains is compared as a
    // whole, so the order of the steps is checked too: the root is repointed before its
    // descendants are evicted, and the kernel cache entries are invalidated last.
    if (e.target == "orvixfs_core::orvix_ll::reset") {
      messages.push_back(e.message);
    }
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"resetting repo state after switch", "updated repo root backing OID",
                                                "evicting stale descendant inodes", "invalidated FUSE kernel cache entries"}));
  const auto evicting = capture->with_message("evicting stale descendant inodes");
  ASSERT_EQ(evicting.size(), 1u);
  EXPECT_EQ(evicting[0].fields.at(2).value, 3);  // src, a.txt, open.txt; not the nested mount
  const auto invalidated = capture->with_message("invalidated FUSE kernel cache entries");
  EXPECT_EQ(invalidated[0].fields.at(0).value, 4);
}

TEST_F(ResetTest, FullResetWithoutLoadedRootsStillClearsTheGate) {
  // An acknowledgement without inodes, for a path and operation 4, gives the gate a record to
  // lose. Without it the final count of zero would prove nothing.
  ASSERT_TRUE(ll->staging_ops().acknowledge_published(*gate, std::nullopt, std::nullopt, std::nullopt, "gone.txt", 4));
  auto capture = std::make_shared<RecordingSubscriber>();
  {
    ScopedSubscriber scoped(capture);
    // Nothing is mounted for "elsewhere", so this call finds no root and must still succeed. The
    // next one goes to the mounted repository, whose gate holds the record.
    ASSERT_TRUE(ll->vcs_ops().reset_repo_state("acme", "elsewhere", tree_oid(0x99)));
    ASSERT_TRUE(ll->vcs_ops().reset_repo_state("acme", "widgets", tree_oid(0x99)));
  }
  const auto none = capture->with_message("reset_repo_state: no repo root inodes to update (not yet looked up)");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].level, Level::Debug);
  const auto first = capture->with_message("resetting repo state after switch");
  // Both calls log their start, but just the first has no roots to update, hence the single debug
  // message above and the 0 in the first event.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].fields.at(2).value, 0);
  EXPECT_EQ(gate->acknowledged_count(), 0u);
}

TEST_F(ResetTest, RootThatIsNotADirectoryIsReportedAndUpdated) {
  (void)ll->inode_ops().update_inode(repo, [](InodeRecord& r) { r.attr.kind = InodeKind::File; });
  auto capture = std::make_shared<RecordingSubscriber>();
  {
    ScopedSubscriber scoped(capture);
    ASSERT_TRUE(ll->vcs_ops().reset_repo_state("acme", "widgets", tree_oid(0x99)));
  }
  // The broken invariant is reported as an error message, not as a failed call: the reset returns
  // success and the root still gets its new tree.
  const auto error = capture->with_message("repo root inode is not a directory — invariant violated");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].fields.at(1).value, "File");
  EXPECT_EQ(*backing_of(repo), InodeBacking(backing::Tracked{TreeObject{tree_oid(0x99)}}));
}

// ---- Eviction ----

TEST_F(ResetTest, EvictionDropsStagedContentOfUnreferencedAndKeepsPinned) {
  const auto a = file(repo, "a.txt");
  const auto pinned = file(repo, "p.txt");
  (void)ll->inode_ops().update_inode(pinned, [](InodeRecord& r) { r.pinned = true; });
  // a.txt is listed twice on purpose. The second candidate meets an inode that the first has
  // already taken out, and that must be harmless.
  const std::vector<EvictCandidate> twice{{"a.txt", a, repo}, {"a.txt", a, repo}, {"p.txt", pinned, repo}};
  ll->vcs_ops().evict_inode_for_reset(twice);
  EXPECT_FALSE(in_table(a));
  // Pinning keeps the inode in the table but not its name: the link under the parent goes as it
  // does for any evicted file.
  EXPECT_TRUE(in_table(pinned));
  EXPECT_FALSE(linked(repo, "p.txt"));
}

// ---- Reset after a commit advance ----

// New commit: root 0x41 { src/ (0x42) { a.txt (0x52), b.txt (0x53) }, top.txt (0x51) }.
class AdvanceTest : public ResetTest {
 protected:
  // Adds the trees of the new commit before any test runs. The local view starts out older: the
  // root shows tree 0x11 and src shows 0x33, so both differ from the commit's 0x41 and 0x42.
  void SetUp() override {
    ResetTest::SetUp();
    data->trees[tree_oid(0x41)] = {tree_item("src", 0x42), blob_item("top.txt", 0x51)};
    data->trees[tree_oid(0x42)] = {blob_item("a.txt", 0x52), blob_item("b.txt", 0x53)};
    data->blobs[blob_oid(0x52)] = bytes_of("aaaaa");
    // No entry of the new commit uses 0x60. A file built with it therefore differs from the commit
    // at its path, whether the path is still listed or not.
    data->blobs[blob_oid(0x60)] = bytes_of("old");
    src = node(repo, "src", InodeKind::Directory, backing::Tracked{TreeObject{tree_oid(0x33)}});
  }
  // Advances to root 0x41 with the fixture's base. Passing no conflicts leaves the decision to
  // those recorded for the repository, and the hints can name a directory's new tree directly.
  std::expected<void, LlError> advance(std::optional<std::vector<vcs_proto::ConflictInfo>> conflicts = std::nullopt,
                                       std::vector<TreeHint> hints = {}) {
    return ll->vcs_ops().reset_after_commit_advance("acme", "widgets", base, conflicts, hints, tree_oid(0x41));
  }

 public:
  // What the table's cases use.
  using CoreTest::file;
  using CoreTest::key_of;
  using CoreTest::ll;
  using CoreTest::node;
  using CoreTest::repo;
  using CoreTest::stage;
  using CoreTest::wal;
  using ResetTest::backing_of;
  using ResetTest::gate;

  // Public like the names above, because the setup and check lambdas are not members and could not
  // reach protected ones. Operation 5 is the line the acknowledgement cases sit on or beyond.
  orvix_data::WriteBase base = base_at(5, 0x77);
  std::uint64_t src = 0;
};

// Which inode survives the advance, and how.
enum class Outcome { Kept, Evicted, LocalDirectory, Rebound };

// One row of the table. The setup returns the inode to judge, which may be a directory above the
// file that holds the local state.
struct AdvanceCase {
  std::string name;
  // Builds the case's inodes and state; returns the inode whose outcome is checked.
  std::function<std::uint64_t(AdvanceTest&)> setup;
  Outcome outcome;
  // Extra checks after the advance.
  std::function<void(AdvanceTest&, std::uint64_t)> check;
};

class AdvanceTable : public AdvanceTest, public ::testing::WithParamInterface<AdvanceCase> {};

TEST_P(AdvanceTable, LocalStateAgainstTheNewCommit) {
  const AdvanceCase& c = GetParam();
  const std::uint64_t target = c.setup(*this);
  // Taken between setup and advance, since several outcomes compare against it. Requiring it also
  // stops an Evicted case from passing because its inode was never there.
  const auto before = ll->inode_ops().inode_snapshot(target);
  ASSERT_TRUE(before);
  ASSERT_TRUE(advance());
  switch (c.outcome) {
    // Being in the table is not enough: a detached inode is still there, so the flag and the
    // unchanged backing are checked as well.
    case Outcome::Kept: {
      auto after = ll->inode_ops().inode_snapshot(target);
      ASSERT_TRUE(after);
      EXPECT_FALSE(after->detached);
      EXPECT_EQ(after->backing, before->backing);
      break;
    }
    // Two endings count as evicted: gone from the table, or still there but detached. The table is
    // asked first, so the snapshot is dereferenced only when the inode exists.
    case Outcome::Evicted: EXPECT_TRUE(!in_table(target) || ll->inode_ops().inode_snapshot(target)->detached); break;
    case Outcome::LocalDirectory: {
      auto after = ll->inode_ops().inode_snapshot(target);
      ASSERT_TRUE(after);
      // The directory no longer stands for a tree of the commit, so its backing becomes synthetic,
      // while its mode stays what it was locally, 0750 in the case that uses this.
      EXPECT_EQ(after->backing, InodeBacking(backing::Synthetic{}));
      EXPECT_EQ(after->attr.mode, before->attr.mode);
      break;
    }
    case Outcome::Rebound: {
      auto after = ll->inode_ops().inode_snapshot(target);
      ASSERT_TRUE(after);
      EXPECT_NE(after->backing, before->backing);
      // Unlike a directory that turned local, a rebound one ends up with mode 0755 along with its
      // new tree.
      EXPECT_EQ(after->attr.mode, 0755);
      break;
    }
  }
  // Cases without extra checks pass nullptr, which makes an empty std::function; calling that
  // would throw.
  if (c.check) {
    c.check(*this, target);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Overrides, AdvanceTable,
    ::testing::Values(
        AdvanceCase{"UnchangedFileKeepsItsInodeAndRebasesItsCleanEntry",
                    [](AdvanceTest& t) {
                      // Blob 0x52 is what the new commit lists for src/a.txt, so the file is
                      // unchanged and its inode may stay.
                      const auto a = t.file(t.src, "a.txt", 0x52);
                      EXPECT_TRUE(t.ll->staging_ops().stage_entry(*t.wal, t.key_of(a)));
                      return a;
                    },
                    Outcome::Kept,
                    [](AdvanceTest& t, std::uint64_t a) {
                      auto version = t.wal->version(t.key_of(a));
                      ASSERT_TRUE(version);
                      // The clean entry keeps its blob but moves to the base of the advance, so it
                      // no longer refers to the commit before it.
                      EXPECT_EQ(version->base, t.base);
                      EXPECT_EQ(version->oid, blob_oid(0x52));
                    }},
        AdvanceCase{"ChangedFileIsEvicted", [](AdvanceTest& t) { return t.file(t.src, "a.txt", 0x60); }, Outcome::Evicted,
                    nullptr},
        AdvanceCase{"StagedContentSurvivesAChangedFile",
                    [](AdvanceTest& t) {
                      // The same mismatch as in the evicted case above, 0x60 against 0x52. The
                      // staged edit is the one difference, and it decides.
                      const auto a = t.file(t.src, "a.txt", 0x60);
                      t.stage(t.key_of(a), "local edit");
                      return a;
                    },
                    Outcome::Kept,
                    [](AdvanceTest& t, std::uint64_t a) {
                      EXPECT_TRUE(t.wal->is_dirty(t.key_of(a)));
                      EXPECT_EQ(text_of(*t.wal->read(t.key_of(a))), "local edit");
                    }},
        AdvanceCase{"StagedContentSurvivesADeletedFile",
                    [](AdvanceTest& t) {
                      // Tree 0x42 lists a.txt and b.txt only, so for the new commit this path is
                      // deleted.
                      const auto gone = t.file(t.src, "gone.txt", 0x60);
                      t.stage(t.key_of(gone), "still mine");
                      return gone;
                    },
                    Outcome::Kept, [](AdvanceTest& t, std::uint64_t gone) { EXPECT_TRUE(t.wal->is_dirty(t.key_of(gone))); }},
        AdvanceCase{"PublishedBeyondTheBaseIsNotTouched",
                    [](AdvanceTest& t) {
                      const auto a = t.file(t.src, "a.txt", 0x60);
                      // Operation 9 lies beyond the base's 5: the new commit does not include this
                      // publication yet. A comparison would evict the file for being newer than
                      // the commit, so inode and record both stay.
                      EXPECT_TRUE(
                          t.ll->staging_ops().acknowledge_published(*t.gate, a, std::nullopt, std::nullopt, "src/a.txt", 9));
                      return a;
                    },
                    Outcome::Kept, [](AdvanceTest& t, std::uint64_t) { EXPECT_TRUE(t.gate->acknowledged("src/a.txt")); }},
        AdvanceCase{"PublishedAndCoveredByTheBaseIsComparedAndPruned",
                    [](AdvanceTest& t) {
                      const auto a = t.file(t.src, "a.txt", 0x60);
                      // Operation 5 equals the base's, and equal counts as covered. The record is
                      // pruned and the ordinary comparison applies, 0x60 against 0x52, which
                      // evicts the file.
                      EXPECT_TRUE(
                          t.ll->staging_ops().acknowledge_published(*t.gate, a, std::nullopt, std::nullopt, "src/a.txt", 5));
                      return a;
                    },
                    Outcome::Evicted, [](AdvanceTest& t, std::uint64_t) { EXPECT_FALSE(t.gate->acknowledged("src/a.txt")); }},
        AdvanceCase{"RemovalPublishedBeyondTheBaseKeepsItsRecordAndInode",
                    [](AdvanceTest& t) {
                      const auto b = t.file(t.src, "b.txt", 0x60);
                      // The record carries a path but no inode. At operation 8 it is beyond the
                      // base, so b.txt is left alone although 0x60 differs from the commit's 0x53.
                      EXPECT_TRUE(t.ll->staging_ops().acknowledge_published(*t.gate, std::nullopt, std::nullopt, std::nullopt,
                                                                            "src/b.txt", 8));
                      return b;
                    },
                    Outcome::Kept, [](AdvanceTest& t, std::uint64_t) { EXPECT_TRUE(t.gate->acknowledged("src/b.txt")); }},
        AdvanceCase{"DirectoryIsReboundToItsNewTree", [](AdvanceTest& t) { return t.src; }, Outcome::Rebound,
                    [](AdvanceTest& t, std::uint64_t src) {
                      EXPECT_EQ(*t.backing_of(src), InodeBacking(backing::Tracked{TreeObject{tree_oid(0x42)}}));
                      EXPECT_EQ(*t.backing_of(t.repo), InodeBacking(backing::Tracked{TreeObject{tree_oid(0x41)}}));
                    }},
        AdvanceCase{"VanishedDirectoryAboveStagedContentStaysLocal",
                    [](AdvanceTest& t) {
                      // The new root has no "old", so the directory would go, but the staged f.txt
                      // below still needs a parent to be reached through.
                      const auto old = t.node(t.repo, "old", InodeKind::Directory, backing::Tracked{TreeObject{tree_oid(0x34)}});
                      (void)t.ll->inode_ops().update_inode(old, [](InodeRecord& r) { r.attr.mode = 0750; });
                      const auto f = t.file(old, "f.txt", 0x60);
                      t.stage(t.key_of(f), "kept");
                      return old;
                    },
                    Outcome::LocalDirectory, nullptr},
        AdvanceCase{"VanishedDirectoryWithoutLocalStateIsEvicted",
                    [](AdvanceTest& t) {
                      return t.node(t.repo, "old", InodeKind::Directory, backing::Tracked{TreeObject{tree_oid(0x34)}});
                    },
                    Outcome::Evicted, nullptr}),
    [](const ::testing::TestParamInfo<AdvanceCase>& info) { return info.param.name; });

TEST_F(AdvanceTest, ConflictViewsDecideWhatIsUnchanged) {
  vcs_proto::OidBytes side_a{}, side_b{};
  side_a.fill(0xa1);
  side_b.fill(0xb1);
  const std::vector<vcs_proto::ConflictInfo> conflicts{{"src/a.txt", {side_a, side_b}, {}}};
  ConflictedObject view;
  // Built with the same two sides as the conflict above, so the inode's backing equals the view
  // the advance derives for src/a.txt.
  view.adds = {side_a, side_b};
  // An inode that already shows the conflict view stays; one that shows the plain blob goes.
  const auto a = node(src, "a.txt", InodeKind::File, backing::Tracked{view});
  // b.txt has no conflict and shows 0x53, the blob the commit lists, so the plain comparison keeps
  // it.
  const auto b = file(src, "b.txt", 0x53);
  ASSERT_TRUE(advance(conflicts));
  EXPECT_TRUE(in_table(a));
  EXPECT_TRUE(in_table(b));
  EXPECT_TRUE(data->conflict_for_path("acme", "widgets", "src/a.txt"));

  // Without conflicts given, the repository's recorded conflicts decide: a.txt still conflicted.
  ASSERT_TRUE(advance());
  EXPECT_TRUE(in_table(a));
}

TEST_F(AdvanceTest, HintedDirectoryIsEnteredWithoutListingItsParent) {
  data->trees[tree_oid(0x41)] = {};  // the root's listing no longer shows src
  const auto a = file(src, "a.txt", 0x52);
  // The hint leads straight to tree 0x42, where a.txt is 0x52 as in the inode. Going by the
  // emptied root listing, src would have vanished and a.txt with it.
  ASSERT_TRUE(advance(std::nullopt, {{"src", tree_oid(0x42)}}));
  EXPECT_TRUE(in_table(a));
}

TEST_F(AdvanceTest, FailedListingChangesNothing) {
  const auto a = file(src, "a.txt", 0x60);
  // Operation 2 is covered by the base, so a successful advance would prune this record and evict
  // the file. Both surviving shows that the listing failure came before any change.
  ASSERT_TRUE(ll->staging_ops().acknowledge_published(*gate, a, std::nullopt, std::nullopt, "src/a.txt", 2));
  const auto epoch = gate->epoch();
  data->fail_list = true;
  auto failed = advance();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("tree listing failed"), std::string::npos);
  EXPECT_TRUE(in_table(a));
  // The root still shows tree 0x11, the one it was mounted with.
  EXPECT_EQ(*backing_of(repo), InodeBacking(backing::Tracked{TreeObject{tree_oid(0x11)}}));
  EXPECT_TRUE(gate->acknowledged("src/a.txt"));
  EXPECT_EQ(gate->epoch(), epoch);
  EXPECT_NE(gate->write_base(), base);
}

TEST_F(AdvanceTest, TheBaseBecomesTheGatesAndTheEpochMoves) {
  const auto epoch = gate->epoch();
  ASSERT_TRUE(advance());
  EXPECT_EQ(gate->write_base(), base);
  // Only the direction is fixed here, not the number of steps.
  EXPECT_GT(gate->epoch(), epoch);
}

// ---- Selective reset ----

class SelectiveTest : public AdvanceTest {
 protected:
  // Each hint maps a path to whether everything below it is included.
  std::expected<void, LlError> selective(std::map<std::string, bool> hints) {
    return ll->vcs_ops().selective_reset_repo_state("acme", "widgets", hints, tree_oid(0x41));
  }
};

TEST_F(SelectiveTest, BadHintsChangeNothing) {
  const auto epoch = gate->epoch();
  // Both "/" and "//" are empty once their slashes are trimmed. In the second set one bad path
  // refuses the whole call, the valid "a" included.
  for (const auto& hints : std::vector<std::map<std::string, bool>>{{{"/", false}}, {{"//", false}, {"a", false}}}) {
    auto failed = selective(hints);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().display().find("empty realtime invalidation path"), std::string::npos);
  }
  // An empty set is an error of its own, not a reset with nothing to do.
  auto none = selective({});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().display().find("realtime invalidation had no paths"), std::string::npos);
  EXPECT_EQ(*backing_of(repo), InodeBacking(backing::Tracked{TreeObject{tree_oid(0x11)}}));
  EXPECT_EQ(gate->epoch(), epoch);
}

TEST_F(SelectiveTest, RebindsParentsAndEvictsOnlyTheChangedPaths) {
  // All three files differ from the new commit, yet only the hinted one goes. Unlike the advance,
  // this reset trusts the hints and does not compare the other files.
  const auto a = file(src, "a.txt", 0x60);
  const auto b = file(src, "b.txt", 0x60);
  const auto top = file(repo, "top.txt", 0x60);
  const auto epoch = gate->epoch();
  auto capture = std::make_shared<RecordingSubscriber>();
  {
    ScopedSubscriber scoped(capture);
    // The slashes at both ends are trimmed, so the first path matches src/a.txt. The second has no
    // inodes at all and must not fail the call.
    ASSERT_TRUE(selective({{"/src/a.txt/", false}, {"never/loaded/x", false}}));
  }
  EXPECT_EQ(*backing_of(repo), InodeBacking(backing::Tracked{TreeObject{tree_oid(0x41)}}));
  EXPECT_EQ(*backing_of(src), InodeBacking(backing::Tracked{TreeObject{tree_oid(0x42)}}));  // same inode
  EXPECT_FALSE(in_table(a));
  EXPECT_TRUE(in_table(b));
  EXPECT_TRUE(in_table(top));
  // Once per path, found or not, and once for "never", which the new tree lacks.
  EXPECT_EQ(gate->epoch(), epoch + 3);
  const auto info = capture->with_message("selectively resetting repo state after realtime update");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].fields.at(2).value, 1);  // roots
  EXPECT_EQ(info[0].fields.at(3).value, 2);  // paths
  EXPECT_EQ(info[0].fields.at(4).value, 2);  // parents: "never/loaded", "src"
}

TEST_F(SelectiveTest, ParentThatBecameAFileTakesItsSubtreeOut) {
  // The hint names only a.txt, but its parent src is now a file in the new tree. There is no tree
  // to rebind it to, so src is evicted together with what is below it.
  data->trees[tree_oid(0x41)] = {blob_item("src", 0x51)};
  const auto a = file(src, "a.txt", 0x60);
  ASSERT_TRUE(selective({{"src/a.txt", false}}));
  EXPECT_FALSE(in_table(src));
  EXPECT_FALSE(in_table(a));
}

TEST_F(SelectiveTest, RecursiveAndNonRecursiveDirectories) {
  const auto a = file(src, "a.txt", 0x60);
  ASSERT_TRUE(selective({{"src", false}}));
  EXPECT_FALSE(in_table(src));
  EXPECT_TRUE(in_table(a));  // only the directory's own inode

  // The first reset took the old src inode out, so the recursive half needs a new directory under
  // the same name.
  const auto src2 = node(repo, "src", InodeKind::Directory, backing::Tracked{TreeObject{tree_oid(0x33)}});
  const auto a2 = file(src2, "a.txt", 0x60);
  const auto held_a = held_file(src2, "held.txt");
  ASSERT_TRUE(selective({{"src", true}}));
  EXPECT_FALSE(in_table(src2));
  EXPECT_FALSE(in_table(a2));
  EXPECT_TRUE(ll->inode_ops().inode_snapshot(held_a)->detached);
}

TEST_F(SelectiveTest, AnotherRepositorysMountIsLeftAlone) {
  const auto nested = mount(repo, "nested", "acme", "other", 2, 9);
  const auto inner = node(nested, "n.txt", InodeKind::File, backing::Tracked{BlobObject{blob_oid(1)}}, 9);
  // Even a recursive hint that names the mount point stops at the other repository: neither its
  // root nor the file inside is evicted.
  ASSERT_TRUE(selective({{"nested", true}}));
  EXPECT_TRUE(in_table(nested));
  EXPECT_TRUE(in_table(inner));
}

TEST_F(SelectiveTest, NoLoadedRootOnlyForgetsIgnoreRules) {
  ASSERT_TRUE(ll->vcs_ops().selective_reset_repo_state("acme", "unmounted", {{"a", false}}, tree_oid(0x41)));
  // Without a root inode there is nothing to rebind, so the call succeeds without listing a single
  // tree.
  EXPECT_EQ(data->list_calls.load(), 0);
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
