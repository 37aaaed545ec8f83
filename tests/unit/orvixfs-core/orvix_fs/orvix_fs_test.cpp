// The path layer over a core whose inodes the test installs: resolution with links, parent
// splitting, kept directory references, whole-file reads through a handle and listings by path.
#include <string>
#include <thread>

#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "tests/unit/orvixfs-core/core_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

using orvix::platform::tracing::ScopedSubscriber;
using orvix_fs::FsError;
using orvix_fs::OrvixFs;

// Drives OrvixFs over a core into which the tests write inode records and blob contents directly.
// CoreTest supplies the core, the fake data behind it and the mount at /layout/repo. The helpers
// add entries below that mount and hold a reference to each, then the path calls are checked by
// inode address, canonical path, exact error text or the reference counts they leave behind. Tests
// about references rely on order: a count is read once the setup has taken its own references, and
// compared after the walks.
constexpr std::string_view kRepo = "/layout/repo";

// The dir and file helpers hide those of CoreTest and also take a reference. A test that needs a
// record referenced by nothing but OrvixFs has to call CoreTest::dir explicitly.
class OrvixFsTest : public CoreTest {
 protected:
  // OrvixFs comes last because it is handed ll, so the core and its mount are in place before the
  // first path is resolved.
  void SetUp() override {
    CoreTest::SetUp();
    build_mount();
    fs = std::make_unique<OrvixFs>(ll);
  }
  // The fixture's inodes stand in for what lookups would list; references keep them.
  std::uint64_t dir(std::uint64_t parent, std::string_view name) { return hold(CoreTest::dir(parent, name)); }
  // The default blob does where a test looks at addresses alone. A test that reads content passes
  // its own byte and stores the bytes under blob_oid of that byte.
  std::uint64_t file(std::uint64_t parent, std::string_view name, std::uint8_t blob = 0x22) {
    return hold(CoreTest::file(parent, name, blob));
  }
  // Returns the address it was given so that the helpers can wrap a creation in it. The reference
  // it adds shows in refcount(), which is why tests compare against a count taken earlier and not
  // against a fixed number.
  std::uint64_t hold(std::uint64_t addr) {
    held.push_back(ll->acquire_inode(addr));
    return addr;
  }
  static std::string at(std::string_view rest) { return std::string(kRepo) + std::string(rest); }

  // A link in `parent` whose stored content is `target`.
  std::uint64_t link(std::uint64_t parent, std::string_view name, std::string_view target) {
    // Every link takes a fresh id, since a shared one would let a later link overwrite the target
    // of an earlier one.
    const auto oid = blob_oid(next_blob_++);
    data->blobs[oid] = bytes_of(target);
    return hold(node(parent, name, InodeKind::Symlink, backing::Tracked{BlobObject{oid}}));
  }
  // value() throws if there is no record, so ask only for addresses still in the table; in_table
  // answers for the others.
  std::uint64_t refcount(std::uint64_t addr) { return ll->inode_ops().inode_snapshot(addr).value().refcount; }

  std::string error_text(const std::expected<orvix_fs::ResolvedPath, FsError>& r) {
    return r ? "resolved " + std::to_string(r->attr.addr) : r.error().display();
  }

  std::unique_ptr<OrvixFs> fs;
  // Ids for link targets count up from 0x80, clear of the default file blob 0x22. The 41 links of
  // the limit test use 0x80 to 0xa8, so a test that mixes links with explicit blob bytes in that
  // range must keep them apart.
  std::uint8_t next_blob_ = 0x80;
};

TEST_F(OrvixFsTest, RootResolvesWithoutKeepingAReference) {
  auto root = fs->resolve_with("/", true);
  ASSERT_TRUE(root) << root.error().display();
  EXPECT_EQ(root->first.attr.addr, ROOT_ADDR);
  EXPECT_EQ(root->second, "/");
  // The root is kept once a walk passes through it to something below; resolving "/" itself passes
  // through nothing.
  EXPECT_FALSE(fs->holds_dir_ref(ROOT_ADDR));
}

