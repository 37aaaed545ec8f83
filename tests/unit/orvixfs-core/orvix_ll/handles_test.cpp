/*
 * Exercises how an open handle outlives its inode's place in the tree. Registering a handle counts
 * it on the inode's shared state; detaching the inode while it is open, by remove_child or by
 * detach_open_file, freezes the readable content into a snapshot cell on that same state, which
 * the handle goes on reading. Most tests follow one order: stage content, open, detach, then read
 * back through detached_content, because the freeze takes what exists at the moment of the detach.
 * The other tests cover when a log key or handle still counts as current, the stored state of a
 * file, and attaching local content.
 */
#include <thread>

#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "tests/unit/orvixfs-core/core_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

using orvix::platform::tracing::Level;
using orvix::platform::tracing::ScopedSubscriber;

class HandleTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // The mount's inodes live in the core, so a test that replaces ll has to call build_mount
    // again.
    build_mount();
  }

  // The local reference is dropped on return, so from then on the handle's own reference is what
  // keeps an otherwise unheld inode in the table. A failed open is recorded without stopping the
  // test, which carries on with an empty handle.
  OpenHandle open(std::uint64_t addr) {
    InodeRef ref = ll->acquire_inode(addr);
    auto handle = ll->read_ops().register_open_handle(ref);
    EXPECT_TRUE(handle.has_value()) << (handle ? "" : handle.error().display());
    return handle.value_or(OpenHandle{});
  }

  // Takes the incarnation and repository ID from the handle, not from the inode table, so it still
  // names the old key once the inode is detached.
  static FileWalKey handle_key(const OpenHandle& handle) {
    return FileWalKey{handle.inode->addr(), handle.shared->incarnation, handle.shared->repo_id};
  }

  // The snapshot body of a detached inode's handle.
  static DetachedSnapshot::Body body_of(const OpenHandle& handle) {
    const auto* cell = handle.shared->detached_body.get();
    // There is no cell until a detach makes one. That case is reported as Released too, so a
    // caller that must tell the two apart has to look at detached_body itself.
    if (cell == nullptr) {
      return DetachedSnapshot::Released{};
    }
    // The body is copied while the lock is held, and the lock ends with this statement. The caller
    // can then inspect the copy freely, and a shared body stays alive through the copied pointer.
    return (*cell)->lock()->body;
  }

  // The content a detached handle reads: its private copy, node or frozen content.
  std::string detached_content(const OpenHandle& handle) {
    auto body = body_of(handle);
    if (const auto* frozen = std::get_if<FrozenContent>(&body)) {
      return text_of(*frozen->bytes);
    }
    // Failures and released bodies come back as plain strings, so a table of cases can compare
    // every outcome in the same way.
    if (const auto* failure = std::get_if<FreezeFailure>(&body)) {
      return "failure: " + *failure->text;
    }
    const auto* shared = std::get_if<std::shared_ptr<DetachedBody>>(&body);
    if (shared == nullptr) {
      return "released";
    }
    // This value has to stay in scope to the end of the method, since copy, node and blob point
    // into the variant it gives access to.
    auto content = (*shared)->content.read();
    if (const auto* copy = std::get_if<DetachedBody::PrivateCopy>(&*content)) {
      return text_of(copy->buffer->bytes());
    }
    if (const auto* node = std::get_if<DetachedBody::SharedNode>(&*content)) {
      // Reads at most 1 MiB from offset 0, far more than the contents used here.
      return text_of(node->node->read_at(0, 1 << 20).value());
    }
    // A deferred blob holds no bytes, only what is needed to fetch them, so the test must have put
    // the blob into data->blobs before this read.
    const auto& blob = std::get<DetachedBody::DeferredBlob>(*content);
    return text_of(data->read_blob(blob.state, blob.oid).value());
  }
};

TEST_F(HandleTest, HandleNumbersComeFromOneCounter) {
  const auto a = file(repo, "a");
  const auto b = file(repo, "b");
  const OpenHandle first = open(a);
  // Taken between the two opens, so the strict order checked below fails if directories and files
  // are numbered by separate counters.
  const std::uint64_t dir_fh = ll->read_ops().next_fh();  // opendir takes its numbers here too
  const OpenHandle second = open(b);
  EXPECT_LT(first.fh, dir_fh);
  EXPECT_LT(dir_fh, second.fh);
  EXPECT_EQ(first.shared->open_count.load(), 1u);
  EXPECT_EQ(ll->inode_ops().inode_snapshot(a)->refcount, 1u);  // the handle's reference
}

