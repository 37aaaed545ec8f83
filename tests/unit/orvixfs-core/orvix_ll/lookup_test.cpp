// Lookup, attributes and open backing over a core whose data layer is a double: listings by
// tree, global ignore rules, conflicts, and a hook inside every listing.
#include <barrier>
#include <functional>
#include <thread>

#include "orvixfs-core/ignore/global_ignore.h"
#include "orvixfs-core/orvix_ll/conflict_text.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "tests/unit/orvixfs-core/core_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

// "*.log" is ignored globally.
class LookupTest : public MountedRepoTest {
 protected:
  LookupTest() : MountedRepoTest(ignore::compile_global_ignore_matcher("*.log\n")) {}

  std::expected<LookupReply, LlError> lookup(std::uint64_t parent, std::string_view name) {
    return ll->lookup_ops().lookup(InodeRef::from_weak(ll, parent), name);
  }
  // The number of a name in the repository's root, its reference dropped.
  std::uint64_t released(std::string_view name) {
    auto reply = lookup(repo, name);
    EXPECT_TRUE(reply) << reply.error().display();
    return reply ? reply->attr.addr : 0;
  }
};

TEST_F(LookupTest, EveryEntryKindGetsItsAttributesAndBacking) {
  using vcs_proto::EntryKind;
  using vcs_proto::FileMode;
  set_tree(0x10, {tree_item("a.txt", EntryKind::file(FileMode::Regular), 0x21, 5),
                  tree_item("run.sh", EntryKind::file(FileMode::Executable), 0x22, 7), tree_item("dir", EntryKind::tree(), 0x30),
                  tree_item("link", EntryKind::symlink(), 0x23, 5), tree_item("sub", EntryKind::git_submodule(), 0x24),
                  tree_item("debug.log", EntryKind::file(FileMode::Regular), 0x25, 3)});
  struct Case {
    const char* name;
    InodeKind kind;
    std::uint16_t perm;
    std::uint64_t size;
    bool ignored;
  };
  for (const auto& c : {Case{"a.txt", InodeKind::File, 0644, 5, false}, Case{"run.sh", InodeKind::File, 0755, 7, false},
                        Case{"dir", InodeKind::Directory, 0755, 0, false}, Case{"link", InodeKind::Symlink, 0777, 5, false},
                        Case{"sub", InodeKind::File, 0755, 0, false}, Case{"debug.log", InodeKind::File, 0644, 3, true}}) {
    SCOPED_TRACE(c.name);
    auto reply = lookup(repo, c.name);
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->attr.kind, c.kind);
    EXPECT_EQ(reply->attr.mode, c.perm);
    EXPECT_EQ(reply->attr.size, c.size);
    EXPECT_EQ(reply->attr.uid, 1000u);
    EXPECT_EQ(reply->attr.gid, 1001u);
    EXPECT_EQ(reply->attr.parent, repo);
    EXPECT_EQ(reply->attr.created, (Timestamp{1700000000, 5}));
    EXPECT_EQ(reply->attr.modified, (Timestamp{1700000000, 5}));
    auto snapshot = ll->inode_ops().inode_snapshot(reply->attr.addr);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(std::holds_alternative<backing::Ignored>(snapshot->backing), c.ignored);
    EXPECT_EQ(snapshot->repo_root, repo);
    // The same name gives the same inode.
    auto again = lookup(repo, c.name);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->attr.addr, reply->attr.addr);
  }
  // Below a file: an internal fault, not a lookup in its content.
  auto file = lookup(repo, "a.txt");
  auto below = lookup(file->attr.addr, "x");
  ASSERT_FALSE(below);
  EXPECT_NE(below.error().display().find("resolving a child against a non-directory inode"), std::string::npos);
  // A missing name: PathNotFound with the parent.
  auto missing = lookup(repo, "nope");
  ASSERT_FALSE(missing);
  const auto* not_found = missing.error().get<LlError::PathNotFound>();
  ASSERT_NE(not_found, nullptr);
  EXPECT_EQ(not_found->parent, repo);
}

