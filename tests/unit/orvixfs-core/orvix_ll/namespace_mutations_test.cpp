// Namespace mutations of the inode core against the fake service: concurrent unlink and rename
// of one inode, staged content published before a rename, mounts, the local way.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "tests/unit/orvixfs-core/fs_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

// Adds two views of what reached the fake service: ops() gives the operations in the order they
// were sent, files() the tree they left behind. Tests use the first to check ordering or silence
// and the second to check the outcome.
class MutateTest : public FsTest {
 protected:
  // The span borrows the memory of the text, so the text must outlive the call it is passed to.
  // String literals do.
  std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }
  // The operations of every ApplyOps stream, in order, as (kind, first path).
  std::vector<std::pair<std::string, std::string>> ops() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& request : requests("ApplyOps")) {
      for (const auto& op : request["ops"]) {
        const std::string kind = op["kind"];
        // The value of "kind" is also the name of the member that holds the operation's body. A
        // rename body has no "path", so its old path stands in: renaming n to n2 is listed as
        // ("rename", "n").
        const auto& body = op[kind];
        out.emplace_back(kind, body.contains("path") ? body["path"] : body["old_path"]);
      }
    }
    return out;
  }
  json files() {
    const json state = fake().control("repo_state", {{"repo", "acme/r"}});
    json out = json::object();
    for (const auto& change : state["changes"]) {
      // Changes with no applied operation are passed over, and a later match replaces an earlier
      // one. With no match the result stays an empty object.
      if (change["last_op_id"].get<std::uint64_t>() > 0) out = change["files"];
    }
    return out;
  }
};

// An unlink and a rename of one inode never both succeed, and the destination is never bound
// to the record the unlink detached.
TEST_F(MutateTest, ConcurrentUnlinkAndRenameOfOneInodeAreSerialised) {
  // Each round races on a fresh file, so the twelve rounds give the threads several chances to
  // finish in either order.
  constexpr int kFiles = 12;
  json seeded = json::object();
  for (int i = 0; i < kFiles; ++i) seeded["f" + std::to_string(i)] = "x";
  seed("r", seeded);
  auto ll = must_build(R"({"/m": )" + repo_spec("r", "rw") + "}");
  ASSERT_TRUE(ll);
  auto dir = walk(*ll, "/m");
  ASSERT_TRUE(dir) << dir.error().display();
  for (int i = 0; i < kFiles; ++i) {
    const std::string from = "f" + std::to_string(i);
    const std::string to = "g" + std::to_string(i);
    // The name is resolved before the threads start, so both work on an inode the core already
    // knows.
    ASSERT_TRUE(ll->lookup_ops().lookup(dir->inode, from));
    // A default std::expected<void> counts as success, so these values mean something only after
    // the threads have stored their results. Each thread writes its own variable, and both are
    // joined before either is read.
    std::expected<void, LlError> unlinked, renamed;
    std::thread a([&] { unlinked = ll->namespace_ops().unlink(dir->inode, from); });
    std::thread b([&] { renamed = ll->namespace_ops().rename(dir->inode, from, dir->inode, to); });
    a.join();
    b.join();
    // Stricter than ruling out two successes: two failures are refused as well, so exactly one
    // call wins each round.
    ASSERT_NE(unlinked.has_value(), renamed.has_value()) << from;
    auto bound = ll->inode_ops().existing_child(dir->inode.addr(), to);
    // The new name exists only if the rename won. If the unlink won, a binding here would bring a
    // deleted file back.
    EXPECT_EQ(bound.has_value(), renamed.has_value()) << to;
    if (bound) {
      auto record = ll->inode_ops().inode_snapshot(bound->first);
      ASSERT_TRUE(record);
      EXPECT_FALSE(record->detached) << to << " bound to a detached record";
    }
    // The old name is gone whoever wins: removed by the unlink or moved away by the rename.
    EXPECT_FALSE(ll->inode_ops().existing_child(dir->inode.addr(), from)) << from;
  }
  const json tree = files();
  for (int i = 0; i < kFiles; ++i) {
    // The service must agree with the local tables: no source name is left there either.
    EXPECT_FALSE(tree.contains("f" + std::to_string(i)));
  }
}

