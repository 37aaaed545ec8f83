/*
 * Checks how conflict texts are built and cached, and how ignored files get their nodes on the
 * local heap. The tests store blobs in the fake data layer, call the overlay with an inode, and
 * compare the returned text or node with what the inode then reports. Clearing the stored blobs
 * before a repeated call shows that the second answer came from the cache or the heap, since a
 * fetch would fail. Conflict views are cached under the conflict's content, so inodes with the
 * same conflict share one text, but a view is kept only if its file key is current and no
 * publication is running.
 */
#include "orvixfs-core/orvix_ll/overlay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "tests/unit/orvixfs-core/core_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

class OverlayTest : public CoreTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first and the mount is built on top of it. GoogleTest makes a new
    // fixture object for each test, so this runs every time.
    CoreTest::SetUp();
    build_mount();
  }
};

TEST_F(OverlayTest, MaterializeFetchesEveryPresentTerm) {
  const auto f = node(repo, "c", InodeKind::File, backing::Tracked{BlobObject{blob_oid(1)}});
  data->blobs[blob_oid(0x10)] = bytes_of("a\nbase\nz\n");
  data->blobs[blob_oid(0x11)] = bytes_of("a\nmine\nz\n");
  data->blobs[blob_oid(0x12)] = bytes_of("a\ntheirs\nz\n");
  // The first list holds the removed terms (the base) and the second the added ones (the sides).
  // 0x10 is therefore base #1, and 0x11 and 0x12 are sides #1 and #2.
  const ConflictedObject three_way{{blob_oid(0x10).value()}, {blob_oid(0x11).value(), blob_oid(0x12).value()}};
  // Lines shared by all three terms stay outside the markers: "a" and "z" appear once, and only
  // the middle line is shown per term. The base is printed between the two sides.
  EXPECT_EQ(overlay->materialize_conflict(*ll, f, three_way).value(),
            "a\n<<<<<<< conflict 1 of 1\n+++++++ side #1\nmine\n------- base #1\nbase\n+++++++ side #2\ntheirs\n"
            ">>>>>>> conflict 1 of 1 ends\nz\n");
  // An absent side, or one with the all-zero ID (a deletion), is empty without a fetch (no
  // blob is stored for it).
  for (const auto& absent : {std::optional<vcs_proto::OidBytes>(), std::optional<vcs_proto::OidBytes>(vcs_proto::OidBytes{})}) {
    SCOPED_TRACE(absent ? "zero ID" : "no ID");
    const ConflictedObject deleted{{blob_oid(0x10).value()}, {absent, blob_oid(0x12).value()}};
    auto text = overlay->materialize_conflict(*ll, f, deleted);
    ASSERT_TRUE(text) << text.error().display();
    // An empty side shares no line with the others, so the conflict spans the whole file: nothing
    // stands under side #1, and "a" and "z" now appear under the base.
    EXPECT_NE(text->find("+++++++ side #1\n------- base #1\na\nbase\nz\n"), std::string::npos) << *text;
  }
}

TEST_F(OverlayTest, MaterializeErrors) {
  const auto f = node(repo, "c", InodeKind::File, backing::Tracked{BlobObject{blob_oid(1)}});
  // Two adds and two removes: refused before anything is fetched (no blob exists at all).
  const ConflictedObject unbalanced{{blob_oid(0x20).value(), blob_oid(0x21).value()},
                                    {blob_oid(0x22).value(), blob_oid(0x23).value()}};
  // With no blob stored, fetching first would give a data error. Getting the count error instead
  // proves the order of the two checks.
  auto refused = overlay->materialize_conflict(*ll, f, unbalanced);
  ASSERT_FALSE(refused);
  const std::string text = refused.error().display();
  // Only the start is compared, because the message goes on with a source location that changes
  // when the code moves.
  EXPECT_TRUE(
      text.starts_with("internal orvix bug: conflict has 2 adds and 2 removes; a merge needs one more add than remove (at "))
      << text;
  // A failed fetch is the data layer's error.
  const ConflictedObject missing{{blob_oid(0x30).value()}, {blob_oid(0x31).value(), std::nullopt}};
  // The absent side still counts as an add, so two adds and one remove pass the count check and
  // the call gets as far as the fetch, which finds no blob.
  auto failed = overlay->materialize_conflict(*ll, f, missing);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().get<LlError::Data>(), nullptr);
  // An inode outside any repository.
  auto outside = overlay->materialize_conflict(*ll, ROOT_ADDR, missing);
  ASSERT_FALSE(outside);
  // The same conflict failed on its fetch above. Here the inode's place is rejected first, so no
  // blob is asked for.
  EXPECT_NE(outside.error().get<LlError::OutsideRepoInterior>(), nullptr);
}