TEST_F(LookupTest, LocalOnlyEntriesComeFromTheEphemeralHeap) {
  set_tree(0x10, {});
  auto dir = heap->ensure_dirs("acme", "widgets", "");
  ASSERT_TRUE(dir);
  ASSERT_TRUE((*dir)->insert_child("notes.txt", file_node(*heap, "local!")));
  ASSERT_TRUE((*dir)->insert_child("trace.log", file_node(*heap, "xy")));
  for (const auto* name : {"notes.txt", "trace.log"}) {
    SCOPED_TRACE(name);
    auto reply = lookup(repo, name);
    ASSERT_TRUE(reply) << reply.error().display();
    auto snapshot = ll->inode_ops().inode_snapshot(reply->attr.addr);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(std::holds_alternative<backing::LocalOnly>(snapshot->backing));
    EXPECT_EQ(reply->attr.kind, InodeKind::File);
  }
  EXPECT_EQ(lookup(repo, "notes.txt")->attr.size, 6u);
}

// A publication that begins while the listing is fetched makes the lookup start over against the
// directory after it.
TEST_F(LookupTest, OverlappingPublicationRestartsTheLookup) {
  using vcs_proto::EntryKind;
  set_tree(0x10, {tree_item("old.txt", EntryKind::file(vcs_proto::FileMode::Regular), 0x21, 1)});
  bool published = false;
  data->on_list = [&] {
    if (published) return;
    published = true;
    auto step = ll->gates().gate("acme", "widgets")->begin_publication();
    set_tree(0x10, {tree_item("new.txt", EntryKind::file(vcs_proto::FileMode::Regular), 0x22, 2)});
  };
  auto reply = lookup(repo, "new.txt");
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->attr.size, 2u);
  EXPECT_EQ(data->list_calls.load(), 2);
}

// Publications that never stop overlapping: a bounded number of attempts, then Stale.
TEST_F(LookupTest, RetriesAreBoundedAndEndStale) {
  set_tree(0x10, {tree_item("a.txt", vcs_proto::EntryKind::file(vcs_proto::FileMode::Regular), 0x21, 1)});
  data->on_list = [&] { auto step = ll->gates().gate("acme", "widgets")->begin_publication(); };
  auto reply = lookup(repo, "a.txt");
  ASSERT_FALSE(reply);
  const auto* stale = reply.error().get<LlError::Stale>();
  ASSERT_NE(stale, nullptr) << reply.error().display();
  EXPECT_EQ(stale->addr, repo);
  EXPECT_EQ(reply.error().error_class(), ErrorClass::Transient);
  EXPECT_LT(data->list_calls.load(), 100);
}

TEST_F(LookupTest, ConcurrentLookupsOfOneNameShareOneInode) {
  set_tree(0x10, {tree_item("a.txt", vcs_proto::EntryKind::file(vcs_proto::FileMode::Regular), 0x21, 1)});
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::uint64_t> inos(kThreads);
  std::vector<std::optional<LookupReply>> replies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto reply = lookup(repo, "a.txt");
      if (reply) {
        inos[i] = reply->attr.addr;
        replies[i] = std::move(*reply);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(inos[i], inos[0]);
  auto snapshot = ll->inode_ops().inode_snapshot(inos[0]);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->refcount, static_cast<std::uint64_t>(kThreads));
}