TEST_F(MutateTest, RenamePublishesStagedContentFirst) {
  seed("r", {{"keep", "k"}, {"d", {{"inner", "old"}}}});
  auto ll = must_build(R"({"/m": )" + repo_spec("r", "rw") + "}");
  ASSERT_TRUE(ll);
  auto dir = walk(*ll, "/m");
  ASSERT_TRUE(dir);
  auto made = ll->namespace_ops().create(dir->inode, "n", 0644);
  ASSERT_TRUE(made) << made.error().display();
  // This write stays staged, and the file does not exist at the service yet. The rename below has
  // to send it first, or the service would be asked to move a name it does not have.
  ASSERT_TRUE(ll->staging_ops().write(made->inode, 0, bytes("fresh")));
  auto sub = walk(*ll, "/m/d");
  ASSERT_TRUE(sub);
  auto inner = ll->lookup_ops().lookup(sub->inode, "inner");
  ASSERT_TRUE(inner);
  // This file is already at the service, so its staged bytes go out as write_content, not as the
  // write_file used for a new one.
  ASSERT_TRUE(ll->staging_ops().write(inner->inode, 0, bytes("new")));

  ASSERT_TRUE(ll->namespace_ops().rename(dir->inode, "n", dir->inode, "n2"));
  // Renaming a directory must also publish what is staged below it. Sent after the rename, the
  // path d/inner would name a file that has moved to e/inner.
  ASSERT_TRUE(ll->namespace_ops().rename(dir->inode, "d", dir->inode, "e"));
  const auto sent = ops();
  auto at = [&](const std::string& kind, const std::string& path) {
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (sent[i].first == kind && sent[i].second == path) return static_cast<int>(i);
    }
    // A missing operation gives -1, which is less than any real index. That is why the checks
    // below first assert that the write was found and only then compare positions.
    return -1;
  };
  ASSERT_GE(at("write_file", "n"), 0);
  EXPECT_LT(at("write_file", "n"), at("rename", "n"));
  ASSERT_GE(at("write_content", "d/inner"), 0);
  EXPECT_LT(at("write_content", "d/inner"), at("rename", "d"));
  const json tree = files();
  EXPECT_EQ(tree["n2"]["text"], "fresh");
  EXPECT_EQ(tree["e/inner"]["text"], "new");
  EXPECT_FALSE(tree.contains("n"));
  // The moved inodes keep serving their content under the new names.
  auto moved = ll->lookup_ops().lookup(dir->inode, "n2");
  ASSERT_TRUE(moved);
  // The same address shows that the rename moved the existing inode and did not make a second one,
  // so a holder of the old handle still refers to this file.
  EXPECT_EQ(moved->inode.addr(), made->inode.addr());
}

TEST_F(MutateTest, RenameAcrossMountsIsRefusedBeforeAnythingIsSent) {
  seed("r", {{"f", "x"}});
  seed("s", {{"g", "y"}});
  auto ll = must_build(R"({"/a": )" + repo_spec("r", "rw") + R"(, "/b": )" + repo_spec("s", "rw") + "}");
  ASSERT_TRUE(ll);
  auto a = walk(*ll, "/a");
  auto b = walk(*ll, "/b");
  // Both parents resolve before the rename is tried, so the refusal comes from the pair of mounts
  // and not from a bad path.
  ASSERT_TRUE(a && b);
  auto moved = ll->namespace_ops().rename(a->inode, "f", b->inode, "f");
  ASSERT_FALSE(moved);
  const auto* cross = moved.error().get<LlError::CrossDevice>();
  ASSERT_NE(cross, nullptr) << moved.error().display();
  // The error carries both mounts, and they must differ; equal values would mean that one side was
  // reported twice.
  EXPECT_NE(cross->source_mount, cross->target_mount);
  // Root and layout parents are refused the same way.
  auto root = ll->inode_ops().root();
  auto from_root = ll->namespace_ops().rename(root, "a", a->inode, "x");
  ASSERT_FALSE(from_root);
  EXPECT_TRUE(from_root.error().get<LlError::LayoutBusy>()) << from_root.error().display();
  // Covers both refused renames: the checks run before an operation is sent, so neither repository
  // has changed.
  EXPECT_EQ(calls("ApplyOps"), 0u);
}

