// Opening files, ranged reads through a handle from every content source, and link targets.
#include <string>

#include "orvixfs-core/heap/ephemeral_heap.h"
#include "tests/unit/orvixfs-core/core_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

class ReadIoTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    build_mount();
  }
  OpenHandle must_open(std::uint64_t addr) {
    InodeRef ref = ll->acquire_inode(addr);
    auto handle = ll->read_ops().open(ref, OpenFlags());
    EXPECT_TRUE(handle.has_value()) << (handle ? "" : handle.error().display());
    return handle.value_or(OpenHandle{});
  }
  void set_size(std::uint64_t addr, std::uint64_t size) {
    ASSERT_TRUE(ll->inode_ops().update_inode(addr, [&](InodeRecord& r) { r.attr.size = size; }));
  }
  std::string read_text(const OpenHandle& handle, std::uint64_t offset, std::uint32_t size) {
    auto bytes = ll->read_ops().read(handle, offset, size);
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().display());
    return bytes ? text_of(*bytes) : "<error>";
  }
};

const std::string kHundred = [] {
  std::string out;
  for (int i = 0; i < 10; ++i) out += "0123456789";
  return out;
}();

// The range rule over every content source: the same 100 bytes from a blob, staged content, a
// local node, side content and a conflict-free ignored blob.
TEST_F(ReadIoTest, EverySourceCutsTheSameRange) {
  data->blobs[blob_oid(0x41)] = bytes_of(kHundred);
  const auto blob = file(repo, "blob", 0x41);
  const auto staged = file(repo, "staged", 0x42);
  stage(key_of(staged), kHundred);
  const auto local = node(repo, "local", InodeKind::File, backing::LocalOnly{file_node(*heap, kHundred)});
  const auto side = node(repo, "side", InodeKind::File, backing::Synthetic{});
  ASSERT_TRUE(ll->inode_ops().set_side_content(side, bytes_of(kHundred)));
  const auto ignored = node(repo, "ignored", InodeKind::File, backing::Ignored{BlobObject{blob_oid(0x41)}, nullptr});

  struct Range {
    std::uint64_t offset;
    std::uint32_t size;
    std::string expected;
  };
  const std::vector<Range> ranges = {
      {0, 100, kHundred}, {95, 10, "56789"}, {10, 3, "012"},
      {100, 10, ""},      {1000, 1, ""},     {0, 0, ""},  // a read of size 0 is empty, never the rest of the content
      {50, 0, ""},
  };
  for (const auto addr : {blob, staged, local, side, ignored}) {
    const OpenHandle handle = must_open(addr);
    for (const auto& r : ranges) {
      EXPECT_EQ(read_text(handle, r.offset, r.size), r.expected)
          << "inode " << addr << " offset " << r.offset << " size " << r.size;
    }
  }
}

TEST_F(ReadIoTest, StagedContentWinsUntilItsEntryIsGone) {
  data->blobs[blob_oid(0x22)] = bytes_of("service");
  const auto f = file(repo, "f");
  stage(key_of(f), "staged!");
  const OpenHandle handle = must_open(f);
  EXPECT_EQ(read_text(handle, 0, 100), "staged!");
  wal->remove_key(key_of(f));
  EXPECT_EQ(read_text(handle, 0, 100), "service");
}

TEST_F(ReadIoTest, OpenFailures) {
  // A directory.
  const auto d = dir(repo, "d");
  auto on_dir = ll->read_ops().open(ll->acquire_inode(d), OpenFlags());
  ASSERT_FALSE(on_dir);
  ASSERT_NE(on_dir.error().get<LlError::IsDirectory>(), nullptr) << on_dir.error().display();
  EXPECT_EQ(on_dir.error().get<LlError::IsDirectory>()->addr, d);

  // An inode no longer in the table: Stale, and no backing refresh ran.
  InodeRef gone = ll->acquire_inode(9999);
  auto on_gone = ll->read_ops().open(gone, OpenFlags());
  ASSERT_FALSE(on_gone);
  ASSERT_NE(on_gone.error().get<LlError::Stale>(), nullptr) << on_gone.error().display();

  // Two opens of one file: two numbers, increasing.
  const auto f = file(repo, "f");
  const auto first = must_open(f);
  const auto second = must_open(f);
  EXPECT_GT(second.fh, first.fh);
}

TEST_F(ReadIoTest, ConflictedFileNeedsItsViewUnlessStaged) {
  // One add and one remove: malformed, so its view cannot be built.
  const ConflictedObject malformed{{blob_oid(0x51).value()}, {blob_oid(0x52).value()}};
  const auto staged = node(repo, "staged", InodeKind::File, backing::Tracked{malformed});
  stage(key_of(staged), "resolved by hand");
  const auto handle = must_open(staged);
  EXPECT_EQ(read_text(handle, 0, 100), "resolved by hand");

  const auto bare = node(repo, "bare", InodeKind::File, backing::Tracked{malformed});
  auto opened = ll->read_ops().open(ll->acquire_inode(bare), OpenFlags());
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().display().find("a merge needs one more add than remove"), std::string::npos)
      << opened.error().display();
}