TEST_F(HandleTest, OpeningADirectoryFails) {
  const auto d = dir(repo, "d");
  InodeRef ref = ll->acquire_inode(d);
  auto opened = ll->read_ops().register_open_handle(ref);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), fmt::format("inode {} is a directory", d));
  // The refused open leaves nothing behind: no open is counted, and the one reference left is ref.
  EXPECT_EQ(ll->inode_ops().inode_snapshot(d)->shared->open_count.load(), 0u);
  EXPECT_EQ(ll->inode_ops().inode_snapshot(d)->refcount, 1u);
}

TEST_F(HandleTest, OpeningADetachedOrMissingInodeFails) {
  const auto f = file(repo, "f");
  InodeRef ref = ll->acquire_inode(f);
  // ref keeps the removed record in the table, marked as detached, so this open finds it and
  // answers Stale. The number 4242 further down has no record at all, and that open fails with a
  // lookup error instead.
  ll->inode_ops().remove_child(f, repo, "f");
  auto stale = ll->read_ops().register_open_handle(ref);
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().get<LlError::Stale>(), nullptr);

  InodeRef nothing = ll->acquire_inode(4242);
  auto missing = ll->read_ops().register_open_handle(nothing);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("itable lookup failed on active inode"), std::string::npos);
}

TEST_F(HandleTest, KeysStopBeingCurrentWhenTheFileIsReplaced) {
  const auto f = file(repo, "f");
  // Holds the old record across the removal, so the old key is refused although its inode is still
  // referenced.
  InodeRef ref = ll->acquire_inode(f);
  const FileWalKey old_key = key_of(f);
  EXPECT_EQ(old_key.debug_form(),
            fmt::format("FileWalKey {{ addr: {}, incarnation: {}, repo_id: RepoId(7) }}", f, old_key.incarnation));
  EXPECT_TRUE(ll->read_ops().is_wal_key_current(old_key));
  EXPECT_TRUE(ll->read_ops().ensure_wal_key_current(old_key));

  ll->inode_ops().remove_child(f, repo, "f");
  const auto recreated = file(repo, "f");
  EXPECT_NE(recreated, f);
  EXPECT_FALSE(ll->read_ops().is_wal_key_current(old_key));
  auto stale = ll->read_ops().ensure_wal_key_current(old_key);
  ASSERT_FALSE(stale);
  // The error names the address from the key, not that of the file which now has the name.
  EXPECT_EQ(stale.error().get<LlError::Stale>()->addr, f);
  EXPECT_TRUE(ll->read_ops().ensure_wal_key_current(key_of(recreated)));

  // Another incarnation or repository under the same number is not current either.
  const FileWalKey live = key_of(recreated);
  EXPECT_FALSE(ll->read_ops().is_wal_key_current(FileWalKey{live.addr, live.incarnation + 1, live.repo_id}));
  EXPECT_FALSE(ll->read_ops().is_wal_key_current(FileWalKey{live.addr, live.incarnation, vcs_proto::RepoId(8)}));
  // For a number without a record the check answers false, and no key can be made for it.
  EXPECT_FALSE(ll->read_ops().is_wal_key_current(FileWalKey{999, 1, vcs_proto::RepoId(0)}));
  EXPECT_FALSE(ll->read_ops().file_wal_key(999));
}

TEST_F(HandleTest, KeysAreNotPathnameCurrentWhilePublishing) {
  const auto f = file(repo, "f");
  const FileWalKey key = key_of(f);
  {
    // Publication lasts until the end of this block. The inode and its incarnation do not change,
    // so the gate alone makes the key stale, and the same key is accepted again after the block.
    auto publishing = ll->gates().gate("acme", "widgets")->begin_publication();
    auto stale = ll->read_ops().ensure_wal_key_current(key);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().get<LlError::Stale>()->addr, f);
    // Outside every repository no gate is consulted.
    EXPECT_TRUE(ll->read_ops().ensure_wal_key_current(key_of(layout)));
  }
  EXPECT_TRUE(ll->read_ops().ensure_wal_key_current(key));
}

