// Writes against the fake service through a file system built from runtime options: create and
// mkdir on the mutation frame, whole-file writes and appends by path, the priming batch stat,
// truncation on open.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/orvix_data/write_handle.h"
#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "tests/unit/orvixfs-core/fs_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

class WriteTest : public WidgetsFsTest {
 protected:
  // The file as the service's newest change holds it; null when absent.
  json service_file(const std::string& path) {
    auto state = fake().control("repo_state", {{"repo", "acme/widgets"}});
    json found;
    for (const auto& change : state["changes"]) {
      if (change["files"].contains(path)) found = change["files"][path];
    }
    return found;
  }
  std::string apply_dump() { return requests("ApplyOps").dump(); }
  // The service's last operation position of the head change.
  std::uint64_t head_last_op_id() {
    auto state = fake().control("repo_state", {{"repo", "acme/widgets"}});
    for (const auto& change : state["changes"]) {
      if (change["change_id"] == state["head_change_id"]) return change["last_op_id"].get<std::uint64_t>();
    }
    ADD_FAILURE() << "no head change";
    return 0;
  }
  // The service's last operation position of the change with these 16 bytes (hex).
  std::uint64_t change_last_op_id(const std::string& change_hex) {
    auto state = fake().control("repo_state", {{"repo", "acme/widgets"}});
    for (const auto& change : state["changes"]) {
      if (change["change_id_hex"] == change_hex) return change["last_op_id"].get<std::uint64_t>();
    }
    ADD_FAILURE() << "no change " << change_hex;
    return 0;
  }
  std::expected<void, FsError> write(std::string_view path, std::string_view content) {
    const Bytes data = bytes(content);
    return fs->write_file(path, data);
  }
  InodeRef at(std::string_view path) {
    auto reply = walk(*ll, path);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().display());
    return reply ? std::move(reply->inode) : ll->inode_ops().root();
  }
  // After a refused call on `name` (at /top/w/): the file reads `before` and stats as `stat`
  // said, a flush and snapshot of the change sends nothing and leaves the service's `stored`
  // copy, and a fresh mount of `layout` reads `before`.
  template <class Stat>
  void expect_nothing_left(const std::string& name, const std::string& before, const Stat& stat, const json& stored,
                           const std::string& layout) {
    const std::string path = "/top/w/" + name;
    EXPECT_EQ(read(path), before);
    auto after = walk(*ll, path);
    EXPECT_EQ(after.has_value(), stat.has_value());
    if (after && stat) {
      EXPECT_EQ(after->attr.size, stat->attr.size);
    }
    const std::size_t applies = calls("ApplyOps");
    auto saved = ll->vcs_ops().flush_and_snapshot("acme", "widgets");
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(calls("ApplyOps"), applies) << apply_dump();
    EXPECT_EQ(service_file(name), stored);
    auto fresh = must_build(layout);
    ASSERT_NE(fresh, nullptr);
    auto got = OrvixFs(fresh).read_file(path);
    EXPECT_EQ(got ? text(*got) : "error: " + got.error().display(), before);
  }
};

TEST_F(WriteTest, WritingANewAndAnExistingFilePublishesOneApplyEach) {
  build({{"old.txt", "old content"}});
  struct Case {
    const char* path;
    const char* op;
    const char* content;
  };
  for (const auto& c : {Case{"/top/w/new.txt", "write_file", "fresh"}, Case{"/top/w/old.txt", "write_content", "replaced"}}) {
    SCOPED_TRACE(c.path);
    fake().control("clear_journal");
    auto written = write(c.path, c.content);
    ASSERT_TRUE(written) << written.error().display();
    const json ops = requests("ApplyOps");
    ASSERT_EQ(calls("ApplyOps"), 1u) << ops.dump();
    EXPECT_NE(ops.dump().find(c.op), std::string::npos) << ops.dump();
    if (std::string_view(c.op) == "write_file") {
      EXPECT_NE(ops.dump().find("100644"), std::string::npos) << ops.dump();
    }
    const std::string name = std::string(c.path).substr(7);
    const json file = service_file(name);
    EXPECT_EQ(file["text"], c.content);
    EXPECT_EQ(file["executable"], false);
    // The blob the inode is rebound to is the one the service computed.
    auto record = ll->inode_ops().inode_snapshot(at(c.path).addr());
    ASSERT_TRUE(record);
    EXPECT_EQ(backing_blob_oid(record->backing).value_or(vcs_proto::BlobOid()).to_hex(), file["blob_oid"]);
    EXPECT_EQ(read(c.path), c.content);
  }
}

TEST_F(WriteTest, AnExecutableCreatedFileIsPutWith100755) {
  build({{"f", "x"}});
  auto created = ll->namespace_ops().create(at("/top/w"), "run.sh", 0700);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->attr.mode, 0755);
  const Bytes body = bytes("#!/bin/sh\n");
  ASSERT_TRUE(ll->staging_ops().write(created->inode, 0, body));
  ASSERT_TRUE(ll->staging_ops().flush_file(created->inode));
  EXPECT_EQ(service_file("run.sh")["executable"], true);
  EXPECT_NE(apply_dump().find("100755"), std::string::npos);
}

TEST_F(WriteTest, AnEmptyNewFileIsPublishedAndIgnoredFilesNeverAre) {
  build({{".gitignore", "*.tmp\n"}, {"f", "x"}});
  ASSERT_TRUE(write("/top/w/empty.txt", ""));
  EXPECT_EQ(service_file("empty.txt")["size"], 0);
  EXPECT_EQ(calls("ApplyOps"), 1u);

  fake().control("clear_journal");
  ASSERT_TRUE(write("/top/w/scratch.tmp", "local only"));
  const Bytes more = bytes(" and more");
  ASSERT_TRUE(fs->append_file("/top/w/scratch.tmp", more));
  EXPECT_EQ(read("/top/w/scratch.tmp"), "local only and more");
  EXPECT_EQ(calls("ApplyOps"), 0u);
  EXPECT_TRUE(service_file("scratch.tmp").is_null());
}

