// The path layer over a file system built against the fake service: direct reads of committed
// files, the fall-back to the inode read, link targets from the service and listings with the
// layout.
#include <openssl/sha.h>

#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "tests/unit/orvixfs-core/core_fixture.h"
#include "tests/unit/orvixfs-core/fs_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

using orvix::platform::tracing::ScopedSubscriber;

// The Git blob ID of `content`, in lower-case hexadecimal.
std::string git_blob_hex(std::string_view content) {
  const std::string object = "blob " + std::to_string(content.size()) + std::string(1, '\0') + std::string(content);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(object.data()), object.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 0xf];
  }
  return out;
}

class FsReadTest : public FsTest {
 protected:
  std::unique_ptr<OrvixFs> make(const std::string& layout) {
    ll = must_build(layout);
    return ll ? std::make_unique<OrvixFs>(ll) : nullptr;
  }
  std::shared_ptr<OrvixLL> ll;
};

TEST_F(FsReadTest, CommittedFileIsReadDirectlyWithoutInodes) {
  seed("widgets", {{"a.txt", "alpha"}, {"sub", {{"b.txt", "beta"}}}});
  auto fs = make(R"({"/w": )" + repo_spec("widgets") + "}");
  ASSERT_TRUE(fs);
  auto mount = walk(*ll, "/w");
  ASSERT_TRUE(mount);
  const auto list_before = calls("ListTree");

  auto capture = std::make_shared<RecordingSubscriber>();
  {
    ScopedSubscriber scoped(capture);
    auto bytes = fs->read_file("/w/sub/b.txt");
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(text_of(*bytes), "beta");
  }
  EXPECT_EQ(calls("ResolvePath"), 1u);
  EXPECT_EQ(calls("GetBlob"), 1u);
  EXPECT_EQ(calls("ListTree"), list_before);
  EXPECT_TRUE(capture->spans_named("open").empty());
  EXPECT_EQ(capture->spans_named("OrvixData::resolve_path").size(), 1u);
  EXPECT_FALSE(ll->inode_ops().existing_child(mount->attr.addr, "sub"));

  // A mount's root and the layout above it skip the direct read.
  for (const auto* path : {"/w", "/w/", "/"}) {
    auto dir = fs->read_file(path);
    ASSERT_FALSE(dir) << path;
    EXPECT_NE(dir.error().get<FsError::IsDirectory>(), nullptr) << path << ": " << dir.error().display();
  }
  EXPECT_EQ(calls("ResolvePath"), 1u);
}

// A failed path resolution is the read's answer: the inode read is not tried instead.
TEST_F(FsReadTest, ServiceFailureOfTheDirectReadIsReturned) {
  seed("widgets", {{"a.txt", "alpha"}});
  auto fs = make(R"({"/w": )" + repo_spec("widgets") + "}");
  ASSERT_TRUE(fs);
  fake().control("fault", {{"rpc", "ResolvePath"}, {"steps", json::array({{{"status", "PERMISSION_DENIED"}}})}});
  const auto list_before = calls("ListTree");
  auto bytes = fs->read_file("/w/a.txt");
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().display().starts_with("resolve_path on a.txt in acme/widgets: ")) << bytes.error().display();
  EXPECT_EQ(calls("ListTree"), list_before);
  EXPECT_EQ(calls("GetBlob"), 0u);
}

// A publication between the direct read's service calls and its check: the bytes it fetched are
// not the answer; the inode read's are.
TEST_F(FsReadTest, PublicationDuringTheDirectReadFallsBackToTheInodeRead) {
  seed("widgets", {{"a.txt", "alpha"}});
  auto fs = make(R"({"/w": )" + repo_spec("widgets") + "}");
  ASSERT_TRUE(fs);
  int hooks = 0;
  fs->set_direct_read_hook([&] {
    ++hooks;
    auto step = ll->gates().gate("acme", "widgets")->begin_publication();
  });
  auto capture = std::make_shared<RecordingSubscriber>();
  {
    ScopedSubscriber scoped(capture);
    auto bytes = fs->read_file("/w/a.txt");
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(text_of(*bytes), "alpha");
  }
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(capture->spans_named("open").size(), 1u);
  EXPECT_EQ(capture->spans_named("read").size(), 1u);
}

// Staged content makes the repository hold local state: the read answers with it.
TEST_F(FsReadTest, StagedContentIsReadThroughTheInode) {
  seed("widgets", {{"a.txt", "alpha"}});
  auto fs = make(R"({"/w": )" + repo_spec("widgets") + "}");
  ASSERT_TRUE(fs);
  auto file = walk(*ll, "/w/a.txt");
  ASSERT_TRUE(file) << file.error().display();
  auto key = ll->read_ops().file_wal_key(file->attr.addr);
  ASSERT_TRUE(key);
  auto wal = ll->staging_ops().file_wal();
  ASSERT_TRUE(wal);
  ASSERT_TRUE(ll->staging_ops().stage_truncate(**wal, *key, 0));
  const Bytes staged = bytes_of("staged, not published");
  ASSERT_TRUE(ll->staging_ops().stage_write(**wal, *key, 0, staged));
  ASSERT_TRUE(ll->inode_ops().update_inode(file->attr.addr, [&](InodeRecord& r) { r.attr.size = staged.size(); }));

  auto bytes = fs->read_file("/w/a.txt");
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(text_of(*bytes), "staged, not published");
  EXPECT_EQ(calls("ResolvePath"), 0u);
}