TEST_F(MutateTest, IgnoredEntriesChangeOnlyLocally) {
  // "*.log" matches by name, while "build/" matches directories only. Neither pattern is anchored,
  // so both also apply in subdirectories, which the move to /m/sub/build relies on.
  seed("r", {{".gitignore", "*.log\nbuild/\n"}, {"f", "x"}});
  auto ll = must_build(R"({"/m": )" + repo_spec("r", "rw") + "}");
  ASSERT_TRUE(ll);
  orvix_fs::OrvixFs fs(ll);
  ASSERT_TRUE(fs.write_file("/m/a.log", bytes("local")));
  ASSERT_TRUE(fs.mkdir("/m/build", false));
  ASSERT_TRUE(fs.write_file("/m/build/out", bytes("o")));
  // The link's own name, l.log, is what makes it ignored; its target is stored as plain bytes and
  // read back unchanged.
  ASSERT_TRUE(fs.symlink(bytes("a.log"), "/m/l.log"));
  EXPECT_EQ(fs.readlink("/m/l.log").value(), std::vector<std::uint8_t>({'a', '.', 'l', 'o', 'g'}));
  ASSERT_TRUE(fs.chmod("/m/a.log", 0755));
  EXPECT_EQ(fs.stat("/m/a.log")->mode, 0755);
  // Source and destination both match "*.log", so the move can stay local. The content must follow
  // the new name.
  ASSERT_TRUE(fs.rename("/m/a.log", "/m/b.log"));
  EXPECT_EQ(fs.read_whole_file("/m/b.log").value(), std::vector<std::uint8_t>({'l', 'o', 'c', 'a', 'l'}));
  // A directory matched by a directory-only rule is moved as ignored.
  ASSERT_TRUE(fs.mkdir("/m/sub", false));
  ASSERT_TRUE(fs.rename("/m/build", "/m/sub/build"));
  EXPECT_EQ(fs.read_whole_file("/m/sub/build/out").value(), std::vector<std::uint8_t>({'o'}));
  ASSERT_TRUE(fs.rm("/m/b.log", false, false));
  // sub still holds build/out here, so this removes a populated tree and not just an empty
  // directory.
  ASSERT_TRUE(fs.rm("/m/sub", true, false));
  auto missing = fs.rm("/m/b.log", false, false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().get<orvix_fs::FsError::NotFound>());
  // Checked last so that it covers the whole sequence, including the creation and removal of sub,
  // which no ignore rule matches.
  EXPECT_TRUE(ops().empty()) << requests("ApplyOps").dump();
}

TEST_F(MutateTest, RmdirTakesTheLocalWayOnlyForDirectoriesTheServiceCannotHold) {
  seed("r", {{"d", {{"f", "x"}}}});
  auto ll = must_build(R"({"/m": )" + repo_spec("r", "rw") + "}");
  ASSERT_TRUE(ll);
  orvix_fs::OrvixFs fs(ll);
  // Made here and never used: nothing reaches the service.
  ASSERT_TRUE(fs.mkdir("/m/fresh", false));
  ASSERT_TRUE(fs.rm("/m/fresh", true, false));
  EXPECT_EQ(calls("ApplyOps"), 0u);
  // A directory of the service is deleted there once its last file is gone.
  auto dir = walk(*ll, "/m");
  ASSERT_TRUE(dir);
  // f is still inside, so the removal is refused. The count of sent operations below also shows
  // that this attempt never reached the service.
  auto not_empty = ll->namespace_ops().rmdir(dir->inode, "d");
  ASSERT_FALSE(not_empty);
  EXPECT_TRUE(not_empty.error().get<LlError::NotEmpty>());
  auto sub = walk(*ll, "/m/d");
  ASSERT_TRUE(sub);
  // unlink does not remove directories: the caller gets EISDIR and d stays in place for the steps
  // that follow.
  auto is_dir = ll->namespace_ops().unlink(dir->inode, "d");
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().get<LlError::Posix>()->errno_value, EISDIR);
  ASSERT_TRUE(ll->namespace_ops().unlink(sub->inode, "f"));
  // The name was unlinked just above, so the answer is that the path is missing, not that it is no
  // directory.
  auto not_dir_missing = ll->namespace_ops().rmdir(sub->inode, "f");
  ASSERT_FALSE(not_dir_missing);
  EXPECT_TRUE(not_dir_missing.error().get<LlError::PathNotFound>()) << not_dir_missing.error().display();
  ASSERT_TRUE(ll->namespace_ops().rmdir(dir->inode, "d"));
  const auto sent = ops();
  // Exactly two operations, file before directory. The three refused calls in between added none.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (std::pair<std::string, std::string>{"remove", "d/f"}));
  EXPECT_EQ(sent[1], (std::pair<std::string, std::string>{"remove", "d"}));
  auto gone = ll->lookup_ops().lookup(dir->inode, "d");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().get<LlError::PathNotFound>());
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing

namespace orvixfs_core::orvix_ll::testing {
namespace {

TEST_F(MutateTest, MetadataRefusesDuringAPublicationAndMapsServiceFailures) {
  seed("r", {{"f", "x"}});
  auto ll = must_build(R"({"/m": )" + repo_spec("r", "rw") + "}");
  ASSERT_TRUE(ll);
  auto file = walk(*ll, "/m/f");
  ASSERT_TRUE(file);
  const std::uint64_t ino = file->inode.addr();
  {
    // The publication stays open while this object lives. The inner block ends it, so the calls
    // further down run without it.
    auto publishing = ll->gates().gate("acme", "r")->begin_publication();
    // The list is built before the loop body starts, so all three calls are made before the first
    // result is checked.
    for (auto result : {ll->namespace_ops().get_xattrs(ino).error(), ll->namespace_ops().set_xattrs(ino, {{"k", "v"}}).error(),
                        ll->namespace_ops().clear_xattrs(ino).error()}) {
      EXPECT_TRUE(result.get<LlError::Stale>()) << result.display();
    }
  }
  // One refused name fails the whole batch: "a" would be acceptable alone, yet no SetXattrs call
  // is made for it.
  auto reserved = ll->namespace_ops().set_xattrs(ino, {{"a", "1"}, {"repo", std::nullopt}});
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().get<LlError::Posix>()->errno_value, EPERM);
  EXPECT_EQ(calls("SetXattrs"), 0u);
  struct Case {
    const char* status;
    int errno_value;
  };
  for (const Case& c : {Case{"NOT_FOUND", 61}, Case{"PERMISSION_DENIED", EPERM}, Case{"INVALID_ARGUMENT", EINVAL},
                        Case{"ALREADY_EXISTS", EEXIST}, Case{"OUT_OF_RANGE", E2BIG}, Case{"UNIMPLEMENTED", EIO}}) {
    // Each round scripts one failing status for GetXattrs and reads once, so the errno seen
    // belongs to that status. UNIMPLEMENTED comes out as the general EIO.
    fake().control("fault", {{"rpc", "GetXattrs"}, {"steps", json::array({{{"status", c.status}}})}});
    auto read = ll->namespace_ops().get_xattrs(ino);
    ASSERT_FALSE(read) << c.status;
    const auto* posix = read.error().get<LlError::Posix>();
    ASSERT_NE(posix, nullptr) << c.status << ": " << read.error().display();
    EXPECT_EQ(posix->errno_value, c.errno_value) << c.status;
  }
  // Without this a scripted failure could still answer the next read, which has to succeed.
  fake().control("clear_faults");
  auto read = ll->namespace_ops().get_xattrs(ino);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->size(), 2u);
  auto root = ll->namespace_ops().get_xattrs(ROOT_ADDR);
  ASSERT_TRUE(root);
  // The root reads as having no attributes, which is a success, while changing them there is
  // refused with EOPNOTSUPP.
  EXPECT_TRUE(root->empty());
  auto root_write = ll->namespace_ops().clear_xattrs(ROOT_ADDR);
  ASSERT_FALSE(root_write);
  EXPECT_EQ(root_write.error().get<LlError::Posix>()->errno_value, EOPNOTSUPP);
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