TEST_F(OverlayTest, ConflictCacheIsKeyedByTheConflictsContent) {
  const ConflictedObject one{{blob_oid(0x40).value()}, {blob_oid(0x41).value(), blob_oid(0x42).value()}};
  // The same three IDs as the first conflict with the sides exchanged. The text numbers its sides,
  // so sharing one entry would label them wrongly.
  const ConflictedObject swapped{{blob_oid(0x40).value()}, {blob_oid(0x42).value(), blob_oid(0x41).value()}};
  const ConflictedObject deleted{{blob_oid(0x40).value()}, {std::nullopt, blob_oid(0x42).value()}};
  EXPECT_FALSE(overlay->cached_conflict_view(*ll, one));
  // Put straight into the mount's cache, without building a view, so the lookups below test the
  // key alone.
  ll->parts().conflict_cache.insert(one, std::make_shared<const std::string>("view"));
  EXPECT_EQ(overlay->cached_conflict_view(*ll, one), "view");
  // Same sides in another order, or an absent side, are other texts.
  EXPECT_FALSE(overlay->cached_conflict_view(*ll, swapped));
  EXPECT_FALSE(overlay->cached_conflict_view(*ll, deleted));
  EXPECT_NE(conflict_view_key(one), conflict_view_key(swapped));
  // An absent side has to leave its mark in the key too, or a deletion could be served the text of
  // another conflict.
  EXPECT_NE(conflict_view_key(swapped), conflict_view_key(deleted));
}

TEST_F(OverlayTest, ConflictViewIsBuiltOnceAndCachedOnlyUnderItsGuards) {
  const auto f = node(repo, "c", InodeKind::File, backing::Tracked{BlobObject{blob_oid(1)}});
  const auto g = node(repo, "d", InodeKind::File, backing::Tracked{BlobObject{blob_oid(1)}});
  // Called again later, because the blobs are cleared in between to prove a cache hit.
  const auto store = [&] {
    data->blobs[blob_oid(0x40)] = bytes_of("b\n");
    data->blobs[blob_oid(0x41)] = bytes_of("x\n");
    data->blobs[blob_oid(0x42)] = bytes_of("y\n");
  };
  store();
  const ConflictedObject conflict{{blob_oid(0x40).value()}, {blob_oid(0x41).value(), blob_oid(0x42).value()}};
  // The key ties a view to one incarnation of the file. The overlay compares it with the live
  // inode before caching.
  const FileWalKey key = key_of(f);
  auto first = overlay->conflict_view(*ll, f, key, conflict);
  ASSERT_TRUE(first) << first.error().display();
  // The inode is backed by a single blob, but readers get the merged text, so its size must be
  // that of the text or reads would be cut short or run past the end.
  EXPECT_EQ(ll->inode_ops().inode_snapshot(f)->attr.size, (*first)->size()) << "the inode reports the view's size";
  data->blobs.clear();  // a second view needs no fetch, also for another inode with the same conflict
  auto second = overlay->conflict_view(*ll, g, key_of(g), conflict);
  ASSERT_TRUE(second);
  EXPECT_EQ(**second, **first);

  // The sides are exchanged to get a conflict that is not cached yet; with the first one, the
  // checks below would find the earlier entry.
  const ConflictedObject other{{blob_oid(0x40).value()}, {blob_oid(0x42).value(), blob_oid(0x41).value()}};
  // A key of an incarnation that is gone: built and returned, not cached.
  store();
  FileWalKey old = key;
  // Moves the key to an incarnation that the inode does not have, as if the file had been replaced
  // while the view was being built.
  old.incarnation += 1000;
  ASSERT_TRUE(overlay->conflict_view(*ll, f, old, other));
  EXPECT_FALSE(overlay->cached_conflict_view(*ll, other));
  // While a publication step runs, the view is built and returned, not cached.
  {
    // Held until the end of the block. The key is valid here, so the running step is the only
    // reason not to cache.
    auto step = ll->gates().gate("acme", "widgets")->begin_publication();
    ASSERT_TRUE(overlay->conflict_view(*ll, f, key, other));
    EXPECT_FALSE(overlay->cached_conflict_view(*ll, other));
  }
  // The same call as in the block, now with no step running, does cache the view. This shows that
  // the guard was what held it back.
  auto after = overlay->conflict_view(*ll, f, key, other);
  ASSERT_TRUE(after);
  EXPECT_EQ(overlay->cached_conflict_view(*ll, other), **after);
}