// Directories left in the ephemeral heap (a created file leaves its own behind) keep the direct
// read; a file or link that lives only there, at any depth, stops it.
TEST_F(FsReadTest, OnlyLocalFilesInTheHeapStopTheDirectRead) {
  seed("widgets", {{"a.txt", "alpha"}});
  auto fs = make(R"({"/w": )" + repo_spec("widgets") + "}");
  ASSERT_TRUE(fs);
  const auto& heap = ll->parts().ephemeral;
  ASSERT_NE(heap, nullptr);
  ASSERT_TRUE(heap->ensure_dirs("acme", "widgets", "made/deeper"));
  EXPECT_FALSE(ll->lookup_ops().has_local_file_content("acme", "widgets"));
  auto bytes = fs->read_file("/w/a.txt");
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(text_of(*bytes), "alpha");
  EXPECT_EQ(calls("ResolvePath"), 1u) << "read directly";

  auto deeper = heap->resolve("acme", "widgets", "made/deeper");
  ASSERT_NE(deeper, nullptr);
  ASSERT_TRUE(deeper->insert_child("local.log", file_node(*heap, "local only")));
  EXPECT_TRUE(ll->lookup_ops().has_local_file_content("acme", "widgets"));
  bytes = fs->read_file("/w/a.txt");
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(text_of(*bytes), "alpha");
  EXPECT_EQ(calls("ResolvePath"), 1u) << "read through the inode";
}

// A blob heavier than a shard of the blob cache's memory tier is evicted as soon as it is
// inserted: the ranges of one handle come from its one download. A detached snapshot of it reads
// by 64 KiB chunks, each fetched alone.
TEST_F(FsReadTest, ABlobLargerThanTheCacheIsDownloadedOncePerHandle) {
  std::string big;
  for (int i = 0; big.size() < 100000; ++i) big += "line " + std::to_string(i) + "\n";
  big.resize(100000);
  seed("widgets", {{"big.bin", big}});
  auto opts = options(R"({"/w": )" + repo_spec("widgets") + "}");
  opts.cache.memory.value = MemoryCacheSetting::Fixed{8192};  // blobs: 6,554 bytes in 8 shards
  ll = *build(std::move(opts));
  ASSERT_NE(ll, nullptr);
  auto file = walk(*ll, "/w/big.bin");
  ASSERT_TRUE(file) << file.error().display();
  auto handle = ll->read_ops().open(file->inode, OpenFlags());
  ASSERT_TRUE(handle) << handle.error().display();
  const auto fetched_before = calls("GetBlob");
  std::string read;
  for (std::uint64_t offset = 0; offset < big.size(); offset += 4096) {
    auto bytes = ll->read_ops().read(*handle, offset, 4096);
    ASSERT_TRUE(bytes) << bytes.error().display();
    read += text_of(*bytes);
  }
  EXPECT_EQ(read, big);
  EXPECT_EQ(calls("GetBlob") - fetched_before, 1u) << "one download for every range";

  auto held = ll->read_ops().open(file->inode, OpenFlags());
  ASSERT_TRUE(held);
  ll->read_ops().detach_open_file(file->attr.addr, false);
  fake().control("clear_journal");
  auto part = ll->read_ops().read(*held, 60000, 40000);
  ASSERT_TRUE(part) << part.error().display();
  EXPECT_EQ(text_of(*part), big.substr(60000));
  const json sent = requests("GetBlob");
  ASSERT_EQ(sent.size(), 2u) << sent.dump();
  EXPECT_EQ(sent[0]["range"]["offset"], 60000);
  EXPECT_EQ(sent[0]["range"]["length"], 65536 - 60000);
  EXPECT_EQ(sent[1]["range"]["offset"], 65536);
  EXPECT_EQ(sent[1]["range"]["length"], 100000 - 65536);
}