// A failed lookup logs one DEBUG event with the error, inside its span; a successful one none.
TEST_F(LookupTest, FailedLookupLogsItsError) {
  set_tree(0x10, {tree_item("a.txt", vcs_proto::EntryKind::file(vcs_proto::FileMode::Regular), 0x21, 1)});
  auto capture = std::make_shared<RecordingSubscriber>();
  orvix::platform::tracing::ScopedSubscriber scoped(capture);
  ASSERT_TRUE(lookup(repo, "a.txt"));
  EXPECT_TRUE(capture->with_message("lookup failed").empty());
  ASSERT_FALSE(lookup(repo, "b.txt"));
  const auto failed = capture->with_message("lookup failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, orvix::platform::tracing::Level::Debug);
  EXPECT_EQ(failed[0].target, "orvixfs_core::orvix_ll::lookup");
  ASSERT_EQ(failed[0].fields.size(), 1u);
  EXPECT_EQ(failed[0].fields[0].name, "error");
  EXPECT_NE(failed[0].fields[0].value.get<std::string>().find("PathNotFound"), std::string::npos);
  const auto spans = capture->spans_named("lookup");
  ASSERT_EQ(spans.size(), 2u);
  ASSERT_EQ(spans[1].fields.size(), 2u);
  EXPECT_EQ(spans[1].fields[0].name, "name");
  EXPECT_EQ(spans[1].fields[0].value, "b.txt");
  EXPECT_EQ(spans[1].fields[1].name, "parent_ino");
  EXPECT_EQ(spans[1].fields[1].value, repo);
}

TEST_F(LookupTest, DetachedParentIsStale) {
  set_tree(0x10, {tree_item("dir", vcs_proto::EntryKind::tree(), 0x30)});
  set_tree(0x30, {tree_item("x", vcs_proto::EntryKind::file(vcs_proto::FileMode::Regular), 0x21, 1)});
  auto dir = lookup(repo, "dir");
  ASSERT_TRUE(dir);
  ll->read_ops().detach_open_file(dir->attr.addr, false);
  auto below = lookup(dir->attr.addr, "x");
  ASSERT_FALSE(below);
  EXPECT_NE(below.error().get<LlError::Stale>(), nullptr) << below.error().display();
}

// getattr reports the size a read would give: an ignored file's local node before it is bound,
// a conflicted file's conflict text unless staged content decides.
TEST_F(LookupTest, GetattrSizeOfUnboundIgnoredAndConflictedFiles) {
  using vcs_proto::EntryKind;
  const auto side = [](std::uint8_t fill) {
    vcs_proto::OidBytes b{};
    b.fill(fill);
    return b;
  };
  set_tree(0x10, {tree_item("build.log", EntryKind::file(vcs_proto::FileMode::Regular), 0x41, 3),
                  tree_item("c.txt", EntryKind::file(vcs_proto::FileMode::Regular), 0x42, 3)});
  {
    std::lock_guard lock(data->mutex);
    data->blobs[vcs_proto::BlobOid(side(0x51))] = bytes_of("ours\n");
    data->blobs[vcs_proto::BlobOid(side(0x52))] = bytes_of("theirs\n");
    data->blobs[vcs_proto::BlobOid(side(0x53))] = bytes_of("base\n");
  }
  data->replace_repo_state("acme", "widgets", {vcs_proto::ConflictInfo{"c.txt", {side(0x51), side(0x52)}, {side(0x53)}}});

  // The ignored file's local copy is longer than the listed blob.
  auto log = lookup(repo, "build.log");
  ASSERT_TRUE(log) << log.error().display();
  auto root_dir = heap->ensure_dirs("acme", "widgets", "");
  ASSERT_TRUE(root_dir);
  ASSERT_TRUE((*root_dir)->insert_child("build.log", file_node(*heap, "local content")));
  auto attr = ll->lookup_ops().getattr(log->inode);
  ASSERT_TRUE(attr) << attr.error().display();
  EXPECT_EQ(attr->size, 13u);
  EXPECT_EQ(ll->inode_ops().inode_snapshot(log->attr.addr)->attr.size, 13u);  // bound and stored

  // The conflicted file: the conflict text's length, already from the lookup, and kept.
  auto conflicted = lookup(repo, "c.txt");
  ASSERT_TRUE(conflicted) << conflicted.error().display();
  const std::uint64_t expected = conflicted->attr.size;
  EXPECT_GT(expected, 3u);
  auto text = ll->parts().conflict_cache.get(ConflictedObject{{side(0x53)}, {side(0x51), side(0x52)}});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), expected);
  auto reported = ll->lookup_ops().getattr(conflicted->inode);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->size, expected);
  const Timestamp mtime = reported->modified;
  // Staged content decides once there is some.
  const auto key = ll->read_ops().file_wal_key(conflicted->attr.addr).value();
  ASSERT_TRUE(ll->staging_ops().stage_truncate(*wal, key, 0));
  ASSERT_TRUE(ll->staging_ops().stage_write(*wal, key, 0, bytes_of("resolved")));
  (void)ll->inode_ops().update_inode(conflicted->attr.addr, [](InodeRecord& r) { r.attr.size = 8; });
  auto after = ll->lookup_ops().getattr(conflicted->inode);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size, 8u);
  EXPECT_EQ(after->modified, mtime);
}