// With a disk tier the texts outlast the cache that made them: a later cache at the same
// directory serves them without a fetch.
TEST_F(OverlayTest, ConflictTextsOutlastTheirCacheOnDisk) {
  // The process ID keeps parallel runs apart, and the directory is cleared first so that an
  // earlier run cannot supply the text.
  const auto dir_path = std::filesystem::temp_directory_path() / ("orvixfs-conflicts-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir_path);
  const ConflictedObject conflict{{blob_oid(0x50).value()}, {blob_oid(0x51).value(), blob_oid(0x52).value()}};
  const auto build = [&](std::uint64_t memory) {
    auto built = orvix_data::cache::build_conflict_cache(
        orvix_data::cache::CacheBuildInputs{memory, dir_path, 64ull << 20, 4096, std::nullopt});
    // A fatal ASSERT would not compile here: it returns without a value, and this lambda returns a
    // cache.
    EXPECT_TRUE(built) << built.error().display();
    return ConflictCache(*built);
  };
  {
    auto cache = build(0);  // a memory tier of 0 sends every text to disk at once
    cache.insert(conflict, std::make_shared<const std::string>("on disk"));
    // Waits for the write to disk, so that the usage check sees the settled state and the text is
    // stored before the cache goes away at the end of the block.
    cache.store().engine().flush();
    EXPECT_EQ(cache.store().engine().memory_usage(), 0u) << "the memory tier holds to its budget";
  }
  // This cache starts with empty memory and nothing is inserted into it, so the text can only come
  // from the directory.
  auto later = build(1 << 20);
  auto text = later.get(conflict);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "on disk");
  std::filesystem::remove_all(dir_path);
}

TEST_F(OverlayTest, EphemeralNodeForRemembersTheNodeOfAnIgnoredFile) {
  const auto d = dir(repo, "build");
  // The null node means that the inode is known as ignored but not yet tied to anything on the
  // heap.
  const auto f = node(d, "out.o", InodeKind::File, backing::Ignored{BlobObject{blob_oid(1)}, nullptr});
  EXPECT_EQ(Overlay::ephemeral_node_for(*ll, *heap, f), nullptr) << "no node yet";
  auto parent = heap->ensure_dirs("acme", "widgets", "build").value();
  auto local = file_node(*heap, "object code");
  ASSERT_TRUE(parent->insert_child("out.o", local));
  // The node is found through the inode's path, build/out.o, which is why the heap needs the same
  // directory and name.
  EXPECT_EQ(Overlay::ephemeral_node_for(*ll, *heap, f), local);
  const auto snapshot = ll->inode_ops().inode_snapshot(f).value();
  EXPECT_EQ(std::get<backing::Ignored>(snapshot.backing).node, local);
  // The size now comes from the node: "object code" has 11 bytes.
  EXPECT_EQ(snapshot.attr.size, 11u);
  EXPECT_EQ(Overlay::ephemeral_node_for(*ll, *heap, ROOT_ADDR), nullptr) << "outside any repository";
}

