// Directory listings over a core whose data layer is a double: the sources and their precedence,
// the order, and the retake when a publication straddles the listing.
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "tests/unit/orvixfs-core/core_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

vcs_proto::TreeItem file_item(std::string name, std::uint8_t fill, std::uint64_t size) {
  return tree_item(std::move(name), vcs_proto::EntryKind::file(vcs_proto::FileMode::Regular), fill, size);
}

class ListingTest : public MountedRepoTest {
 protected:
  std::vector<std::string> names(const std::vector<DirEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }
  std::expected<DirHandle, LlError> list_repo() { return ll->lookup_ops().opendir(ll->acquire_inode(repo)); }
};

// The tree hides a local entry of the same name; an acknowledged publication replaces or removes
// tree entries; names come out in byte order.
TEST_F(ListingTest, SourcesAndTheirPrecedence) {
  data->tree = {file_item("a", 0x21, 3), file_item("gone", 0x22, 4), file_item("shared", 0x23, 10), file_item("ab", 0x24, 1)};
  auto root = heap->ensure_dirs("acme", "widgets", "");
  ASSERT_TRUE(root);
  ASSERT_TRUE((*root)->insert_child("shared", file_node(*heap, "xx")));
  ASSERT_TRUE((*root)->insert_child("local", file_node(*heap, "yyyy")));
  ASSERT_TRUE((*root)->insert_child("B", file_node(*heap, "z")));

  // Published: "gone" removed, "fresh" written (not in the cached tree yet).
  const std::uint64_t fresh = ll->inode_ops().child_addr(repo, "fresh");
  InodeAttr fresh_attr;
  fresh_attr.addr = fresh;
  fresh_attr.parent = repo;
  fresh_attr.size = 42;
  fresh_attr.mode = MODE_REGULAR;
  ASSERT_TRUE(ll->inode_ops().insert_inode(
      InodeRecord::make("fresh", fresh_attr, backing::Tracked{BlobObject{blob_oid(0x30)}}, repo, false, vcs_proto::RepoId(0))));
  auto gate = ll->gates().gate("acme", "widgets");
  ASSERT_TRUE(ll->staging_ops().acknowledge_published(*gate, std::nullopt, std::nullopt, std::nullopt, "gone", 1));
  ASSERT_TRUE(ll->staging_ops().acknowledge_published(*gate, fresh, 1, std::nullopt, "fresh", 2));

  auto handle = list_repo();
  ASSERT_TRUE(handle) << handle.error().display();
  const auto entries = ll->lookup_ops().readdir(*handle);
  EXPECT_EQ(names(entries), (std::vector<std::string>{"B", "a", "ab", "fresh", "local", "shared"}));
  for (const auto& e : entries) {
    if (e.name == "shared") {
      EXPECT_EQ(e.attr.size, 10u);
    }  // the tree's, not the local file's
    if (e.name == "local") {
      EXPECT_EQ(e.attr.size, 4u);
    }
    if (e.name == "fresh") {
      EXPECT_EQ(e.attr.addr, fresh);
      EXPECT_EQ(e.attr.size, 42u);
    }
    if (e.name == "a") {
      EXPECT_EQ(e.attr.mode, MODE_REGULAR);
      EXPECT_EQ(e.attr.modified, (Timestamp{1700000000, 5}));
    }
  }
  // A snapshot: the same entries again, whatever changed since; numbers stay.
  data->tree.clear();
  EXPECT_EQ(ll->lookup_ops().readdir(*handle), entries);
  data->tree = {file_item("a", 0x21, 3)};
  auto again = list_repo();
  ASSERT_TRUE(again);
  for (const auto& e : again->entries) {
    if (e.name == "a") {
      EXPECT_EQ(e.attr.addr, entries[1].attr.addr);
    }
  }
}

TEST_F(ListingTest, EmptyDirectoryAndFailedTree) {
  auto empty = list_repo();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  data->fail_list = true;
  auto failed = list_repo();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().get<LlError::Data>(), nullptr) << failed.error().display();
}

// A publication between the listing and its check discards the listing: the next one shows the
// directory after the publication.
TEST_F(ListingTest, PublicationDuringTheListingRetakesIt) {
  data->tree = {file_item("before", 0x21, 1)};
  int hooks = 0;
  ll->lookup_ops().set_listing_hook([&] {
    if (hooks++ == 0) {
      auto step = ll->gates().gate("acme", "widgets")->begin_publication();
      data->tree = {file_item("after", 0x22, 1)};
    }
  });
  auto handle = list_repo();
  ASSERT_TRUE(handle) << handle.error().display();
  EXPECT_EQ(names(handle->entries), (std::vector<std::string>{"after"}));
  EXPECT_EQ(data->list_calls.load(), 2);
}

// Entries of the directory acknowledged while its tree is read (removed, renamed away, written)
// never discard the listing: it is answered at once and shows them.
TEST_F(ListingTest, EntriesAcknowledgedDuringTheListingAreShownNotRetaken) {
  data->tree = {file_item("a", 0x21, 1), file_item("b", 0x22, 1), file_item("c", 0x23, 1)};
  auto gate = ll->gates().gate("acme", "widgets");
  std::uint64_t op = 0;
  ll->lookup_ops().set_listing_hook(
      [&] { ASSERT_TRUE(ll->staging_ops().acknowledge_published(*gate, std::nullopt, std::nullopt, std::nullopt, "b", ++op)); });
  auto handle = list_repo();
  ASSERT_TRUE(handle) << handle.error().display();
  EXPECT_EQ(names(handle->entries), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(data->list_calls.load(), 1);
}

TEST_F(ListingTest, RetakesAreBoundedThenStale) {
  ll->lookup_ops().set_listing_hook([&] { auto step = ll->gates().gate("acme", "widgets")->begin_publication(); });
  auto handle = list_repo();
  ASSERT_FALSE(handle);
  ASSERT_NE(handle.error().get<LlError::Stale>(), nullptr) << handle.error().display();
  EXPECT_EQ(handle.error().get<LlError::Stale>()->addr, repo);
  EXPECT_EQ(data->list_calls.load(), LookupOps::kListingAttempts);
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