TEST_F(HandleTest, HandleCurrencyIsByIdentity) {
  const auto f = file(repo, "f");
  const OpenHandle handle = open(f);
  EXPECT_TRUE(ll->read_ops().is_handle_current(f, handle.shared));
  EXPECT_TRUE(ll->read_ops().ensure_handle_current(handle));
  // Same incarnation and same repository ID, yet refused: what counts is being the very object the
  // record points to, not having equal fields.
  auto lookalike = std::make_shared<InodeShared>(handle.shared->incarnation, handle.shared->repo_id);
  EXPECT_FALSE(ll->read_ops().is_handle_current(f, lookalike));
  EXPECT_FALSE(ll->read_ops().is_handle_current(f + 1000, handle.shared));

  // The open handle still holds the record after this, but the inode has left the tree, and that
  // alone ends its currency.
  ll->inode_ops().remove_child(f, repo, "f");
  EXPECT_FALSE(ll->read_ops().is_handle_current(f, handle.shared));
  auto stale = ll->read_ops().ensure_handle_current(handle);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().get<LlError::Stale>()->addr, f);
}

TEST_F(HandleTest, UnlinkWithAnOpenHandleKeepsTheStagedContent) {
  const auto f = file(repo, "f");
  const FileWalKey key = key_of(f);
  stage(key, "staged bytes");
  OpenHandle handle = open(f);
  // The detach moves the staged bytes out of the log and into the handle's body, so the content
  // stays readable while the key disappears from the log.
  ll->inode_ops().remove_child(f, repo, "f");
  EXPECT_EQ(detached_content(handle), "staged bytes");
  EXPECT_FALSE(wal->contains(key));
  EXPECT_EQ(handle.shared->detach_mark.load(), DETACH_MARK_LEFT_TREE);
  EXPECT_TRUE(handle.shared->detached_while_open.load());
  // std::get throws when the body is of another kind, so this line also checks that an unlink
  // leaves a shared DetachedBody and not frozen bytes.
  auto body = std::get<std::shared_ptr<DetachedBody>>(body_of(handle));
  EXPECT_TRUE(body->left_tree.load());

  // Release on last close: the body goes with the last copy of the handle.
  OpenHandle copy = handle;
  handle = OpenHandle{};
  EXPECT_NE(detached_content(copy), "released");
  // Kept apart from the handle so that the count and the cell can still be examined after the last
  // close has evicted the record.
  const auto shared = copy.shared;
  copy = OpenHandle{};
  EXPECT_EQ(shared->open_count.load(), 0u);
  // The cell itself is switched to Released, even though the local body pointer still keeps the
  // old object alive.
  EXPECT_TRUE(std::holds_alternative<DetachedSnapshot::Released>((*shared->detached_body.get())->lock()->body));
  EXPECT_FALSE(in_table(f));  // the handle's reference was the last one
}

TEST_F(HandleTest, ClosingAHandleOfALiveInodeOnlyLowersTheCount) {
  const auto f = file(repo, "f");
  OpenHandle handle = open(f);
  const auto shared = handle.shared;
  // Without this second reference, closing the handle would evict the record, and the currency
  // check at the end would find nothing.
  InodeRef keep = ll->acquire_inode(f);
  handle = OpenHandle{};
  EXPECT_EQ(shared->open_count.load(), 0u);
  // Closing makes no snapshot; a cell comes only from a detach.
  EXPECT_FALSE(shared->detached_body.get());
  EXPECT_TRUE(ll->read_ops().is_handle_current(f, shared));
}

TEST_F(HandleTest, ReplacedRepositoryBlobIsFetchedOnDemand) {
  const auto f = file(repo, "f", 0x44);
  data->blobs[blob_oid(0x44)] = bytes_of("blob content");
  OpenHandle handle = open(f);
  // With nothing staged and no local node, the detach only notes which blob to read, and the bytes
  // are fetched by the read below.
  ll->inode_ops().remove_child(f, repo, "f");
  auto body = std::get<std::shared_ptr<DetachedBody>>(body_of(handle));
  EXPECT_TRUE(std::holds_alternative<DetachedBody::DeferredBlob>(*body->content.read()));
  EXPECT_EQ(detached_content(handle), "blob content");
}

