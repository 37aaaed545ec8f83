// A conflicted file reads its whole conflict text, the size getattr gives, through an open handle
// and the whole-file read, also when its record was rebuilt after the text was cached and when
// the repository reports the conflict only after the record was made.

#include <gtest/gtest.h>

#include "orvixfs-core/orvix_ll/overlay.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "tests/unit/orvixfs-core/core_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

class ConflictReadsTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    build_mount();
    data->blobs[blob_oid(0x10)] = bytes_of("base\n");
    data->blobs[blob_oid(0x11)] = bytes_of("ours\n");
    data->blobs[blob_oid(0x12)] = bytes_of("theirs\n");
  }

  // A file record as a lookup of the tree makes it: the tree entry's size (that of "base\n").
  std::uint64_t rebuilt(std::string_view name, InodeBacking backing) {
    const auto addr = node(repo, name, InodeKind::File, std::move(backing));
    (void)ll->inode_ops().update_inode(addr, [](InodeRecord& r) { r.attr.size = 5; });
    held.push_back(ll->acquire_inode(addr));
    return addr;
  }

  // What an open handle reads over the size getattr gives, the record's size (what a lookup of a
  // known name answers with), and what the whole-file read gives.
  struct Reads {
    std::uint64_t size = 0;
    std::uint64_t recorded = 0;
    std::string by_handle;
    std::string whole;
  };
  Reads reads(std::uint64_t addr) {
    Reads out;
    const InodeRef ref = ll->acquire_inode(addr);
    auto handle = ll->read_ops().open(ref, OpenFlags());
    EXPECT_TRUE(handle) << handle.error().display();
    auto attr = ll->lookup_ops().getattr(ref);
    EXPECT_TRUE(attr) << attr.error().display();
    out.size = attr->size;
    auto bytes = ll->read_ops().read(*handle, 0, static_cast<std::uint32_t>(out.size));
    EXPECT_TRUE(bytes) << bytes.error().display();
    out.by_handle = text_of(*bytes);
    out.recorded = ll->inode_ops().inode_snapshot(addr)->attr.size;
    auto whole = ll->read_ops().conflict_content(addr);
    EXPECT_TRUE(whole) << whole.error().display();
    out.whole = *whole ? text_of(**whole) : "(not conflicted)";
    return out;
  }

  const ConflictedObject conflict{{blob_oid(0x10).value()}, {blob_oid(0x11).value(), blob_oid(0x12).value()}};
  const std::string text =
      "<<<<<<< conflict 1 of 1\n+++++++ side #1\nours\n------- base #1\nbase\n+++++++ side #2\ntheirs\n"
      ">>>>>>> conflict 1 of 1 ends\n";
};

TEST_F(ConflictReadsTest, EveryReadGivesTheWholeTextAtTheSizeGetattrGives) {
  // The text is cached by a first record, as before a rebuild.
  const auto first = rebuilt("first", backing::Tracked{conflict});
  ASSERT_EQ(reads(first).by_handle, text);
  ASSERT_EQ(overlay->cached_conflict_view(*ll, conflict), text);

  data->replace_repo_state(
      "acme", "widgets",
      {vcs_proto::ConflictInfo{"later", {blob_oid(0x11).value(), blob_oid(0x12).value()}, {blob_oid(0x10).value()}}});
  struct Case {
    const char* name;
    InodeBacking backing;
  };
  const Case cases[] = {
      // Rebuilt after the text was cached: a cache hit sets the size too.
      {"rebuilt", backing::Tracked{conflict}},
      // Made from the tree before the repository reported the conflict.
      {"later", backing::Tracked{BlobObject{blob_oid(0x10)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reads got = reads(rebuilt(c.name, c.backing));
    EXPECT_EQ(got.size, text.size());
    EXPECT_EQ(got.recorded, text.size());
    EXPECT_EQ(got.by_handle, text);
    EXPECT_EQ(got.whole, text);
  }
}

TEST_F(ConflictReadsTest, APathThisMountPublishedToKeepsWhatWasPublished) {
  data->replace_repo_state(
      "acme", "widgets",
      {vcs_proto::ConflictInfo{"resolved", {blob_oid(0x11).value(), blob_oid(0x12).value()}, {blob_oid(0x10).value()}}});
  const auto addr = rebuilt("resolved", backing::Tracked{BlobObject{blob_oid(0x10)}});
  auto gate = ll->gates().gate("acme", "widgets");
  ASSERT_TRUE(ll->staging_ops().acknowledge_published(*gate, addr, 1, std::nullopt, "resolved", 9));
  const Reads got = reads(addr);
  EXPECT_EQ(got.size, 5u);
  EXPECT_EQ(got.recorded, 5u);
  EXPECT_EQ(got.by_handle, "base\n");
  EXPECT_EQ(got.whole, "(not conflicted)");
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