// A whole-file read of a file of several chunks, directly and through an inode, with a blob cache
// that keeps the blob and one that cannot: the download lands in a buffer of the file's size (no
// spare capacity for read_file to copy away), and where only the reading handle keeps the blob,
// the blob is the answer, taken after the first chunk instead of copied beside it chunk by chunk.
// A cache that keeps the blob still answers the next read.
TEST_F(FsReadTest, AWholeFileReadHoldsTheFileOnce) {
  std::string big;
  for (int i = 0; big.size() < orvix_fs::READ_CHUNK + 300000; ++i) big += "line " + std::to_string(i) + "\n";
  big.resize(orvix_fs::READ_CHUNK + 300000);  // the stream's 64 KiB chunks never add up to a power of two
  struct Case {
    const char* name;
    bool local_state;
    std::uint64_t cache_bytes;  // blobs: a fifth in each of 8 shards
    std::size_t reads;          // spans "read" of the handle
    std::uint64_t fetched_again;
  } cases[] = {
      {"direct, kept by the cache", false, 64ull << 20, 0, 0},
      {"direct, larger than the cache", false, 8192, 0, 1},
      {"inode, kept by the cache", true, 64ull << 20, 2, 0},
      {"inode, larger than the cache", true, 8192, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = "big" + std::to_string(&c - cases);
    seed(repo, {{"big.bin", big}});
    auto opts = options(R"({"/w": )" + repo_spec(repo) + "}");
    opts.cache.memory.value = MemoryCacheSetting::Fixed{c.cache_bytes};
    ll = *build(std::move(opts));
    ASSERT_NE(ll, nullptr);
    OrvixFs fs(ll);
    if (c.local_state) {
      const auto& heap = ll->parts().ephemeral;
      ASSERT_TRUE(heap->ensure_dirs("acme", repo, "tmp"));
      ASSERT_TRUE(heap->resolve("acme", repo, "tmp")->insert_child("local.log", file_node(*heap, "local only")));
    }
    fake().control("clear_journal");
    auto capture = std::make_shared<RecordingSubscriber>();
    {
      ScopedSubscriber scoped(capture);
      auto bytes = fs.read_whole_file("/w/big.bin");
      ASSERT_TRUE(bytes) << bytes.error().display();
      EXPECT_TRUE(text_of(*bytes) == big);
      EXPECT_EQ(bytes->capacity(), bytes->size());
    }
    EXPECT_EQ(capture->spans_named("read").size(), c.reads);
    EXPECT_EQ(calls("GetBlob"), 1u);
    auto again = fs.read_file("/w/big.bin");
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_TRUE(text_of(*again) == big);
    EXPECT_EQ(calls("GetBlob"), 1u + c.fetched_again);
  }
}

// The entry's size is only a hint: the read returns the blob's own bytes whatever it says (the
// blob's ID is the hash of those bytes), and a huge size reserves nothing up front.
TEST_F(FsReadTest, DirectReadReturnsTheBlobWhateverItsEntrySays) {
  seed("widgets", {{"a.txt", "alpha"}});
  auto fs = make(R"({"/w": )" + repo_spec("widgets") + "}");
  ASSERT_TRUE(fs);
  const std::string oid = git_blob_hex("alpha");
  // The huge size first, while the blob is not cached yet: the download reserves by it.
  for (const std::uint64_t size : {std::uint64_t{1} << 40, std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{9}}) {
    SCOPED_TRACE(size);
    fake().control(
        "fault",
        {{"rpc", "ResolvePath"},
         {"steps",
          json::array(
              {{{"reply",
                 {{"entry",
                   {{"name", "a.txt"}, {"mode", 33188}, {"kind", 1}, {"target_oid", {{"value", oid}}}, {"size_bytes", size}}},
                  {"tree_oid", {{"value", std::string(40, '0')}}}}}}})}});
    fake().control("clear_journal");
    auto bytes = fs->read_file("/w/a.txt");
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(text_of(*bytes), "alpha");
    EXPECT_EQ(calls("ResolvePath"), 1u);  // the direct read answered
  }
}

TEST_F(FsReadTest, ServiceLinksAndListings) {
  seed("outer",
       {{"inner", {{"shadowed.txt", "x"}}}, {"o.txt", "o"}, {"l", {{"symlink", "o.txt"}}}, {"up", {{"symlink", "../../w"}}}});
  seed("inner", {{"i.txt", "i"}});
  auto fs = make(R"({"/w": )" + repo_spec("outer", "ro", R"(, "subPaths": {"inner": )" + repo_spec("inner") + "}") + "}");
  ASSERT_TRUE(fs);

  auto target = fs->readlink("/w/l");
  ASSERT_TRUE(target) << target.error().display();
  EXPECT_EQ(text_of(*target), "o.txt");
  auto through = fs->read_file("/w/l");
  ASSERT_TRUE(through) << through.error().display();
  EXPECT_EQ(text_of(*through), "o");
  auto real = fs->realpath("/w/l");
  ASSERT_TRUE(real);
  EXPECT_EQ(*real, "/w/o.txt");
  auto above = fs->resolve("/w/up");
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().display(), "invalid argument: cannot navigate above root directory");

  // The layout's "inner" replaces the tree's directory of that name.
  auto listed = fs->read_dir_entries("/w");
  ASSERT_TRUE(listed) << listed.error().display();
  const std::vector<orvix_fs::DirListEntry> expected = {{"inner", 1}, {"l", 2}, {"o.txt", 0}, {"up", 2}};
  EXPECT_EQ(*listed, expected);
  auto inner = fs->read_dir_entries("/w/inner");
  ASSERT_TRUE(inner) << inner.error().display();
  EXPECT_EQ(*inner, (std::vector<orvix_fs::DirListEntry>{{"i.txt", 0}}));
  auto root = fs->read_dir_entries("/");
  ASSERT_TRUE(root) << root.error().display();
  EXPECT_EQ(*root, (std::vector<orvix_fs::DirListEntry>{{"w", 1}}));
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