// One row makes a file with this backing, opens it and detaches it with for_reset. The expected
// text is compared as a prefix when it starts with "failure", and exactly otherwise.
struct FreezeCase {
  const char* what;
  InodeBacking backing;
  bool for_reset;
  std::string expected;  // detached_content
};

TEST_F(HandleTest, FreezingByBacking) {
  auto local = file_node(*heap, "node bytes");
  // One base and two sides, the second of them absent (nullopt). The rendered text shows that side
  // as an empty section, side #2.
  ConflictedObject conflict{{blob_oid(0x61).value()}, {blob_oid(0x62).value(), std::nullopt}};
  data->blobs[blob_oid(0x61)] = bytes_of("base\n");
  data->blobs[blob_oid(0x62)] = bytes_of("side\n");
  const std::string conflict_text =
      "<<<<<<< conflict 1 of 1\n+++++++ side #1\nside\n------- base #1\nbase\n+++++++ side #2\n"
      ">>>>>>> conflict 1 of 1 ends\n";
  data->blobs[blob_oid(0x55)] = bytes_of("unmodified blob");
  // The same backing can freeze differently by the kind of detach: a tracked conflict gives its
  // rendered text when it leaves the tree, but empty content on a reset.
  const std::vector<FreezeCase> cases = {
      {"local-only file", backing::LocalOnly{local}, false, "node bytes"},
      {"ignored object with a node", backing::Ignored{BlobObject{blob_oid(1)}, local}, false, "node bytes"},
      {"blob copy with a local copy", backing::BlobCopy{blob_oid(1), local}, false, "node bytes"},
      {"tracked conflict", backing::Tracked{conflict}, false, conflict_text},
      {"ignored conflict without a node", backing::Ignored{conflict, nullptr}, false,
       "failure: internal orvix bug: conflicted file cannot be gitignored"},
      {"tracked tree", backing::Tracked{TreeObject{tree_oid(1)}}, false,
       "failure: internal orvix bug: cannot detach an open directory as a file"},
      {"synthetic without side content", backing::Synthetic{}, false, ""},
      {"reset of a local node", backing::LocalOnly{local}, true, "node bytes"},
      {"reset of an unmodified repository file", backing::Tracked{BlobObject{blob_oid(0x55)}}, true, "unmodified blob"},
      {"reset of a conflict", backing::Tracked{conflict}, true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The running number gives each row its own name (case0, case1 and so on), and so an inode
    // that no earlier row has detached.
    const auto f = node(repo, "case" + std::to_string(n++), InodeKind::File, c.backing);
    OpenHandle handle = open(f);
    ll->read_ops().detach_open_file(f, c.for_reset);
    const std::string content = detached_content(handle);
    if (c.expected.starts_with("failure")) {
      EXPECT_TRUE(content.starts_with(c.expected)) << c.what << ": " << content;
    } else {
      EXPECT_EQ(content, c.expected) << c.what;
    }
    // The mark is set in the failure rows too, so it tells how the inode was detached, not whether
    // its content could be frozen.
    EXPECT_EQ(handle.shared->detach_mark.load(), c.for_reset ? DETACH_MARK_RESET : DETACH_MARK_LEFT_TREE) << c.what;
  }
}

TEST_F(HandleTest, ResetFreezesStagedContentAndTheSideMap) {
  const auto f = file(repo, "f");
  stage(key_of(f), "staged");
  OpenHandle handle = open(f);
  ll->read_ops().detach_open_file(f, true);
  // A reset leaves immutable bytes, whereas an unlink of a file with staged content leaves a
  // shared DetachedBody.
  EXPECT_TRUE(std::holds_alternative<FrozenContent>(body_of(handle)));
  EXPECT_EQ(detached_content(handle), "staged");

  const auto s = node(repo, "synthetic", InodeKind::File, backing::Synthetic{});
  ASSERT_TRUE(ll->inode_ops().set_side_content(s, bytes_of("side bytes")));
  OpenHandle synthetic = open(s);
  ll->read_ops().detach_open_file(s, true);
  EXPECT_EQ(detached_content(synthetic), "side bytes");
  // The side content now lives in the snapshot alone; the entry for this incarnation is gone from
  // the side map.
  EXPECT_FALSE(ll->inode_ops().side_content(s, synthetic.shared->incarnation));
}

TEST_F(HandleTest, FailedFreezeIsLoggedAndKept) {
  // A conflict that is ignored and has no node gives the freeze nothing to read, which forces the
  // failure.
  const auto f = node(repo, "c", InodeKind::File, backing::Ignored{ConflictedObject{}, nullptr});
  OpenHandle handle = open(f);
  auto capture = std::make_shared<RecordingSubscriber>();
  // Installed after the open and before the detach, so the events captured are those of the
  // detach.
  ScopedSubscriber scoped(capture);
  ll->read_ops().detach_open_file(f, false);
  const auto logged = capture->with_message("failed to freeze detached inode data");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, Level::Warn);
  EXPECT_EQ(logged[0].target, "orvixfs_core::orvix_ll::handles");
  EXPECT_EQ(logged[0].fields.at(0).name, "addr");
  EXPECT_EQ(logged[0].fields.at(1).name, "error");

  // Every read through the snapshot reports the text again.
  auto cell = handle.shared->detached_body.get();
  // Holds the cell's lock to the end of the test. It is declared after handle, so it is destroyed
  // first, and the lock is free again before the handle's close changes this cell.
  auto snapshot = (*cell)->lock();
  // The second pass shows that reading the failure does not use it up.
  for (int i = 0; i < 2; ++i) {
    auto shared = snapshot->shared_handle();
    ASSERT_FALSE(shared);
    EXPECT_NE(shared.error().display().find("conflicted file cannot be gitignored"), std::string::npos);
    EXPECT_FALSE(snapshot->read_range(0, 10));
  }
  EXPECT_TRUE(ll->inode_ops().inode_snapshot(f)->detached);  // detaching still completed
}