// A modify/delete conflict: the deleted side has the all-zero ID, which is empty content and
// never fetched (no blob is stored for it). The file is looked up, read and appended to; the
// append starts from the conflict view.
TEST_F(LookupTest, ModifyDeleteConflictIsReadableAndAppendable) {
  using vcs_proto::EntryKind;
  const auto side = [](std::uint8_t fill) {
    vcs_proto::OidBytes b{};
    b.fill(fill);
    return b;
  };
  set_tree(0x10, {tree_item("c.txt", EntryKind::file(vcs_proto::FileMode::Regular), 0x42, 3)});
  {
    std::lock_guard lock(data->mutex);
    data->blobs[vcs_proto::BlobOid(side(0x51))] = bytes_of("ours\n");
    data->blobs[vcs_proto::BlobOid(side(0x53))] = bytes_of("base\n");
  }
  data->replace_repo_state("acme", "widgets", {vcs_proto::ConflictInfo{"c.txt", {side(0x51), side(0x00)}, {side(0x53)}}});
  const std::vector<std::string_view> sides{"ours\n", ""};
  const std::vector<std::string_view> bases{"base\n"};
  const std::string view = conflict_text(sides, bases);

  auto conflicted = lookup(repo, "c.txt");
  ASSERT_TRUE(conflicted) << conflicted.error().display();
  EXPECT_EQ(conflicted->attr.size, view.size());
  auto attr = ll->lookup_ops().getattr(conflicted->inode);
  ASSERT_TRUE(attr) << attr.error().display();
  EXPECT_EQ(attr->size, view.size());
  auto handle = ll->read_ops().open(conflicted->inode, OpenFlags{});
  ASSERT_TRUE(handle) << handle.error().display();
  auto read = ll->read_ops().read(*handle, 0, 4096);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(text_of(*read), view);

  const auto key = ll->read_ops().file_wal_key(conflicted->attr.addr).value();
  auto appended = ll->staging_ops().stage_write(*wal, key, view.size(), bytes_of("tail\n"));
  ASSERT_TRUE(appended) << appended.error().display();
  auto staged = wal->read(key, 0, 4096);
  ASSERT_TRUE(staged);
  EXPECT_EQ(text_of(*staged), view + "tail\n");
}

// A tracked file's record stays after its last reference: the next lookup lists nothing and
// gets the same incarnation. Ignored files are not kept; the oldest kept record leaves first.
TEST_F(LookupTest, ReleasedTrackedRecordsAreKeptUpToTheLimit) {
  using vcs_proto::EntryKind;
  const auto regular = EntryKind::file(vcs_proto::FileMode::Regular);
  set_tree(0x10, {tree_item("a.txt", regular, 0x21, 1), tree_item("b.txt", regular, 0x22, 2),
                  tree_item("c.txt", regular, 0x23, 3), tree_item("debug.log", regular, 0x24, 4)});
  ll->inode_ops().set_kept_record_limit(2);
  const auto a = released("a.txt");
  const auto first = ll->inode_ops().inode_snapshot(a);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->refcount, 0u);
  const int listed = data->list_calls.load();
  EXPECT_EQ(released("a.txt"), a);
  EXPECT_EQ(data->list_calls.load(), listed);
  EXPECT_EQ(ll->inode_ops().inode_snapshot(a)->shared->incarnation, first->shared->incarnation);

  EXPECT_FALSE(ll->inode_ops().inode_snapshot(released("debug.log")));
  // b and c fill the queue: a, the oldest, leaves it and the table.
  const auto b = released("b.txt");
  const auto c = released("c.txt");
  EXPECT_FALSE(ll->inode_ops().inode_snapshot(a));
  // A record referenced when it leaves the queue stays; its last release queues it again.
  auto held = lookup(repo, "b.txt");
  ASSERT_TRUE(held);
  EXPECT_EQ(released("a.txt"), a);  // the number stays bound to the name; b leaves the queue
  ASSERT_TRUE(ll->inode_ops().inode_snapshot(b));
  { auto dropped = std::move(held->inode); }
  EXPECT_TRUE(ll->inode_ops().inode_snapshot(b));
  EXPECT_FALSE(ll->inode_ops().inode_snapshot(c));  // the oldest when b came back
  ll->inode_ops().set_kept_record_limit(0);
  EXPECT_FALSE(ll->inode_ops().inode_snapshot(a));
  EXPECT_FALSE(ll->inode_ops().inode_snapshot(b));
  released("c.txt");
  EXPECT_FALSE(ll->inode_ops().inode_snapshot(c));
}