TEST_F(OrvixFsTest, DirectoriesOnTheWayAreKeptOnce) {
  const auto a = dir(repo, "a");
  const auto b = file(a, "b");
  auto first = fs->resolve(at("/a/b"));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->attr.addr, b);
  for (const auto d : {ROOT_ADDR, layout, repo, a}) {
    EXPECT_TRUE(fs->holds_dir_ref(d)) << d;
  }
  // The last component is answered to the caller but not kept, as it was not walked through.
  EXPECT_FALSE(fs->holds_dir_ref(b));
  // Read after the first walk, so it already includes the kept reference; the second walk must add
  // none.
  const auto counted = refcount(a);
  auto second = fs->resolve(at("/a/b"));
  ASSERT_TRUE(second);
  EXPECT_EQ(refcount(a), counted);
}

// Walks below the kept root count nothing on it; one that ends on the root still answers a
// counted reference, given back when dropped.
TEST_F(OrvixFsTest, WalksEndingOnTheKeptRootAnswerACountedReference) {
  file(repo, "f");
  link(repo, "top", "/");
  ASSERT_TRUE(fs->resolve(at("/f")));
  ASSERT_TRUE(fs->holds_dir_ref(ROOT_ADDR));
  // The temporary result of the walk above is gone by now, so this count holds the kept reference
  // but none from a result.
  const auto kept = refcount(ROOT_ADDR);
  ASSERT_TRUE(fs->resolve(at("/f")));
  EXPECT_EQ(refcount(ROOT_ADDR), kept);
  for (const std::string& path : {std::string("/"), at("/top")}) {
    auto root = fs->resolve(path);
    ASSERT_TRUE(root) << path << ": " << root.error().display();
    EXPECT_EQ(root->attr.addr, ROOT_ADDR) << path;
    EXPECT_TRUE(root->inode.counted()) << path;
    EXPECT_EQ(refcount(ROOT_ADDR), kept + 1) << path;
  }
  // Each result dies at the end of its loop pass, which brings the count back.
  EXPECT_EQ(refcount(ROOT_ADDR), kept);
}

// Concurrent resolutions offer the same directories; one reference each stays.
TEST_F(OrvixFsTest, ConcurrentResolutionsKeepOneReferencePerDirectory) {
  const auto a = dir(repo, "a");
  file(a, "b");
  // Includes what hold() took, so the 400 walks below may add exactly one in total.
  const auto before = refcount(a);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto r = fs->resolve(at("/a/b"));
        EXPECT_TRUE(r);
      }
    });
  }
  // All threads must be done before counting, because a result still alive could hold references
  // of its own.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(fs->holds_dir_ref(a));
  EXPECT_EQ(refcount(a), before + 1);
}

TEST_F(OrvixFsTest, LinksFollowedUpToTheLimit) {
  const auto d = dir(repo, "d");
  const auto t = file(repo, "t");
  // c39 -> c38 -> ... -> c1 -> t: 39 follows.
  link(d, "c1", at("/t"));
  // Each link names its predecessor relatively, so cN needs N follows to reach t: c39 takes 38 to
  // get to c1 and one more to t.
  for (int i = 2; i <= 40; ++i) {
    link(d, "c" + std::to_string(i), "c" + std::to_string(i - 1));
  }
  auto ok = fs->resolve(at("/d/c39"));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->attr.addr, t);

  // One link more than the case above, and so one follow too many. The "/./" shows that the error
  // carries the path unnormalized.
  const std::string forty = at("/d/./c40");
  auto loop = fs->resolve(forty);
  ASSERT_FALSE(loop);
  ASSERT_NE(loop.error().get<FsError::SymlinkLoop>(), nullptr) << loop.error().display();
  EXPECT_EQ(loop.error().get<FsError::SymlinkLoop>()->path, forty);  // the caller's path

  link(d, "self", "self");
  auto self = fs->resolve(at("/d/self"));
  ASSERT_FALSE(self);
  EXPECT_NE(self.error().get<FsError::SymlinkLoop>(), nullptr) << self.error().display();
}