// A detached file's whole content is what its handles froze, not what its backing names now.
TEST_F(HandleTest, WholeReadOfADetachedFileServesItsSnapshot) {
  // The unlinked, reset and live files all name this blob, so a read that wrongly went past a
  // snapshot would show up as "published blob".
  data->blobs[blob_oid(0x66)] = bytes_of("published blob");
  const auto unlinked = file(repo, "unlinked", 0x66);
  stage(key_of(unlinked), "unpublished");
  // The handles stay open to the end of the test, since the last close would release the snapshots
  // read below.
  OpenHandle unlinked_handle = open(unlinked);
  ll->inode_ops().remove_child(unlinked, repo, "unlinked");

  const auto reset = file(repo, "reset", 0x66);
  stage(key_of(reset), "staged before reset");
  OpenHandle reset_handle = open(reset);
  ll->read_ops().detach_open_file(reset, true);

  const auto failed = node(repo, "failed", InodeKind::File, backing::Ignored{ConflictedObject{}, nullptr});
  OpenHandle failed_handle = open(failed);
  ll->read_ops().detach_open_file(failed, false);

  auto read = ll->read_ops().read_full_blob(unlinked);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(text_of(*read), "unpublished");
  read = ll->read_ops().read_full_blob(reset);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(text_of(*read), "staged before reset");
  read = ll->read_ops().read_full_blob(failed);
  // A failed freeze makes the whole read fail as well; it does not fall back to empty content.
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().display().find("conflicted file cannot be gitignored"), std::string::npos);

  // A live file still reads its blob.
  const auto live = file(repo, "live", 0x66);
  read = ll->read_ops().read_full_blob(live);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(text_of(*read), "published blob");
}

TEST_F(HandleTest, DetachingTwiceDoesNothingMore) {
  const auto f = file(repo, "f");
  stage(key_of(f), "first");
  OpenHandle handle = open(f);
  ll->read_ops().detach_open_file(f, false);
  // Content staged under the key afterwards is not touched by a second detach.
  const FileWalKey key = handle_key(handle);
  stage(key, "second");
  // Passes true where the first detach passed false, so a second run that took effect would change
  // the mark as well as the log entry.
  ll->read_ops().detach_open_file(f, true);
  EXPECT_TRUE(wal->contains(key));
  wal->remove_key(key);
  EXPECT_EQ(handle.shared->detach_mark.load(), DETACH_MARK_LEFT_TREE);
  EXPECT_EQ(detached_content(handle), "first");
}

