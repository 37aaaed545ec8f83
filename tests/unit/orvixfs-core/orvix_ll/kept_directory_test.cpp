// A directory that another writer's commit renamed or removed while this file system wrote below
// it stays as a local directory; its parent's listing shows it until a commit holds it again or
// its local state is gone.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "tests/unit/orvixfs-core/core_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

vcs_proto::TreeItem dir_item(std::string name, std::uint8_t fill) {
  return vcs_proto::TreeItem{std::move(name), tree_oid(fill), 0, vcs_proto::TreeItemClass::Tree, vcs_proto::EntryKind::tree()};
}
vcs_proto::TreeItem blob_item(std::string name, std::uint8_t fill) {
  return vcs_proto::TreeItem{std::move(name), blob_oid(fill), 1, vcs_proto::TreeItemClass::File,
                             vcs_proto::EntryKind::file(vcs_proto::FileMode::Regular)};
}
orvix_data::WriteBase base_at(std::uint64_t op, std::uint8_t fill) {
  vcs_proto::OidBytes commit{};
  commit.fill(fill);
  return orvix_data::WriteBase{vcs_proto::CommitOid(commit), op};
}

class KeptDirectoryTest : public CoreTest {
 public:
  void SetUp() override {
    CoreTest::SetUp();
    build_mount();
    gate = ll->gates().gate("acme", "widgets");
    // Before: root 0x11 { d/ (0x33) { a.txt }, top.txt }.
    data->trees[tree_oid(0x11)] = {dir_item("d", 0x33), blob_item("top.txt", 0x51)};
    data->trees[tree_oid(0x33)] = {blob_item("a.txt", 0x52)};
    d = node(repo, "d", InodeKind::Directory, backing::Tracked{TreeObject{tree_oid(0x33)}});
    (void)ll->inode_ops().update_inode(d, [](InodeRecord& r) { r.attr.mode = 0750; });
    f = node(d, "f.txt", InodeKind::File, backing::Tracked{BlobObject{blob_oid(0x60)}});
  }

  std::expected<void, LlError> advance(std::uint8_t root, std::uint64_t op) {
    return ll->vcs_ops().reset_after_commit_advance("acme", "widgets", base_at(op, root), std::nullopt, {}, tree_oid(root));
  }
  // Names and entries of the directory's listing.
  std::map<std::string, InodeAttr> listing(std::uint64_t dir) {
    auto handle = ll->lookup_ops().opendir(ll->acquire_inode(dir));
    EXPECT_TRUE(handle) << handle.error().display();
    std::map<std::string, InodeAttr> out;
    if (handle) {
      for (const auto& e : ll->lookup_ops().readdir(*handle)) {
        EXPECT_TRUE(out.emplace(e.name, e.attr).second) << "listed twice: " << e.name;
      }
    }
    return out;
  }

  using CoreTest::key_of;
  using CoreTest::ll;
  using CoreTest::stage;
  std::shared_ptr<PublicationGate> gate;
  std::uint64_t d = 0;
  std::uint64_t f = 0;
};

struct KeptCase {
  std::string name;
  // The other writer's commit 0x41, without d.
  std::vector<vcs_proto::TreeItem> commit;
  // The local state below d that the commit does not hold.
  std::function<void(KeptDirectoryTest&)> local;
};

class KeptDirectoryTable : public KeptDirectoryTest, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(KeptDirectoryTable, TheParentListsTheDirectoryWhileItIsLocal) {
  const KeptCase& c = GetParam();
  data->trees[tree_oid(0x41)] = c.commit;
  data->trees[tree_oid(0x42)] = {blob_item("a.txt", 0x52)};
  c.local(*this);
  ASSERT_TRUE(advance(0x41, 5));

  auto root = listing(repo);
  ASSERT_TRUE(root.contains("d"));
  EXPECT_EQ(root["d"].addr, d);
  EXPECT_EQ(root["d"].kind, InodeKind::Directory);
  EXPECT_EQ(root["d"].mode, 0750);
  if (gate->acknowledged("d/f.txt")) {
    EXPECT_TRUE(listing(d).contains("f.txt"));
  }

  // A later commit that holds d again lists it once, from the tree.
  data->trees[tree_oid(0x43)] = {dir_item("d", 0x44), blob_item("top.txt", 0x51)};
  data->trees[tree_oid(0x44)] = {blob_item("f.txt", 0x60)};
  ASSERT_TRUE(advance(0x43, 9));
  root = listing(repo);
  ASSERT_TRUE(root.contains("d"));
  EXPECT_EQ(root["d"].mode, 0755);

  // Taken out again with nothing local left below it, d is gone from the listing.
  (void)gate->remove_acknowledged_if([](const std::string&, const AckView&) { return true; });
  if (in_table(f)) {
    wal->remove_key(key_of(f));
  }
  ASSERT_TRUE(advance(0x41, 12));
  EXPECT_FALSE(listing(repo).contains("d"));
}

INSTANTIATE_TEST_SUITE_P(OtherWriter, KeptDirectoryTable,
                         ::testing::Values(
                             // Renamed to e: the commit holds e, not d; this file system's publication of d/f.txt
                             // lies beyond the commit.
                             KeptCase{"RenamedWhileAFileBelowWasPublished",
                                      {dir_item("e", 0x42), blob_item("top.txt", 0x51)},
                                      [](KeptDirectoryTest& t) {
                                        ASSERT_TRUE(t.ll->staging_ops().acknowledge_published(*t.gate, t.f, std::nullopt,
                                                                                              std::nullopt, "d/f.txt", 8));
                                      }},
                             // Removed: the commit lacks d; d/f.txt has staged content not yet published.
                             KeptCase{"RemovedWhileAFileBelowWasStaged",
                                      {blob_item("top.txt", 0x51)},
                                      [](KeptDirectoryTest& t) { t.stage(t.key_of(t.f), "F"); }}),
                         [](const ::testing::TestParamInfo<KeptCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