TEST_F(OverlayTest, LinkEphemeralCopiesTheBlobOnce) {
  const auto d = dir(repo, "gen");
  const auto f = node(d, "big.bin", InodeKind::File, backing::Ignored{BlobObject{blob_oid(0x50)}, nullptr});
  data->blobs[blob_oid(0x50)] = bytes_of("from the service");
  auto linked = overlay->link_ephemeral(*ll, *heap, f, blob_oid(0x50));
  ASSERT_TRUE(linked) << linked.error().display();
  EXPECT_EQ((*linked)->read_all(), bytes_of("from the service"));
  // The mask drops the file type bits and keeps the permission bits, which is the part the node
  // stores.
  EXPECT_EQ((*linked)->attr().perm, ll->inode_ops().inode_snapshot(f)->attr.mode & 07777);
  // The test made gen only as an inode. Linking also created the directory on the heap, so the
  // node can be reached by its path.
  EXPECT_EQ(heap->resolve("acme", "widgets", "gen/big.bin"), *linked);
  data->blobs.clear();
  // With the blobs gone a fetch would fail, so success means that the node already linked was
  // returned, with any local edits it might hold.
  EXPECT_EQ(overlay->link_ephemeral(*ll, *heap, f, blob_oid(0x50)).value(), *linked) << "found, not fetched";

  // A file where the parent directory should be: NotDirectory, not an unreachable node.
  const auto g = node(d, "x", InodeKind::File, backing::Ignored{BlobObject{blob_oid(0x51)}, nullptr});
  data->blobs[blob_oid(0x51)] = bytes_of("x");
  // Drops the gen directory made by the first link, which frees the name for the file that takes
  // its place.
  heap->remove_repo_root("acme", "widgets");
  ASSERT_TRUE(heap->repo_root("acme", "widgets")->insert_child("gen", file_node(*heap, "in the way")));
  auto refused = overlay->link_ephemeral(*ll, *heap, g, blob_oid(0x51));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().get<LlError::NotDirectory>(), nullptr) << refused.error().display();
}

TEST(EphemeralBridgesTest, ChildrenAndParentDirectories) {
  auto heap = make_test_heap();
  auto dir_node = EphemeralNode::new_dir(0755);
  ASSERT_TRUE(dir_node->insert_child("a", file_node(*heap, "x")));
  const auto children = ephemeral_children_or_empty(dir_node);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].first, "a");
  // A null directory counts as one without children, so callers need no check of their own.
  EXPECT_TRUE(ephemeral_children_or_empty(nullptr).empty());

  // The 9 is only the address to report on failure; it does not affect which directories are made.
  // Both d and d/e are missing and get created.
  auto made = ensure_ephemeral_dirs(*heap, 9, "acme", "widgets", "d/e");
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, heap->resolve("acme", "widgets", "d/e"));
  // A file in the way: NotDirectory, and nothing unreachable is made.
  ASSERT_TRUE(heap->repo_root("acme", "widgets")->insert_child("f", file_node(*heap, "x")));
  // f is a file, so g cannot be placed under it. The error names the address passed in, not the
  // path.
  auto failed = ensure_ephemeral_dirs(*heap, 9, "acme", "widgets", "f/g");
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().get<LlError::NotDirectory>(), nullptr);
  EXPECT_EQ(failed.error().get<LlError::NotDirectory>()->addr, 9u);
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