TEST_F(HandleTest, WithoutAWriteAheadLogFreezingFailsInsteadOfAborting) {
  // A core made this way has no write-ahead log until set_file_wal is called, which this test
  // never does.
  auto bare = OrvixLL::new_core(CoreOptions{data, overlay, 0, 0}).value();
  const auto f = bare->inode_ops().child_addr(ROOT_ADDR, "f");
  ASSERT_TRUE(bare->inode_ops().insert_inode(InodeRecord::make("f", attr_for(f, ROOT_ADDR, InodeKind::File), backing::Synthetic{},
                                                               std::nullopt, false, vcs_proto::RepoId(0))));
  InodeRef ref = bare->acquire_inode(f);
  OpenHandle handle = bare->read_ops().register_open_handle(ref).value();
  bare->read_ops().detach_open_file(f, false);
  // The text is searched for, not compared whole, because detached_content puts "failure: " in
  // front of it.
  EXPECT_NE(detached_content(handle).find("file_wal must be initialized in OrvixLL::new_core"), std::string::npos);
  EXPECT_TRUE(bare->inode_ops().inode_snapshot(f)->detached);
}

// Without the log, staged content cannot be known: reading the blob instead would serve stale bytes.
TEST_F(HandleTest, WholeFileReadWithoutAWriteAheadLogIsAFault) {
  // Replaces the fixture's core with one that has no log; the mount has to be built anew in it.
  ll = OrvixLL::new_core(CoreOptions{data, overlay, 0, 0}).value();
  build_mount();
  const auto f = file(repo, "f", 0x66);
  // The blob is present, so the missing log is the only reason left for the read to fail.
  data->blobs[blob_oid(0x66)] = bytes_of("published blob");
  auto read = ll->read_ops().read_full_blob(f);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().display().find("file_wal must be initialized in OrvixLL::new_core"), std::string::npos);
}

TEST_F(HandleTest, FrozenRangesAreClamped) {
  DetachedSnapshot snapshot;
  snapshot.body = FrozenContent{std::make_shared<const std::vector<std::uint8_t>>(bytes_of("0123456789"))};
  // The arguments are an offset and a length: 3 bytes from offset 2 of the ten are "234".
  EXPECT_EQ(text_of(snapshot.read_range(2, 3).value()->bytes()), "234");
  // An offset past the end gives an empty buffer, not an error.
  EXPECT_EQ(text_of(snapshot.read_range(20, 3).value()->bytes()), "");
  // Adding 7 and UINT64_MAX would wrap round to 6, so the length must be cut to the 3 bytes left
  // before any end is computed.
  EXPECT_EQ(text_of(snapshot.read_range(7, UINT64_MAX).value()->bytes()), "789");
  // Frozen bytes have no shared handle to give: the call succeeds with an empty result, unlike a
  // failed freeze, which returns an error.
  EXPECT_FALSE(snapshot.shared_handle().value());
  snapshot.body = DetachedSnapshot::Released{};
  // After release a read also succeeds with a null buffer, which callers must check for before
  // using it.
  EXPECT_FALSE(snapshot.read_range(0, 1).value());
}

// Registering races detaching: every handle is either counted by the detach (and then reads the
// snapshot) or fails with Stale (run under tsan).
TEST_F(HandleTest, RegisterRacesDetach) {
  for (int round = 0; round < 50; ++round) {
    const auto f = file(repo, "race" + std::to_string(round));
    stage(key_of(f), "content");
    InodeRef keeper = ll->acquire_inode(f);  // as the path resolution that found it would
    // Sized before the threads start, so each thread writes only its own element and the vector
    // never reallocates under them.
    std::vector<OpenHandle> handles(4);
    std::vector<char> opened(4, 0);  // not vector<bool>: threads write neighbouring elements
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it while the threads run; the other
      // captures outlive the joins below.
      threads.emplace_back([&, t] {
        InodeRef ref = ll->acquire_inode(f);
        auto h = ll->read_ops().register_open_handle(ref);
        if (h) {
          handles[t] = std::move(*h);
          opened[t] = 1;
        } else {
          // keeper holds the record through the race, so a thread that loses finds it detached and
          // gets Stale, not a failed lookup.
          EXPECT_NE(h.error().get<LlError::Stale>(), nullptr);
        }
      });
    }
    threads.emplace_back([&] { ll->inode_ops().remove_child(f, repo, "race" + std::to_string(round)); });
    // The handles may be read only after these joins, which make the threads' writes visible here.
    for (auto& t : threads) {
      t.join();
    }
    for (int t = 0; t < 4; ++t) {
      if (opened[t]) {
        EXPECT_EQ(detached_content(handles[t]), handles[t].shared->detached_body.get() ? "content" : "released");
      }
    }
  }
}