TEST_F(WriteTest, PrimingLearnsTheChainWithOneBatchStatOfEightPaths) {
  build({{"a", {{"b", {{"old.txt", "o"}}}}}});
  fake().control("clear_journal");
  ASSERT_TRUE(write("/top/w/a/b/c.txt", "deep"));
  const json stats = requests("BatchStat");
  ASSERT_EQ(stats.size(), 1u);
  const json expected = {
      "a", "a/b", ".gitignore", ".orvixignore", "a/.gitignore", "a/.orvixignore", "a/b/.gitignore", "a/b/.orvixignore"};
  EXPECT_NE(stats[0].dump().find(expected.dump().substr(1, expected.dump().size() - 2)), std::string::npos) << stats[0].dump();
  auto a = ll->inode_ops().existing_child(at("/top/w").addr(), "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->second.mode, 0755);
  EXPECT_TRUE(fs->holds_dir_ref(a->first));
  EXPECT_EQ(service_file("a/b/c.txt")["text"], "deep");
  EXPECT_EQ(service_file("a/b/old.txt")["text"], "o");
}

TEST_F(WriteTest, PrimingGivesUpAndTheLookupsDecide) {
  struct Case {
    const char* name;
    json files;
    bool look_up_first;
    json fault;
    std::size_t batch_stats;
  };
  const json chain = {{"a", {{"b", {{"old.txt", "o"}}}}}};
  json with_ignore = chain;
  with_ignore["a"][".gitignore"] = "*.log\n";
  json a_is_file = {{"a", "a file"}};
  for (const auto& c : {
           Case{"ignore file on the chain", with_ignore, false, nullptr, 1},
           Case{"first ancestor already known", chain, true, nullptr, 0},
           Case{"batch stat without an answer", chain, false, json::array({{{"reply", json::object()}}}), 1},
       }) {
    SCOPED_TRACE(c.name);
    fake().control("reset");
    build(c.files);
    std::optional<InodeRef> known;
    if (c.look_up_first) known.emplace(at("/top/w/a"));
    if (!c.fault.is_null()) fake().control("fault", {{"rpc", "BatchStat"}, {"steps", c.fault}});
    fake().control("clear_journal");
    auto written = write("/top/w/a/b/c.txt", "deep");
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(calls("BatchStat"), c.batch_stats);
    EXPECT_EQ(service_file("a/b/c.txt")["text"], "deep");
    EXPECT_EQ(service_file("a/b/old.txt")["text"], "o") << "an existing directory is never taken for missing";
    known.reset();
    fs.reset();
    ll.reset();
  }
  // A file in the repository root needs no priming.
  fake().control("reset");
  build({{"f", "x"}});
  fake().control("clear_journal");
  ASSERT_TRUE(write("/top/w/root.txt", "r"));
  EXPECT_EQ(calls("BatchStat"), 0u);
}

TEST_F(WriteTest, AFailedBatchStatFailsTheWrite) {
  build({{"a", {{"b", {{"old.txt", "o"}}}}}});
  fake().control("fault", {{"rpc", "BatchStat"}, {"steps", json::array({{{"status", "PERMISSION_DENIED"}}})}});
  fake().control("clear_journal");
  auto written = write("/top/w/a/b/c.txt", "deep");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().display().starts_with("batch_stat on acme/widgets: ")) << written.error().display();
  EXPECT_EQ(calls("ListTree"), 0u) << "no other path is tried";
  EXPECT_EQ(calls("ApplyOps"), 0u);
}

TEST_F(WriteTest, PrimingStopsAtAnAncestorThatIsAFile) {
  build({{"a", "a file"}});
  auto written = write("/top/w/a/b/c.txt", "x");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().get<FsError::NotDirectory>()) << written.error().display();
  EXPECT_FALSE(ll->inode_ops().existing_child(at("/top/w").addr(), "a")->second.kind == InodeKind::Directory);
}

TEST_F(WriteTest, MkdirModesAndRecursiveCreation) {
  build({{"d", {{"f", "x"}}}, {"file", "x"}, {"link", {{"symlink", "d"}}}});
  InodeRef w = at("/top/w");
  struct Mode {
    std::uint32_t given;
    std::uint16_t kept;
  };
  int n = 0;
  for (const auto& m : {Mode{0755, 0755}, Mode{040755, 0755}, Mode{01777, 01777}}) {
    auto made = ll->namespace_ops().mkdir(w, "m" + std::to_string(n++), m.given);
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(made->attr.mode, m.kept);
    EXPECT_EQ(made->attr.kind, InodeKind::Directory);
  }
  EXPECT_TRUE(fs->mkdir_one("/top/w/d").error().get<FsError::AlreadyExists>());
  auto missing = fs->mkdir_one("/top/w/nope/x");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().get<FsError::NotFound>());
  EXPECT_EQ(missing.error().get<FsError::NotFound>()->path, "/top/w/nope");

  ASSERT_TRUE(fs->mkdir_all("/top/w/d/x/y"));
  ASSERT_TRUE(fs->mkdir_all("/top/w/d/x/y"));  // all there: nothing to do
  ASSERT_TRUE(fs->mkdir_all("/top/w/link/z"));
  EXPECT_TRUE(fs->stat("/top/w/d/z"));
  auto over_file = fs->mkdir_all("/top/w/file/x");
  ASSERT_FALSE(over_file);
  ASSERT_TRUE(over_file.error().get<FsError::AlreadyExists>());
  EXPECT_EQ(over_file.error().get<FsError::AlreadyExists>()->path, "/top/w/file/x");
  EXPECT_TRUE(fs->mkdir_all("/"));
  EXPECT_EQ(calls("ApplyOps"), 0u) << "a new directory publishes nothing by itself";

  // A file written into a new directory is published under its path.
  ASSERT_TRUE(write("/top/w/d/x/y/f.txt", "in new dirs"));
  EXPECT_EQ(service_file("d/x/y/f.txt")["text"], "in new dirs");
}