TEST_F(OrvixFsTest, LinkTargetsRewriteThePath) {
  const auto d = dir(repo, "d");
  const auto e = dir(repo, "e");
  const auto ex = file(e, "x");
  const auto dx = file(d, "x");
  const auto t = file(repo, "t");
  const auto rel = link(d, "rel", "../e");
  link(d, "abs", at("/t"));
  link(d, "empty", "");
  // The link lies in /layout/repo/d, three levels deep. Three ".." reach the root and the fourth
  // would leave it.
  link(d, "up", "../../../../..");
  // The byte 0xff never occurs in valid UTF-8.
  link(d, "bad", "\xff");
  // Reading rel first would lead to /layout/repo/e and then up to /layout/repo. Taken as text,
  // "rel/.." cancels out and /layout/repo/d remains.
  link(d, "loop2", "../d/rel/..");
  link(d, "down", ".//x");
  link(d, "chain", "down");

  // `follow` decides about a link in the last place: /d/rel answers the link itself when it is
  // false, while /d/rel/ with true answers e. `canonical` is the path that is left after links are
  // replaced.
  struct Case {
    std::string path;
    bool follow;
    std::uint64_t addr;
    std::string canonical;
  };
  const std::vector<Case> cases = {
      {at("/d/rel/x"), true, ex, at("/e/x")}, {at("/d/abs"), true, t, at("/t")},        {at("/d/rel"), false, rel, at("/d/rel")},
      {at("/d/rel/"), true, e, at("/e")},     {at("/d/empty/x"), true, dx, at("/d/x")},  // an empty target drops out
      {at("/d/rel/.."), true, d, at("/d")},                                              // ".." before any link is read
      {at("/d/loop2"), true, d, at("/d")},                                               // applied lexically: d/../d/rel/..
      {at("/d/chain"), true, dx, at("/d/x")},  // relative links followed from their directory
  };
  for (const auto& c : cases) {
    auto r = fs->resolve_with(c.path, c.follow);
    ASSERT_TRUE(r) << c.path << ": " << r.error().display();
    EXPECT_EQ(r->first.attr.addr, c.addr) << c.path;
    EXPECT_EQ(r->second, c.canonical) << c.path;
  }

  auto above = fs->resolve(at("/d/up"));
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().display(), "invalid argument: cannot navigate above root directory");
  auto bad = fs->resolve(at("/d/bad"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid argument: invalid UTF-8 in symlink target");
  // The link itself is returned when not followed, whatever its target.
  auto nofollow = fs->resolve_nofollow(at("/d/up"));
  ASSERT_TRUE(nofollow) << nofollow.error().display();
  EXPECT_EQ(nofollow->attr.kind, InodeKind::Symlink);
}

TEST_F(OrvixFsTest, ResolutionFailures) {
  const auto d = dir(repo, "d");
  file(d, "f");
  struct Case {
    std::string path;
    std::string text;
  };
  // The text names the whole path and not the component that failed: /missing/x stops at "missing"
  // but is reported in full.
  const std::vector<Case> cases = {
      {at("/missing/x"), "path not found: \"" + at("/missing/x") + "\""},
      {at("/d/./nothing/"), "path not found: \"" + at("/d/./nothing/") + "\""},  // the path as given
      {"", "invalid argument: path must be absolute, got ''"},
      {"relative", "invalid argument: path must be absolute, got 'relative'"},
      {"/..", "invalid argument: cannot navigate above root directory"},
  };
  for (const auto& c : cases) {
    auto r = fs->resolve(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().display(), c.text) << c.path;
  }
  // Behind a relative link, the path named is the rewritten one.
  link(d, "gone", "nothing/x");
  // The target is joined to the link's directory as it stands, so its "./" survives into the
  // reported path /d/./f/x.
  link(d, "through", "./f/x");
  auto gone = fs->resolve(at("/d/gone"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "path not found: \"" + at("/d/nothing/x") + "\"");
  auto through = fs->realpath(at("/d/through"));
  ASSERT_FALSE(through);
  ASSERT_NE(through.error().get<FsError::NotDirectory>(), nullptr) << through.error().display();
  EXPECT_EQ(through.error().get<FsError::NotDirectory>()->path, at("/d/./f/x"));
  // A name under a file: bad input, never an internal fault of the lookup.
  auto under_file = fs->resolve(at("/d/f/x"));
  ASSERT_FALSE(under_file);
  EXPECT_NE(under_file.error().get<FsError::NotDirectory>(), nullptr) << under_file.error().display();
  EXPECT_EQ(under_file.error().error_class(), orvixfs_core::errors::ErrorClass::BadInput);
}

TEST_F(OrvixFsTest, SplitParent) {
  const auto a = dir(repo, "a");
  struct Case {
    std::string path;
    std::uint64_t parent;
    std::string name;
  };
  // "b" is never created: the parent is looked up, the name is merely split off. Trailing slashes
  // and "." fall away before that.
  const std::vector<Case> ok = {
      {at("/a/b"), a, "b"},
      {at("/a/b/"), a, "b"},
      {at("/a/b/."), a, "b"},
      {at("/a/./b//"), a, "b"},
  };
  for (const auto& c : ok) {
    auto split = fs->split_parent(c.path);
    ASSERT_TRUE(split) << c.path << ": " << split.error().display();
    EXPECT_EQ(split->first.attr.addr, c.parent) << c.path;
    EXPECT_EQ(split->second, c.name) << c.path;
  }
  // Errors about the parent name the parent: "b" has an empty one, hence the '' in its text, and
  // /missing/b reports /missing.
  const std::vector<std::pair<std::string, std::string>> failing = {
      {"/", "invalid argument: path has no parent directory"},
      {at("/a/.."), "invalid argument: path has no file name component"},
      {at("/a/\xfe"), "invalid argument: invalid UTF-8 in path component"},
      {"b", "invalid argument: path must be absolute, got ''"},
      {at("/missing/b"), "path not found: \"" + at("/missing") + "\""},
  };
  for (const auto& [path, text] : failing) {
    auto split = fs->split_parent(path);
    ASSERT_FALSE(split) << path;
    EXPECT_EQ(split.error().display(), text) << path;
  }
}

// Directories that were removed or renamed do not stay referenced.
TEST_F(OrvixFsTest, KeptDirectoriesOfRemovedOrRenamedDirectoriesAreDropped) {
  // Referenced only through the kept references.
  const auto gone = CoreTest::dir(repo, "gone");
  const auto moved = CoreTest::dir(repo, "moved");
  const auto stays = CoreTest::dir(repo, "stays");
  for (const auto* p : {"/gone", "/moved", "/stays"}) {
    // The lookup of "missing" fails, but the walk has passed through the directory by then, and
    // that is enough to keep it.
    auto r = fs->resolve(at(std::string(p) + "/missing"));
    ASSERT_FALSE(r);
  }
  for (const auto d : {gone, moved, stays}) {
    ASSERT_TRUE(fs->holds_dir_ref(d)) << d;
  }
  // Both changes go to the inode layer directly and not through fs, so prune_dir_refs has to find
  // out from the records that its references are out of date.
  ll->inode_ops().remove_child_dir(gone, repo, "gone");
  ASSERT_TRUE(ll->inode_ops().move_child(repo, "moved", repo, "renamed"));
  fs->prune_dir_refs();
  EXPECT_FALSE(fs->holds_dir_ref(gone));
  // A renamed directory still exists, yet its reference is dropped as well; a later walk under the
  // new name can keep it again.
  EXPECT_FALSE(fs->holds_dir_ref(moved));
  EXPECT_TRUE(fs->holds_dir_ref(stays));
  EXPECT_TRUE(fs->holds_dir_ref(repo));
  // The removed directory's record left the table with its last reference.
  EXPECT_FALSE(in_table(gone));
}

// A walk over many directories keeps a bounded number of them: beyond the limit the least
// recently used are given back (and leave the table), the ones in use stay.
TEST_F(OrvixFsTest, KeptDirectoriesAreBoundedByRecentUse) {
  constexpr std::size_t kLimit = 16;
  constexpr int kDirs = 300;
  fs->set_dir_ref_limit(kLimit);
  ll->inode_ops().set_kept_record_limit(0);  // released records leave at once (the kept queue has its own bound)
  std::vector<std::uint64_t> dirs;
  for (int i = 0; i < kDirs; ++i) {
    dirs.push_back(CoreTest::dir(repo, "d" + std::to_string(i)));  // referenced only when kept
  }
  for (int i = 0; i < kDirs; ++i) {
    ASSERT_FALSE(fs->resolve(at("/d" + std::to_string(i) + "/missing")));
  }
  // Between prunes the count may run over the limit, by up to kPruneEvery, plus one for the root.
  EXPECT_LE(fs->dir_ref_count(), kLimit + 1 + OrvixFs::kPruneEvery);
  // Makes sure that something was dropped along the way, even if kPruneEvery were large enough to
  // let the bound above pass by itself.
  EXPECT_LT(fs->dir_ref_count(), static_cast<std::size_t>(kDirs));
  fs->prune_dir_refs();
  EXPECT_EQ(fs->dir_ref_count(), kLimit + 1);  // and the root's
  // Every walk uses layout and repo, so they stay recent and take two of the 16 places. The other
  // 14 go to the directories walked last, d286 to d299.
  for (const auto d : {ROOT_ADDR, layout, repo, dirs.back()}) {
    EXPECT_TRUE(fs->holds_dir_ref(d)) << d;
  }
  EXPECT_FALSE(fs->holds_dir_ref(dirs.front()));
  EXPECT_FALSE(in_table(dirs.front()));
}

TEST_F(OrvixFsTest, WholeFileReadsThroughAHandle) {
  const auto empty = file(repo, "empty", 0x91);
  data->blobs[blob_oid(0x91)] = {};
  const auto big = file(repo, "big", 0x92);
  Bytes ten_mib(10u << 20);
  for (std::size_t i = 0; i < ten_mib.size(); ++i) ten_mib[i] = static_cast<std::uint8_t>(i * 7);
  // The content of big comes from staging, not from a blob. The size is set on the record
  // separately because read_file plans its reads by it.
  stage(key_of(big), std::string(ten_mib.begin(), ten_mib.end()));
  ASSERT_TRUE(ll->inode_ops().update_inode(big, [&](InodeRecord& r) { r.attr.size = ten_mib.size(); }));
  ASSERT_EQ(ll->inode_ops().inode_snapshot(big)->attr.size, ten_mib.size());
  dir(repo, "d");
  (void)empty;

  // Spans are recorded while the ScopedSubscriber lives, so each recorder sees the one read_file
  // call in its block.
  auto capture = std::make_shared<RecordingSubscriber>();
  {
    ScopedSubscriber scoped(capture);
    auto none = fs->read_file(at("/empty"));
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_TRUE(none->empty());
  }
  EXPECT_EQ(capture->spans_named("read").size(), 1u);  // a size of 0 is a hint too: one read finds the end
  EXPECT_EQ(capture->spans_named("open").size(), 1u);

  auto chunks = std::make_shared<RecordingSubscriber>();
  {
    ScopedSubscriber scoped(chunks);
    auto whole = fs->read_file(at("/big"));
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_TRUE(*whole == ten_mib);
    // The extra byte asked for at the end must not leave spare room in the result.
    EXPECT_EQ(whole->capacity(), whole->size());
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
  for (const auto& span : chunks->spans_named("read")) {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    for (const auto& field : span.fields) {
      if (field.name == "offset") offset = field.value.get<std::uint64_t>();
      if (field.name == "size") size = field.value.get<std::uint64_t>();
    }
    reads.emplace_back(offset, size);
  }
  // The last read asks one byte past the size, which finds the end without another read.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {0, 4u << 20}, {4u << 20, 4u << 20}, {8u << 20, (2u << 20) + 1}};
  // 10 MiB in steps of 4 MiB: two full reads, then 2 MiB + 1 from offset 8 MiB. That one comes
  // back a byte short, which marks the end.
  EXPECT_EQ(reads, expected);

  auto on_dir = fs->read_file(at("/d"));
  ASSERT_FALSE(on_dir);
  ASSERT_NE(on_dir.error().get<FsError::IsDirectory>(), nullptr) << on_dir.error().display();
  EXPECT_EQ(on_dir.error().get<FsError::IsDirectory>()->path, at("/d"));

  auto missing = fs->read_file(at("/nope"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().get<FsError::NotFound>(), nullptr);
}

// The inode read agrees with the direct one: a file backed by a blob reads as the blob, whatever
// size its attributes carry.
TEST_F(OrvixFsTest, InodeReadReturnsTheBlobWhateverItsSizeSays) {
  Bytes blob(300000);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 13);
  data->blobs[blob_oid(0x93)] = blob;
  const auto f = file(repo, "f", 0x93);
  // Sizes below the 300000 real bytes must not cut the read off, larger ones must not pad it or
  // fail, and 1 << 40 would be a terabyte if taken at its word.
  const std::uint64_t sizes[] = {0, 5, blob.size() - 1, blob.size() + 7, std::uint64_t{1} << 40};
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(ll->inode_ops().update_inode(f, [&](InodeRecord& r) { r.attr.size = size; }));
    auto bytes = fs->read_file(at("/f"));
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_TRUE(*bytes == blob);
  }
}

TEST_F(OrvixFsTest, QueriesByPath) {
  const auto d = dir(repo, "d");
  const auto t = file(d, "t");
  const auto l = link(repo, "l", "d/t");
  auto followed = fs->stat(at("/l"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->addr, t);
  auto own = fs->lstat(at("/l"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->addr, l);
  auto target = fs->readlink(at("/l"));
  ASSERT_TRUE(target);
  // readlink gives the stored bytes unchanged, while realpath below turns the same target into an
  // absolute path.
  EXPECT_EQ(text_of(*target), "d/t");
  auto real = fs->realpath(at("/l"));
  ASSERT_TRUE(real);
  EXPECT_EQ(*real, at("/d/t"));
  auto not_link = fs->readlink(at("/d"));
  ASSERT_FALSE(not_link);
  EXPECT_EQ(not_link.error().display(), "invalid argument: not a symlink");
}

TEST_F(OrvixFsTest, ListingByPath) {
  const auto d = dir(repo, "d");
  // Given out of name order on purpose of the check below, which expects the entries sorted by
  // name.
  data->tree = {
      vcs_proto::TreeItem{"sub", vcs_proto::TreeOid(tree_oid(0x34)), 0, vcs_proto::TreeItemClass::Tree,
                          vcs_proto::EntryKind::tree()},
      vcs_proto::TreeItem{"file", blob_oid(0x35), 3, vcs_proto::TreeItemClass::File,
                          vcs_proto::EntryKind::file(vcs_proto::FileMode::Regular)},
      vcs_proto::TreeItem{"link", blob_oid(0x36), 1, vcs_proto::TreeItemClass::Symlink, vcs_proto::EntryKind::symlink()},
  };
  (void)d;
  link(repo, "to_d", "d");
  auto listed = fs->read_dir_entries(at("/to_d"));
  ASSERT_TRUE(listed) << listed.error().display();
  // The second value is the entry's kind: 0 for the file, 1 for the directory, 2 for the link.
  const std::vector<orvix_fs::DirListEntry> expected = {{"file", 0}, {"link", 2}, {"sub", 1}};
  EXPECT_EQ(*listed, expected);

  // The same directory as through to_d above, so an empty answer also shows that the first listing
  // was not reused.
  data->tree.clear();
  auto empty = fs->read_dir_entries(at("/d"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  file(repo, "f");
  auto on_file = fs->read_dir_entries(at("/f"));
  ASSERT_FALSE(on_file);
  EXPECT_NE(on_file.error().get<FsError::NotDirectory>(), nullptr) << on_file.error().display();
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