TEST_F(HandleTest, StoredStateOfAFile) {
  const auto f = file(repo, "f", 0x66);
  auto gate = ll->gates().gate("acme", "widgets");
  const orvix_data::WriteBase base{vcs_proto::CommitOid(), 42};
  gate->set_write_base(base, false);
  auto stored = ll->staging_ops().stored_oid(f);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(stored->oid, blob_oid(0x66));
  // The file has no write base of its own yet, so it reports the gate's, 42. Once a publication is
  // acknowledged with base 43, the file's own base takes precedence.
  EXPECT_EQ(stored->base, base);
  const orvix_data::WriteBase own{vcs_proto::CommitOid(), 43};
  ASSERT_TRUE(ll->staging_ops().acknowledge_published(*gate, f, std::nullopt, own, "f", 9));
  EXPECT_EQ(ll->staging_ops().stored_oid(f)->base, own);

  data->blobs[blob_oid(0x66)] = bytes_of("service content");
  auto backing = ll->staging_ops().backing_content(f);
  ASSERT_TRUE(backing) << backing.error().display();
  EXPECT_EQ(text_of(backing->content), "service content");
  gate.reset();

  // Neither a directory nor a synthetic file is backed by a blob, so both calls must refuse them.
  for (auto addr : {dir(repo, "d"), node(repo, "s", InodeKind::File, backing::Synthetic{})}) {
    auto refused = ll->staging_ops().stored_oid(addr);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("stored_oid called on non-blob inode"), std::string::npos);
    EXPECT_FALSE(ll->staging_ops().backing_content(addr));
  }
}

TEST_F(HandleTest, AttachLocalContent) {
  EphemeralHeap& heap = *this->heap;
  const auto f = node(repo, "copy", InodeKind::File, backing::BlobCopy{blob_oid(0x77), nullptr});
  // The shared state stands for one incarnation of the inode; each attach below is checked against
  // it.
  const auto shared = ll->inode_ops().inode_snapshot(f)->shared;
  // With no content given there is nothing to attach, and the call still succeeds.
  EXPECT_TRUE(Overlay::attach_local_content(*ll, heap, f, shared, std::nullopt));
  ASSERT_TRUE(Overlay::attach_local_content(*ll, heap, f, shared, LocalContent{bytes_of("local"), blob_oid(0x77), 0644}));
  const auto local = std::get<backing::BlobCopy>(ll->inode_ops().inode_snapshot(f)->backing).local;
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(text_of(local->read_at(0, 100).value()), "local");
  EXPECT_EQ(local->attr().perm, 0644);

  // The backing names blob 0x77, so content read for 0x78 belongs to another state of the file and
  // is refused as stale.
  auto other_oid = Overlay::attach_local_content(*ll, heap, f, shared, LocalContent{bytes_of("x"), blob_oid(0x78), 0644});
  ASSERT_FALSE(other_oid);
  EXPECT_NE(other_oid.error().get<LlError::Stale>(), nullptr);

  // After eviction and a new lookup (new incarnation) the old shared state is stale.
  { InodeRef ref = ll->acquire_inode(f); }
  ASSERT_FALSE(in_table(f));
  (void)ll->inode_ops().insert_inode(InodeRecord::make(
      "copy", attr_for(f, repo, InodeKind::File), backing::BlobCopy{blob_oid(0x77), nullptr}, repo, false, vcs_proto::RepoId(7)));
  // The number and the blob ID both match again here; only the shared state is from the earlier
  // incarnation, and that is enough to refuse.
  EXPECT_FALSE(Overlay::attach_local_content(*ll, heap, f, shared, LocalContent{bytes_of("x"), blob_oid(0x77), 0644}));
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