TEST_F(WriteTest, TheFrameRefusesNamesAndPlacesOutsideRepositories) {
  build({{"d", {{"f", "x"}}}, {"link", {{"symlink", "d"}}}});
  InodeRef w = at("/top/w");
  for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    auto created = ll->namespace_ops().create(w, name, 0644);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().display(), "posix errno 22");
    EXPECT_FALSE(ll->namespace_ops().mkdir(w, name, 0755));
  }
  InodeRef top = at("/top");
  EXPECT_TRUE(ll->namespace_ops().create(ll->inode_ops().root(), "x", 0644).error().get<LlError::OutsideRepoInterior>());
  EXPECT_TRUE(ll->namespace_ops().create(top, "x", 0644).error().get<LlError::NotRepoInterior>());
  EXPECT_TRUE(ll->namespace_ops().mkdir(top, "w", 0755).error().get<LlError::LayoutBusy>());
  // A directory or link bound to the name is never handed out as a new file.
  InodeRef d = at("/top/w/d");
  auto link = ll->lookup_ops().lookup(w, "link");
  ASSERT_TRUE(link);
  ASSERT_EQ(link->attr.kind, InodeKind::Symlink);
  auto over_dir = ll->namespace_ops().create(w, "d", 0644);
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(over_dir.error().display(), "posix errno 21");
  auto over_link = ll->namespace_ops().create(w, "link", 0644);
  ASSERT_FALSE(over_link);
  EXPECT_EQ(over_link.error().display(), "posix errno 17");
}

TEST_F(WriteTest, AFailedLocalInsertionFailsTheCreateAndLeavesNothing) {
  build({{"d", {{"f", "x"}}}});
  InodeRef d = at("/top/w/d");
  // The local tree holds a file where the table has the directory.
  auto node = EphemeralNode::new_file(*ll->parts().ephemeral, {}, 0644);
  ASSERT_TRUE(node);
  ASSERT_TRUE(ll->parts().ephemeral->repo_root("acme", "widgets")->insert_child("d", *node));
  auto created = ll->namespace_ops().create(d, "x", 0644);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().get<LlError::Fault>()) << created.error().display();
  EXPECT_FALSE(ll->inode_ops().existing_child(d.addr(), "x"));
}

TEST_F(WriteTest, AWriteToAnEvictedInodeIsStale) {
  build({{"f", "x"}});
  InodeRef gone = InodeRef::from_weak(ll, 987654);
  const Bytes data = bytes("x");
  auto written = ll->staging_ops().write(gone, 0, data);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().get<LlError::Stale>()) << written.error().display();
}

TEST_F(WriteTest, TruncationOnOpenOfLiveAndDetachedHandles) {
  build({{"a.txt", "committed"}, {"b.txt", "other"}});
  // Live: the log entry becomes empty; nothing reaches the service until a flush.
  InodeRef a = at("/top/w/a.txt");
  auto live = ll->read_ops().open(a, OpenFlags(OpenFlags::RDONLY | OpenFlags::TRUNC));
  ASSERT_TRUE(live) << live.error().display();
  EXPECT_EQ(text(ll->read_ops().read(*live, 0, 100).value()), "");
  EXPECT_EQ(ll->lookup_ops().getattr(a)->size, 0u);
  EXPECT_EQ(calls("ApplyOps"), 0u);
  ASSERT_TRUE(ll->staging_ops().flush_file(a));
  EXPECT_EQ(service_file("a.txt")["size"], 0);

  // Detached: only the handle's private snapshot is cut.
  InodeRef b = at("/top/w/b.txt");
  auto held = ll->read_ops().open(b, OpenFlags(OpenFlags::RDONLY));
  ASSERT_TRUE(held);
  ll->read_ops().detach_open_file(b.addr(), false);
  auto cut = ll->namespace_ops().open_truncate(*held);
  ASSERT_TRUE(cut) << cut.error().display();
  EXPECT_EQ(text(ll->read_ops().read(*held, 0, 100).value()), "");
  EXPECT_EQ(service_file("b.txt")["text"], "other");
}

// The handle operations take a length, a mode and times: a mode goes on to setattr for the
// handle's incarnation; the detached one changes the private attributes only.
TEST_F(WriteTest, HandleSetattrTakesALengthAModeAndTimes) {
  build({{"a.txt", "committed"}, {"b.txt", "other"}, {"c.txt", "third"}});
  InodeRef a = at("/top/w/a.txt");
  auto live = ll->read_ops().open(a, OpenFlags(OpenFlags::RDWR));
  ASSERT_TRUE(live) << live.error().display();
  const Timestamp when{1'000'000, 5};
  auto both = ll->namespace_ops().setattr_open_handle(*live, {.length = 4, .mode = 0100755, .atime = when, .mtime = when});
  ASSERT_TRUE(both) << both.error().display();
  EXPECT_EQ(both->size, 4u);
  EXPECT_EQ(both->mode & 0777, 0755u);
  EXPECT_EQ(text(ll->read_ops().read(*live, 0, 100).value()), "comm");
  EXPECT_NE(apply_dump().find("a.txt"), std::string::npos) << "the mode change is published: " << apply_dump();
  auto same = ll->namespace_ops().setattr_open_handle(*live, {});
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_EQ(same->size, 4u);
  EXPECT_EQ(same->mode & 0777, 0755u);

  // A handle on an incarnation that is gone: the mode is refused, nothing else changes.
  InodeRef c = at("/top/w/c.txt");
  auto old = ll->read_ops().open(c, OpenFlags(OpenFlags::RDONLY));
  ASSERT_TRUE(old);
  ll->read_ops().detach_open_file(c.addr(), false);
  auto stale = ll->namespace_ops().setattr_open_handle(
      *old, {.length = std::nullopt, .mode = 0100755, .atime = std::nullopt, .mtime = std::nullopt});
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().get<LlError::Stale>(), nullptr) << stale.error().display();

  // Detached: the snapshot and its attributes; the live file and the service keep theirs.
  InodeRef b = at("/top/w/b.txt");
  auto held = ll->read_ops().open(b, OpenFlags(OpenFlags::RDONLY));
  ASSERT_TRUE(held);
  ll->read_ops().detach_open_file(b.addr(), false);
  auto moded = ll->namespace_ops().setattr_detached_handle(*held, std::nullopt, when, 0755);
  ASSERT_TRUE(moded) << moded.error().display();
  EXPECT_EQ(moded->mode, 0755u);
  EXPECT_EQ(moded->modified, when);
  EXPECT_EQ(moded->size, 5u);
  EXPECT_EQ(text(ll->read_ops().read(*held, 0, 100).value()), "other");
  auto cut = ll->namespace_ops().setattr_detached_handle(*held, 2, when);
  ASSERT_TRUE(cut) << cut.error().display();
  EXPECT_EQ(cut->size, 2u);
  EXPECT_EQ(cut->modified, when) << "a given time wins over the clock";
  EXPECT_EQ(text(ll->read_ops().read(*held, 0, 100).value()), "ot");
  EXPECT_EQ(service_file("b.txt")["text"], "other");
  auto refused = ll->namespace_ops().setattr_detached_handle(*live, 0);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().get<LlError::Stale>(), nullptr);
}