// Lookups and releases from many threads over more names than the queue holds: records leave
// the queue while other threads take them again. Afterwards no record is referenced, at most the
// limit are in the table, and each name still answers with its own number.
TEST_F(LookupTest, KeptRecordsUnderConcurrentLookups) {
  using vcs_proto::EntryKind;
  constexpr int kNames = 12;
  constexpr std::size_t kLimit = 4;
  std::vector<vcs_proto::TreeItem> entries;
  for (int n = 0; n < kNames; ++n) {
    entries.push_back(tree_item("f" + std::to_string(n), EntryKind::file(vcs_proto::FileMode::Regular),
                                static_cast<std::uint8_t>(0x40 + n), 1));
  }
  set_tree(0x10, entries);
  ll->inode_ops().set_kept_record_limit(kLimit);
  constexpr int kThreads = 6;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 300; ++i) {
        auto reply = lookup(repo, "f" + std::to_string((i * (t + 1)) % kNames));
        EXPECT_TRUE(reply) << reply.error().display();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::size_t in_table = 0;
  std::vector<std::uint64_t> numbers;
  for (int n = 0; n < kNames; ++n) {
    numbers.push_back(ll->inode_ops().child_addr(repo, "f" + std::to_string(n)));
    if (auto snapshot = ll->inode_ops().inode_snapshot(numbers.back())) {
      ++in_table;
      EXPECT_EQ(snapshot->refcount, 0u);
    }
  }
  EXPECT_LE(in_table, kLimit);
  for (int n = 0; n < kNames; ++n) {
    EXPECT_EQ(released("f" + std::to_string(n)), numbers[n]);
  }
}