TEST_F(ReadIoTest, DirectoryAndIgnoredConflictBackingsAreFaults) {
  // Handles made against a file record whose backing is then replaced.
  struct Case {
    InodeBacking backing;
    std::string text;
  };
  const std::vector<Case> cases = {
      {backing::Tracked{TreeObject{tree_oid(0x61)}}, "read called on a directory inode"},
      {backing::Ignored{ConflictedObject{}, nullptr}, "conflicted file cannot be gitignored"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto f = file(repo, "case" + std::to_string(n++));
    const auto handle = must_open(f);
    ASSERT_TRUE(ll->inode_ops().update_inode(f, [&](InodeRecord& r) { r.backing = c.backing; }));
    auto bytes = ll->read_ops().read(handle, 0, 10);
    ASSERT_FALSE(bytes);
    EXPECT_NE(bytes.error().display().find(c.text), std::string::npos) << bytes.error().display();
  }
}

// A detached file's blob snapshot answers within the length it had when it was detached; a blob
// that cannot supply the bytes asked for is an error, never padding or a short answer.
TEST_F(ReadIoTest, DetachedBlobSnapshotChecksWhatItGot) {
  data->blobs[blob_oid(0x22)] = bytes_of("0123456789");
  const auto f = file(repo, "f");
  set_size(f, 10);
  const auto handle = must_open(f);
  ll->read_ops().detach_open_file(f, false);

  EXPECT_EQ(read_text(handle, 2, 5), "23456");
  EXPECT_EQ(read_text(handle, 8, 100), "89");
  EXPECT_EQ(read_text(handle, 10, 1), "");
  EXPECT_EQ(read_text(handle, 3, 0), "");

  // Longer now: the answer still ends at the detached length.
  data->blobs[blob_oid(0x22)] = bytes_of("0123456789 and more");
  EXPECT_EQ(read_text(handle, 5, 100), "56789");

  // Shorter than the range asked for: LlError::Data.
  data->blobs[blob_oid(0x22)] = bytes_of("0123");
  auto short_read = ll->read_ops().read(handle, 2, 5);
  ASSERT_FALSE(short_read);
  EXPECT_NE(short_read.error().get<LlError::Data>(), nullptr) << short_read.error().display();
  // A range the short blob does hold is still answered.
  EXPECT_EQ(read_text(handle, 0, 3), "012");
}

TEST_F(ReadIoTest, DetachedFileIgnoresLaterWritesAtItsPath) {
  const auto f = file(repo, "f");
  stage(key_of(f), "before");
  const auto handle = must_open(f);
  ll->read_ops().detach_open_file(f, false);
  // A new file under the same name, with content of its own.
  const auto again = file(repo, "f2");
  stage(key_of(again), "after");
  EXPECT_EQ(read_text(handle, 0, 100), "before");
}

TEST_F(ReadIoTest, LocalFileWithoutContentReadsEmpty) {
  const auto f = node(repo, "new", InodeKind::File, backing::Synthetic{});
  const auto handle = must_open(f);
  EXPECT_EQ(read_text(handle, 0, 100), "");
  auto whole = ll->read_ops().read_full_blob(f);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->empty());
}

TEST_F(ReadIoTest, Readlink) {
  // A tracked link: its blob, byte for byte, invalid UTF-8 included.
  const Bytes odd = {'t', 0xff, 'x', '/', 0xc3};
  data->blobs[blob_oid(0x71)] = odd;
  const auto tracked = node(repo, "tracked", InodeKind::Symlink, backing::Tracked{BlobObject{blob_oid(0x71)}});
  auto target = ll->read_ops().readlink(ll->acquire_inode(tracked));
  ASSERT_TRUE(target) << target.error().display();
  EXPECT_EQ(*target, odd);

  // A link of the ephemeral heap: its target, no service call.
  auto link_node = EphemeralNode::new_symlink(*heap, bytes_of("../elsewhere"));
  ASSERT_TRUE(link_node);
  const auto local = node(repo, "local", InodeKind::Symlink, backing::LocalOnly{*link_node});
  auto local_target = ll->read_ops().readlink(ll->acquire_inode(local));
  ASSERT_TRUE(local_target) << local_target.error().display();
  EXPECT_EQ(text_of(*local_target), "../elsewhere");

  // A link with empty stored content.
  const auto empty = node(repo, "empty", InodeKind::Symlink, backing::Synthetic{});
  auto empty_target = ll->read_ops().readlink(ll->acquire_inode(empty));
  ASSERT_TRUE(empty_target) << empty_target.error().display();
  EXPECT_TRUE(empty_target->empty());

  // Files and directories are not links.
  for (const auto addr : {file(repo, "file"), dir(repo, "dir")}) {
    auto refused = ll->read_ops().readlink(ll->acquire_inode(addr));
    ASSERT_FALSE(refused);
    ASSERT_NE(refused.error().get<LlError::InvalidArgument>(), nullptr);
    EXPECT_EQ(refused.error().display(), "invalid argument: inode is not a symlink");
  }
  // Gone from the table.
  auto gone = ll->read_ops().readlink(ll->acquire_inode(4242));
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().display().find("itable lookup failed on active inode"), std::string::npos);
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