TEST_F(WriteTest, TruncationOnOpenOfAReadOnlyRepositoryIsRefused) {
  build({{"a.txt", "committed"}}, "ro");
  InodeRef a = at("/top/w/a.txt");
  auto opened = ll->read_ops().open(a, OpenFlags(OpenFlags::WRONLY | OpenFlags::TRUNC));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "repo is read-only");
  EXPECT_EQ(read("/top/w/a.txt"), "committed");
  EXPECT_FALSE(ll->staging_ops().file_wal().value()->contains(ll->read_ops().file_wal_key(a.addr()).value()));
}

// Concurrent appends to an existing file and to one they create together: the first creator's
// bytes are never overwritten by a later one writing at offset 0.
TEST_F(WriteTest, ConcurrentAppendsKeepEveryByte) {
  build({{"log.txt", ""}});
  constexpr int kWriters = 16;
  const auto line_of = [](int i) { return "line " + std::string(1, static_cast<char>('a' + i)) + std::string(40, '.') + "\n"; };
  for (const std::string name : {"log.txt", "new/created.txt"}) {
    std::vector<std::future<std::expected<void, FsError>>> appends;
    for (int i = 0; i < kWriters; ++i) {
      appends.push_back(std::async(std::launch::async, [this, &line_of, &name, i] {
        const Bytes data = bytes(line_of(i));
        return fs->append_file("/top/w/" + name, data);
      }));
    }
    for (auto& f : appends) {
      auto r = f.get();
      ASSERT_TRUE(r) << name << ": " << r.error().display();
    }
    const std::string content = read("/top/w/" + name);
    EXPECT_EQ(content.size(), static_cast<std::size_t>(kWriters) * 47) << name;
    for (int i = 0; i < kWriters; ++i) {
      EXPECT_NE(content.find(line_of(i)), std::string::npos) << name << ": " << line_of(i);
    }
    EXPECT_EQ(service_file(name)["text"], content) << name;
  }
}

// Concurrent whole-file writes of a new file: the result is exactly one writer's content, never
// a shorter content over the tail of a longer one.
TEST_F(WriteTest, ConcurrentWritesOfANewFileLeaveOneWritersContent) {
  build({{"a.txt", "alpha"}});
  std::vector<std::string> contents;
  for (int i = 0; i < 12; ++i) {
    contents.push_back(std::string(static_cast<std::size_t>(40 - 3 * i), static_cast<char>('a' + i)));
  }
  std::vector<std::future<std::expected<void, FsError>>> writes;
  for (const auto& text : contents) {
    writes.push_back(std::async(std::launch::async, [this, &text] { return write("/top/w/fresh.txt", text); }));
  }
  for (auto& f : writes) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().display();
  }
  const std::string content = read("/top/w/fresh.txt");
  EXPECT_NE(std::find(contents.begin(), contents.end(), content), contents.end()) << content;
  EXPECT_EQ(service_file("fresh.txt")["text"], content);
}

// A write, append or copy whose publication the service refuses takes its change back: the file reads
// and stats as before (a file the call made is gone), a later flush and snapshot of the change and
// a fresh mount see nothing of it, and the caller's retry lands once.
TEST_F(WriteTest, ARefusedPublicationLeavesNothingOfTheCall) {
  build({{"a.txt", "committed"}, {"src.txt", "+line"}});
  const std::string layout = R"({"/top/w": )" + repo_spec("widgets", "rw") + "}";
  struct Call {
    const char* name;
    bool append;
    bool new_file;
    bool copy = false;
  };
  const Call kinds[] = {{"write", false, false},    {"append", true, false},         {"write new", false, true},
                        {"append new", true, true}, {"cp onto", false, false, true}, {"cp new", false, true, true}};
  const char* refusals[] = {"FAILED_PRECONDITION", "PERMISSION_DENIED", "INVALID_ARGUMENT", "RESOURCE_EXHAUSTED", "NOT_FOUND"};
  int n = 0;
  for (const char* refusal : refusals) {
    for (const Call& c : kinds) {
      SCOPED_TRACE(std::string(refusal) + " " + c.name);
      const std::string name = c.new_file ? "new" + std::to_string(n++) + ".txt" : "a.txt";
      const std::string path = "/top/w/" + name;
      const std::string before = read(path);
      auto stat = walk(*ll, path);
      const json stored = service_file(name);
      const auto call = [&] {
        return c.copy     ? fs->cp("/top/w/src.txt", path, false)
               : c.append ? fs->append_file(path, bytes("+line"))
                          : write(path, "+line");
      };

      fake().control("fault", {{"rpc", "ApplyOps"}, {"steps", json::array({{{"status", refusal}}})}});
      ASSERT_FALSE(call());
      ASSERT_NO_FATAL_FAILURE(expect_nothing_left(name, before, stat, stored, layout));

      auto retried = call();
      ASSERT_TRUE(retried) << retried.error().display();
      const std::string expected = c.append && !c.new_file ? before + "+line" : "+line";
      EXPECT_EQ(read(path), expected);
      EXPECT_EQ(service_file(name)["text"], expected);
    }
  }
  EXPECT_EQ(apply_dump().find("\"content\":\"\""), std::string::npos) << "never published emptied";
}