// A kept record leaves with its name, a reset and a change of the ignore rules, as a record
// without references did before; the next lookup lists the directory again.
TEST_F(LookupTest, KeptRecordsLeaveOnRemovalResetAndRuleChanges) {
  using vcs_proto::EntryKind;
  const auto regular = EntryKind::file(vcs_proto::FileMode::Regular);
  set_tree(0x10, {tree_item("a.txt", regular, 0x21, 1), tree_item("b.txt", regular, 0x22, 2)});
  ll->inode_ops().set_kept_record_limit(16);
  struct Case {
    const char* name;
    std::function<void(std::uint64_t)> invalidate;
  };
  const Case cases[] = {
      {"removal", [&](std::uint64_t a) { ll->inode_ops().remove_child(a, repo, "a.txt"); }},
      {"reset",
       [&](std::uint64_t a) {
         ll->vcs_ops().evict_inode_for_reset({EvictCandidate{"a.txt", a, repo}});
       }},
      {"ignore rules", [&](std::uint64_t) { ll->inode_ops().forget_ignore_rules("acme", "widgets", ""); }},
      {"replaced by a rename", [&](std::uint64_t) { ASSERT_TRUE(ll->inode_ops().move_child(repo, "b.txt", repo, "a.txt")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = released("a.txt");
    const auto b = released("b.txt");
    ASSERT_TRUE(ll->inode_ops().inode_snapshot(a));
    c.invalidate(a);
    EXPECT_FALSE(ll->inode_ops().inode_snapshot(a));
    // The name answers b's kept record after the rename, else a listing.
    const int listed = data->list_calls.load();
    const bool renamed = std::string_view(c.name) == "replaced by a rename";
    const auto again = released("a.txt");
    if (renamed) {
      EXPECT_EQ(again, b);
    }
    EXPECT_EQ(data->list_calls.load(), listed + (renamed ? 0 : 1));
  }
}

TEST_F(LookupTest, GetattrOfAnEvictedInodeIsStale) {
  InodeRef gone = InodeRef::from_weak(ll, 999);
  auto attr = ll->lookup_ops().getattr(gone);
  ASSERT_FALSE(attr);
  EXPECT_NE(attr.error().get<LlError::Stale>(), nullptr) << attr.error().display();
  EXPECT_EQ(attr.error().error_class(), ErrorClass::Transient);
}

// Re-attaching a detached inode keeps its name binding (one inode, one log key per path) and
// follows the ignore rules; a path gone from the tree is not found.
TEST_F(LookupTest, OpenBackingReattachesAndKeepsTheBinding) {
  using vcs_proto::EntryKind;
  set_tree(0x10, {tree_item("a.txt", EntryKind::file(vcs_proto::FileMode::Regular), 0x21, 1),
                  tree_item("b.log", EntryKind::file(vcs_proto::FileMode::Regular), 0x22, 1)});
  auto a = lookup(repo, "a.txt");
  auto b = lookup(repo, "b.log");
  ASSERT_TRUE(a && b);
  const auto old_key = ll->read_ops().file_wal_key(a->attr.addr).value();
  for (auto ino : {a->attr.addr, b->attr.addr}) ll->read_ops().detach_open_file(ino, false);
  // The tree moved on: a.txt has new content.
  set_tree(0x10, {tree_item("a.txt", EntryKind::file(vcs_proto::FileMode::Executable), 0x31, 9),
                  tree_item("b.log", EntryKind::file(vcs_proto::FileMode::Regular), 0x22, 1)});
  ASSERT_TRUE(ll->lookup_ops().resolve_open_backing(a->attr.addr));
  auto snapshot = ll->inode_ops().inode_snapshot(a->attr.addr);
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(snapshot->detached);
  EXPECT_EQ(snapshot->attr.size, 9u);
  EXPECT_EQ(snapshot->attr.mode, 0755);
  EXPECT_NE(ll->read_ops().file_wal_key(a->attr.addr).value().incarnation, old_key.incarnation);
  // The name still designates the re-attached inode.
  auto again = lookup(repo, "a.txt");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->attr.addr, a->attr.addr);
  // The ignored path stays ignored.
  ASSERT_TRUE(ll->lookup_ops().resolve_open_backing(b->attr.addr));
  EXPECT_TRUE(std::holds_alternative<backing::Ignored>(ll->inode_ops().inode_snapshot(b->attr.addr)->backing));
  // A live inode passes untouched; a path that left the tree is not found.
  EXPECT_TRUE(ll->lookup_ops().resolve_open_backing(a->attr.addr));
  ll->read_ops().detach_open_file(a->attr.addr, false);
  set_tree(0x10, {});
  auto gone = ll->lookup_ops().resolve_open_backing(a->attr.addr);
  ASSERT_FALSE(gone);
  const auto* not_found = gone.error().get<LlError::PathNotFound>();
  ASSERT_NE(not_found, nullptr) << gone.error().display();
  EXPECT_EQ(not_found->name, "a.txt");
  EXPECT_EQ(not_found->parent, repo);
}

// An open that re-attaches a detached file swaps in a new incarnation; the references counted
// before the swap (the opener's among them) still release against the record, so once the
// last reference from either side of the swap goes, the record is evicted.
TEST_F(LookupTest, ReferencesFromBeforeAReattachingOpenStillRelease) {
  using vcs_proto::EntryKind;
  const auto regular = EntryKind::file(vcs_proto::FileMode::Regular);
  set_tree(0x10, {tree_item("a.txt", regular, 0x21, 1)});
  auto opener = lookup(repo, "a.txt");
  ASSERT_TRUE(opener) << opener.error().display();
  const std::uint64_t a = opener->attr.addr;
  InodeRef held = ll->acquire_inode(a);
  const auto before = ll->inode_ops().inode_snapshot(a)->shared->incarnation;
  ll->read_ops().detach_open_file(a, false);
  set_tree(0x10, {tree_item("a.txt", regular, 0x31, 9)});

  auto handle = ll->read_ops().open(opener->inode, OpenFlags{});
  ASSERT_TRUE(handle) << handle.error().display();
  auto after = lookup(repo, "a.txt");
  ASSERT_TRUE(after) << after.error().display();
  ASSERT_EQ(after->attr.addr, a);
  const auto swapped = ll->inode_ops().inode_snapshot(a);
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(swapped->detached);
  ASSERT_NE(swapped->shared->incarnation, before);
  EXPECT_EQ(swapped->refcount, 4u);  // the opener, `held`, the handle's and the later lookup's

  { auto dropped = std::move(opener->inode); }
  { auto dropped = std::move(held); }
  EXPECT_EQ(ll->inode_ops().inode_snapshot(a)->refcount, 2u);
  { auto closed = std::move(*handle); }
  { auto dropped = std::move(after->inode); }
  EXPECT_FALSE(ll->inode_ops().inode_snapshot(a)) << "a record no reference holds stays in the table";
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