// Writes through an open file are published by its flush, the call that can fail: a flush the
// service refuses takes back what it was publishing. The file reads and stats as the service
// holds it (a file created and never published is gone), nothing of it is published later or
// seen by a fresh mount, and the writes and flush done again land once.
TEST_F(WriteTest, ARefusedFlushOfAnOpenFileLeavesNothingOfItsWrites) {
  build({{"a.txt", "committed"}});
  const std::string layout = R"({"/top/w": )" + repo_spec("widgets", "rw") + "}";
  int n = 0;
  for (const char* refusal : {"PERMISSION_DENIED", "INVALID_ARGUMENT"}) {
    for (const bool new_file : {false, true}) {
      SCOPED_TRACE(std::string(refusal) + (new_file ? " new" : " existing"));
      const std::string name = new_file ? "open" + std::to_string(n++) + ".txt" : "a.txt";
      const std::string path = "/top/w/" + name;
      const std::string before = read(path);
      auto stat = walk(*ll, path);
      const json stored = service_file(name);
      // Two writes through the file, then its flush.
      const auto write_and_flush = [&]() -> std::expected<void, LlError> {
        InodeRef file = ll->inode_ops().root();
        std::uint64_t end = 0;
        if (new_file) {
          auto created = ll->namespace_ops().create(at("/top/w"), name, 0644);
          if (!created) return std::unexpected(created.error());
          file = std::move(created->inode);
        } else {
          file = at(path);
          end = ll->inode_ops().inode_snapshot(file.addr())->attr.size;
        }
        for (const char* part : {"+li", "ne"}) {
          const Bytes data = bytes(part);
          auto written = ll->staging_ops().write(file, end, data);
          if (!written) return std::unexpected(written.error());
          end += data.size();
        }
        return ll->staging_ops().flush_file(file);
      };

      fake().control("fault", {{"rpc", "ApplyOps"}, {"steps", json::array({{{"status", refusal}}})}});
      ASSERT_FALSE(write_and_flush());
      ASSERT_NO_FATAL_FAILURE(expect_nothing_left(name, before, stat, stored, layout));

      auto retried = write_and_flush();
      ASSERT_TRUE(retried) << retried.error().display();
      const std::string expected = new_file ? "+line" : before + "+line";
      EXPECT_EQ(read(path), expected);
      EXPECT_EQ(service_file(name)["text"], expected);
    }
  }
}

// An upload whose reply is lost: a resend of the call's own retries is answered with the reply the
// service kept; an answer that says nothing (UNKNOWN, attempted once) leaves the bytes staged for
// the background publisher, and the call rejects. The file, the service once the change is
// flushed and a fresh mount then agree, holding the bytes once.
TEST_F(WriteTest, AnUploadWhoseReplyIsLostLandsOnceOrNotAtAll) {
  build({{"a.txt", "committed"}});
  const std::string layout = R"({"/top/w": )" + repo_spec("widgets", "rw") + "}";
  const json lost = {{"lose_reply", true}, {"status", "UNKNOWN"}};
  const json unanswered = {{"status", "UNKNOWN"}};
  struct Case {
    const char* name;
    json steps;
    bool lands;
    std::uint64_t applied;  // the operations the change gained by the call
    bool resolves = lands;
  };
  const Case cases[] = {
      {"applied, not answered", json::array({lost}), true, 1, false},
      {"applied, answered on the client's own retry", json::array({{{"lose_reply", true}, {"times", 2}}}), true, 1},
      {"not applied, not answered", json::array({unanswered}), true, 0, false},
  };
  struct Call {
    const char* name;
    bool append;
    bool new_file;
  };
  const Call kinds[] = {{"write", false, false}, {"append", true, false}, {"write new", false, true}};
  int n = 0;
  for (const Case& c : cases) {
    for (const Call& k : kinds) {
      SCOPED_TRACE(std::string(c.name) + ", " + k.name);
      const std::string name = k.new_file ? "lost" + std::to_string(n++) + ".txt" : "a.txt";
      const std::string path = "/top/w/" + name;
      const std::string before = read(path);
      const json stored = service_file(name);
      const std::uint64_t ops_before = head_last_op_id();
      fake().control("clear_journal");
      fake().control("fault", {{"rpc", "ApplyOps"}, {"steps", c.steps}});
      auto called = k.append ? fs->append_file(path, bytes("+line")) : write(path, "+line");
      fake().control("clear_faults");
      EXPECT_EQ(called.has_value(), c.resolves) << (called ? "" : called.error().display());
      // Every attempt is the first one again, under its key, so the service applies it at most
      // once; other calls carry other operations.
      const json entries = journal("ApplyOps");
      ASSERT_FALSE(entries.empty());
      const json first = entries[0]["requests"][0];
      std::uint64_t others = 0;  // operations of the other calls the service took
      for (const auto& entry : entries) {
        const json& request = entry["requests"][0];
        if (request["ops"] == first["ops"]) {
          EXPECT_EQ(request["idempotency_key"], first["idempotency_key"]) << apply_dump();
        } else {
          EXPECT_NE(request["idempotency_key"], first["idempotency_key"]) << apply_dump();
          if (entry["status"] == 0) others += request["ops"].size();
        }
      }
      EXPECT_EQ(head_last_op_id() - ops_before, c.applied + others) << apply_dump();
      const std::string expected = !c.lands ? before : k.append ? before + "+line" : "+line";
      EXPECT_EQ(read(path), expected);
      auto saved = ll->vcs_ops().flush_and_snapshot("acme", "widgets");
      ASSERT_TRUE(saved) << saved.error().display();
      if (c.lands) {
        EXPECT_EQ(service_file(name)["text"], expected);
      } else {
        EXPECT_EQ(service_file(name), stored);
      }
      auto fresh = must_build(layout);
      ASSERT_NE(fresh, nullptr);
      auto got = OrvixFs(fresh).read_file(path);
      EXPECT_EQ(got ? text(*got) : "error: " + got.error().display(), expected);
    }
  }
}

TEST_F(WriteTest, WritingADirectoryOrUnderAMissingRepositoryPathFails) {
  build({{"d", {{"f", "x"}}}});
  auto dir = write("/top/w/d", "x");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().display(), "path is a directory: \"/top/w/d\"");
  const Bytes data = bytes("x");
  auto append = fs->append_file("/top/w/d", data);
  ASSERT_FALSE(append);
  EXPECT_TRUE(append.error().get<FsError::IsDirectory>());
  // Appending to a missing file writes it whole.
  ASSERT_TRUE(fs->append_file("/top/w/n.txt", data));
  EXPECT_EQ(read("/top/w/n.txt"), "x");
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing

namespace orvixfs_core::orvix_ll::testing {
namespace {

TEST_F(WriteTest, AnotherFilesPublicationNeverFailsAWholeFileWrite) {
  // Each publication of one file acknowledges itself on the gate, moving the epoch under the
  // writes of the other: those are retried, not failed.
  build({{"a.txt", "a"}, {"b.txt", "b"}});
  auto writer = [this](const char* path) {
    for (int i = 0; i < 40; ++i) {
      auto written = write(path, "round " + std::to_string(i));
      if (!written) return written.error().display();
    }
    return std::string();
  };
  auto a = std::async(std::launch::async, writer, "/top/w/a.txt");
  auto b = std::async(std::launch::async, writer, "/top/w/b.txt");
  EXPECT_EQ(a.get(), "");
  EXPECT_EQ(b.get(), "");
  EXPECT_EQ(service_file("a.txt")["text"], "round 39");
  EXPECT_EQ(service_file("b.txt")["text"], "round 39");
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing

namespace orvixfs_core::orvix_ll::testing {
namespace {

class HeldUploadTest : public WriteTest {
 protected:
  // Holds the next ApplyOps call open and returns once the service has it.
  template <class F>
  auto start_held(F&& start) {
    fake().control("fault", {{"rpc", "ApplyOps"}, {"steps", json::array({{{"hang", true}}})}});
    auto held = std::async(std::launch::async, std::forward<F>(start));
    if (!await_held("ApplyOps")) fake().control("reset");  // the upload went elsewhere: fail, never hang
    return held;
  }
};

// While the service holds one file's publication, the rest of the repository keeps answering:
// cached reads, stats, listings, lookups, and writes and creations of other files.
TEST_F(HeldUploadTest, ARepositoryKeepsServingWhileOneFilesUploadIsHeld) {
  build({{"a.txt", "a"}, {"b.txt", "b"}, {"d", {{"c.txt", "c"}}}});
  for (const char* path : {"/top/w/a.txt", "/top/w/b.txt", "/top/w/d/c.txt"}) {
    ASSERT_NE(read(path).rfind("error", 0), 0u) << path;
  }
  auto held = start_held([this] { return write("/top/w/a.txt", "held a"); });

  EXPECT_EQ(read("/top/w/b.txt"), "b");
  EXPECT_TRUE(fs->stat("/top/w/d/c.txt"));
  auto listed = fs->read_dir_entries("/top/w/d");
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_TRUE(fs->read_dir_entries("/top/w"));
  EXPECT_TRUE(write("/top/w/b.txt", "new b"));
  EXPECT_TRUE(write("/top/w/d/fresh.txt", "fresh"));
  EXPECT_EQ(read("/top/w/d/fresh.txt"), "fresh");
  EXPECT_EQ(service_file("b.txt")["text"], "new b");
  EXPECT_EQ(service_file("a.txt")["text"], "a");  // still held

  fake().control("end_streams");  // the held call fails over; its retry is answered
  auto released = held.get();
  EXPECT_TRUE(released) << released.error().display();
  EXPECT_EQ(service_file("a.txt")["text"], "held a");
  EXPECT_EQ(read("/top/w/a.txt"), "held a");
}

// Removing a file whose publication the service holds waits for that publication: the removal
// lands after it, so the file does not come back on the service. Other files keep being served.
TEST_F(HeldUploadTest, ARemovalLandsAfterTheHeldUploadOfItsFile) {
  build({{"a.txt", "a"}, {"b.txt", "b"}});
  ASSERT_EQ(read("/top/w/a.txt"), "a");
  auto held = start_held([this] { return write("/top/w/a.txt", "held a"); });
  auto removed = std::async(std::launch::async, [this] { return fs->rm("/top/w/a.txt", false, false); });
  EXPECT_TRUE(write("/top/w/b.txt", "new b"));
  EXPECT_EQ(read("/top/w/b.txt"), "new b");
  EXPECT_EQ(service_file("b.txt")["text"], "new b");

  fake().control("end_streams");  // the held call fails over; its retry is answered
  auto released = held.get();
  EXPECT_TRUE(released) << released.error().display();
  auto gone = removed.get();
  ASSERT_TRUE(gone) << gone.error().display();
  EXPECT_TRUE(service_file("a.txt").is_null()) << service_file("a.txt").dump();
  EXPECT_FALSE(fs->stat("/top/w/a.txt"));
  EXPECT_EQ(service_file("b.txt")["text"], "new b");
}

// A publication encoded before a collaborator's change and snapshot is refused by its field 3
// (the position it was made at), not by a scripted answer: it takes the stale-write path, and the
// write publishes it again at the refreshed position.
TEST_F(HeldUploadTest, AWriteStagedBeforeACollaboratorsChangeIsRefusedByItsPosition) {
  build({{"a.txt", "a"}, {"other.txt", "o"}});
  ASSERT_TRUE(write("/top/w/a.txt", "first"));
  auto held = start_held([this] { return write("/top/w/a.txt", "second"); });
  fake().control("writer_apply", {{"repo", "acme/widgets"},
                                  {"ops", json::array({{{"write_content", {{"path", "other.txt"}, {"content", "theirs"}}}}})},
                                  {"snapshot", true}});
  fake().control("end_streams");  // the held call fails over; its retry carries the old position
  auto written = held.get();
  ASSERT_TRUE(written) << written.error().display();
  const json entries = journal("ApplyOps");
  ASSERT_GE(entries.size(), 2u);
  const json& refused = entries[entries.size() - 2];
  EXPECT_EQ(refused["status_message"], "expected_last_op_id does not match current change state") << refused.dump();
  EXPECT_EQ(service_file("a.txt")["text"], "second");
  EXPECT_EQ(service_file("other.txt")["text"], "theirs");
}

// Two publications of one repository in flight at once carry the same field 3; the one that a
// snapshot made meanwhile leaves stale is refused, takes the stale-write path and is published
// again by its write, and the other one's content stays.
TEST_F(HeldUploadTest, OfTwoStreamsWithOnePositionTheStaleOneIsPublishedAgain) {
  build({{"a.txt", "a"}, {"b.txt", "b"}});
  ASSERT_TRUE(write("/top/w/a.txt", "first"));
  auto held = start_held([this] { return write("/top/w/a.txt", "held a"); });
  ASSERT_TRUE(write("/top/w/b.txt", "new b"));
  const json streams = requests("ApplyOps");
  ASSERT_GE(streams.size(), 2u);
  const json& held_first = streams[streams.size() - 2];
  const json& other = streams.back();
  ASSERT_TRUE(held_first.contains("expected_last_op_id") && other.contains("expected_last_op_id")) << streams.dump();
  EXPECT_EQ(held_first["expected_last_op_id"], other["expected_last_op_id"]);
  fake().control("writer_snapshot", {{"repo", "acme/widgets"}});
  fake().control("end_streams");
  auto written = held.get();
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(service_file("a.txt")["text"], "held a");
  EXPECT_EQ(service_file("b.txt")["text"], "new b");
}

// Renames, directory removals, mode changes and metadata writes are admitted by their own paths:
// another file's publications landing meanwhile never make them fail as stale.
TEST_F(WriteTest, AnotherFilesPublicationNeverFailsANamespaceOrMetadataChange) {
  build({{"a0.txt", "a"}, {"a1.txt", "a"}, {"a2.txt", "a"}, {"a3.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}});
  std::atomic<bool> done{false};
  std::vector<std::future<std::string>> writers;
  for (int w = 0; w < 4; ++w) {
    writers.push_back(std::async(std::launch::async, [&, w] {
      const std::string path = "/top/w/a" + std::to_string(w) + ".txt";
      for (int i = 0; !done.load(); ++i) {
        if (auto written = write(path, "round " + std::to_string(i)); !written) {
          return written.error().display();
        }
      }
      return std::string();
    }));
  }
  std::string failed;
  for (int i = 0; i < 40 && failed.empty(); ++i) {
    const char* from = i % 2 == 0 ? "/top/w/c.txt" : "/top/w/moved.txt";
    const char* to = i % 2 == 0 ? "/top/w/moved.txt" : "/top/w/c.txt";
    if (auto r = fs->rename(from, to); !r) failed = "rename: " + r.error().display();
    if (auto r = fs->chmod("/top/w/b.txt", i % 2 == 0 ? 0755 : 0644); !r) failed = "chmod: " + r.error().display();
    if (auto r = fs->mkdir("/top/w/e", false); !r) failed = "mkdir: " + r.error().display();
    if (auto r = fs->rm("/top/w/e", true, false); !r) failed = "rmdir: " + r.error().display();
    auto b = fs->resolve("/top/w/b.txt");
    if (!b) {
      failed = "resolve: " + b.error().display();
      break;
    }
    std::vector<NamespaceOps::XattrUpdate> set{{"k", std::to_string(i)}};
    if (auto r = ll->namespace_ops().set_xattrs(b->inode.addr(), std::move(set)); !r)
      failed = "set_xattrs: " + r.error().display();
    if (auto r = ll->namespace_ops().get_xattrs(b->inode.addr()); !r) failed = "get_xattrs: " + r.error().display();
  }
  done = true;
  EXPECT_EQ(failed, "");
  for (auto& writer : writers) {
    EXPECT_EQ(writer.get(), "");
  }
  EXPECT_EQ(service_file("c.txt")["text"], "c");
  EXPECT_TRUE(service_file("moved.txt").is_null());
  EXPECT_EQ(service_file("b.txt")["executable"], false);
}

// Many writers, appenders, creators and lookups in one repository at once: none of them sees
// Stale, and every byte lands.
TEST_F(WriteTest, ConcurrentWorkInOneRepositoryNeverFailsStale) {
  build({{"log.txt", ""}, {"d", {{"keep.txt", "keep"}}}});
  constexpr int kWorkers = 12;
  constexpr int kRounds = 6;
  const auto line_of = [](int w, int r) { return "w" + std::to_string(w) + "r" + std::to_string(r) + "\n"; };
  std::vector<std::future<std::string>> work;
  for (int w = 0; w < kWorkers; ++w) {
    work.push_back(std::async(std::launch::async, [&, w]() -> std::string {
      for (int r = 0; r < kRounds; ++r) {
        const std::string own = "/top/w/f" + std::to_string(w) + ".txt";
        if (auto done = write(own, line_of(w, r)); !done) return own + ": " + done.error().display();
        const Bytes line = bytes(line_of(w, r));
        if (auto done = fs->append_file("/top/w/log.txt", line); !done) return "append: " + done.error().display();
        const std::string created = "/top/w/d/n" + std::to_string(w) + "-" + std::to_string(r) + ".txt";
        if (auto done = write(created, "n"); !done) return created + ": " + done.error().display();
        if (auto seen = fs->stat("/top/w/d/keep.txt"); !seen) return "stat: " + seen.error().display();
        if (auto seen = fs->stat(created); !seen) return "stat " + created + ": " + seen.error().display();
        if (auto got = fs->read_file(own); !got || text(*got) != line_of(w, r)) return "read " + own;
      }
      return "";
    }));
  }
  for (auto& f : work) {
    EXPECT_EQ(f.get(), "");
  }
  const std::string log = read("/top/w/log.txt");
  EXPECT_EQ(service_file("log.txt")["text"], log);
  for (int w = 0; w < kWorkers; ++w) {
    EXPECT_EQ(service_file("f" + std::to_string(w) + ".txt")["text"], line_of(w, kRounds - 1));
    for (int r = 0; r < kRounds; ++r) {
      EXPECT_NE(log.find(line_of(w, r)), std::string::npos) << line_of(w, r);
      EXPECT_EQ(service_file("d/n" + std::to_string(w) + "-" + std::to_string(r) + ".txt")["text"], "n");
    }
  }
}

// Another writer moved the change: the publication is refused as stale, the repository is
// refreshed, and the staged content is published on the refreshed change. The write and the
// append succeed, and their bytes land once.
TEST_F(WriteTest, AStalePublicationIsRefreshedAndPublishedAgain) {
  build({{"a.txt", "a"}, {"other.txt", "o"}});
  ASSERT_TRUE(write("/top/w/a.txt", "first"));
  const auto refuse = [&](const std::string& theirs) {
    fake().control("writer_apply", {{"repo", "acme/widgets"},
                                    {"ops", json::array({{{"write_content", {{"path", "other.txt"}, {"content", theirs}}}}})},
                                    {"snapshot", true}});
    // The refusal is scripted as well, so a watcher that catches up first cannot hide it.
    fake().control("fault", {{"rpc", "ApplyOps"},
                             {"steps", json::array({{{"status", "ABORTED"},
                                                     {"message", "expected_last_op_id does not match current change state"}}})}});
  };
  refuse("theirs");
  auto written = write("/top/w/a.txt", "second");
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(service_file("a.txt")["text"], "second");
  refuse("theirs again");
  auto appended = fs->append_file("/top/w/a.txt", bytes("+"));
  ASSERT_TRUE(appended) << appended.error().display();
  EXPECT_EQ(service_file("a.txt")["text"], "second+");
  EXPECT_EQ(read("/top/w/a.txt"), "second+");
  EXPECT_EQ(service_file("other.txt")["text"], "theirs again");
}

// Field 8 of each publication is the client's last_applied_op_id as read when the call started:
// the position the previous publication's reply applied up to, nothing on the first one after
// the change was made.
TEST_F(WriteTest, EachPublicationSendsThePositionThePreviousOneApplied) {
  build({{"a.txt", "a"}});
  std::vector<std::uint64_t> applied_to;  // the written change's last_op_id after each write
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(write("/top/w/a.txt", "v" + std::to_string(i)));
    const json sent = requests("ApplyOps").back();
    applied_to.push_back(change_last_op_id(sent["change_id"]["value"].get<std::string>()));
  }
  const json sent = requests("ApplyOps");
  ASSERT_EQ(sent.size(), 5u) << sent.dump();
  EXPECT_FALSE(sent[0].contains("base_snapshot_op_id")) << sent[0].dump();
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(sent[i].value("base_snapshot_op_id", std::uint64_t{0}), applied_to[i - 1]) << i << ": " << sent[i].dump();
  }
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing

namespace orvixfs_core::orvix_ll::testing {
namespace {

vcs_proto::OidBytes oid_bytes(const std::string& hex) {
  vcs_proto::OidBytes out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// A file published below a directory that is then renamed keeps what was published when a
// commit made before the publications arrives: the acknowledgements moved with the directory.
TEST_F(WriteTest, ARenamedDirectoryKeepsItsFilesPublicationsAcrossAnOlderCommit) {
  build({{"d", {{"f", "orig"}}}, {"top.txt", "t"}});
  const std::uint64_t before = head_last_op_id();
  ASSERT_TRUE(write("/top/w/d/f", "published"));
  ASSERT_TRUE(fs->rename("/top/w/d", "/top/w/e"));
  const std::uint64_t f = at("/top/w/e/f").addr();

  // Another writer's commit, from the seeded one, made before the publications reached it.
  const json theirs = fake().control("writer_create_change", {{"repo", "acme/widgets"}});
  const json made =
      fake().control("writer_apply", {{"repo", "acme/widgets"},
                                      {"change_id", theirs["change_id"]},
                                      {"ops", json::array({{{"write_content", {{"path", "top.txt"}, {"content", "theirs"}}}}})},
                                      {"snapshot", true}});
  const orvix_data::WriteBase base{vcs_proto::CommitOid(oid_bytes(made["commit_oid"])), before};
  ASSERT_TRUE(ll->vcs_ops().reset_after_commit_advance("acme", "widgets", base, std::nullopt, {},
                                                       vcs_proto::TreeOid(oid_bytes(made["tree_oid"]))));

  EXPECT_EQ(at("/top/w/e/f").addr(), f);
  EXPECT_EQ(read("/top/w/e/f"), "published");
  EXPECT_EQ(read("/top/w/top.txt"), "theirs");
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
