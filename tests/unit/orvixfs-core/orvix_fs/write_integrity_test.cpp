// Writes that must land where the path says, and stay: ignored committed files rewritten locally,
// writes through dangling links, removed directories and priming, ignore rules that follow
// local changes, renames of committed directories, modes of files not yet published.
#include <algorithm>
#include <string>
#include <vector>

#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "tests/unit/orvixfs-core/fs_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

using orvix_fs::FsError;
using orvix_fs::OrvixFs;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

class IntegrityTest : public FsTest {
 protected:
  void build(json files) {
    seeded = seed("widgets", std::move(files));
    ll = must_build(R"({"/w": )" + repo_spec("widgets", "rw") + "}");
    ASSERT_NE(ll, nullptr);
    fs = std::make_unique<OrvixFs>(ll);
  }
  // The file as the service's newest change holds it; null when absent.
  json service_file(const std::string& path) {
    auto state = fake().control("repo_state", {{"repo", "acme/widgets"}});
    json found;
    for (const auto& change : state["changes"]) {
      if (change["files"].contains(path)) {
        found = change["files"][path];
      } else if (change["last_op_id"].get<std::uint64_t>() > 0) {
        found = nullptr;
      }
    }
    return found;
  }
  std::expected<void, FsError> write(std::string_view path, std::string_view content) {
    return fs->write_file(path, bytes(content));
  }
  std::string read(std::string_view path) {
    auto got = fs->read_whole_file(path);
    return got ? std::string(got->begin(), got->end()) : "error: " + got.error().display();
  }
  std::vector<std::string> names(std::string_view path) {
    std::vector<std::string> out;
    if (auto entries = fs->read_dir_entries(path)) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> op_kinds() {
    std::vector<std::string> out;
    for (const auto& request : requests("ApplyOps")) {
      for (const auto& op : request["ops"]) out.push_back(op["kind"]);
    }
    return out;
  }

  json seeded;
  std::shared_ptr<OrvixLL> ll;
  std::unique_ptr<OrvixFs> fs;
};

// The size of an ignored file with local content comes from that content, also once its inode
// was rebuilt from the service's listing.
TEST_F(IntegrityTest, AnIgnoredCommittedFileRewrittenLocallyReadsBackWhole) {
  build({{".gitignore", "*.log\n"}, {"app.log", "old"}});
  ASSERT_TRUE(write("/w/app.log", "new content"));
  EXPECT_EQ(read("/w/app.log"), "new content");
  EXPECT_EQ(fs->stat("/w/app.log")->size, 11u);
  EXPECT_EQ(service_file("app.log")["text"], "old");
}

// A write through a dangling link creates its target inside the same repository, as
// open(O_CREAT) does; a target elsewhere, or under a missing directory, is refused; the link
// is never replaced.
TEST_F(IntegrityTest, AWriteThroughADanglingLinkCreatesItsTargetOrIsRefused) {
  build({{"link", {{"symlink", "missing.txt"}}},
         {"chain", {{"symlink", "link"}}},
         {"sub", {{"up", {{"symlink", "../made.txt"}}}}},
         {"away", {{"symlink", "/elsewhere/x.txt"}}},
         {"nodir", {{"symlink", "none/x.txt"}}}});
  struct Case {
    const char* path;
    const char* target;  // created on the service; null when refused
  };
  const Case cases[] = {
      {"/w/link", "missing.txt"},
      {"/w/sub/up", "made.txt"},
      {"/w/away", nullptr},
      {"/w/nodir", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto written = write(c.path, c.path);
    if (c.target == nullptr) {
      ASSERT_FALSE(written);
      EXPECT_TRUE(written.error().get<FsError::NotFound>()) << written.error().display();
      continue;
    }
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(service_file(c.target)["text"], c.path);
    EXPECT_EQ(read(c.path), c.path);
  }
  // Through two links the final target is written, now that it exists.
  ASSERT_TRUE(write("/w/chain", "again"));
  EXPECT_EQ(service_file("missing.txt")["text"], "again");
  for (const char* link : {"link", "chain", "sub/up", "away", "nodir"}) {
    EXPECT_EQ(service_file(link)["type"], "symlink") << link;
  }
  EXPECT_TRUE(service_file("none/x.txt").is_null());
}

// A directory whose removal was published stays removed until the checkout moves: priming and
// lookups do not bring it back from the older tree.
TEST_F(IntegrityTest, PrimingDoesNotBringRemovedDirectoriesBack) {
  build({{"a", {{"b", {{"old.txt", "o"}}}}}, {"keep", "k"}});
  ASSERT_TRUE(fs->rm("/w/a", true, false));
  ASSERT_TRUE(write("/w/a/b/c.txt", "new"));
  EXPECT_EQ(names("/w/a/b"), std::vector<std::string>{"c.txt"});
  auto old = fs->read_whole_file("/w/a/b/old.txt");
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().get<FsError::NotFound>()) << old.error().display();
  EXPECT_EQ(read("/w/a/b/c.txt"), "new");
  EXPECT_TRUE(service_file("a/b/old.txt").is_null());
}

// chmod of an ignored committed file makes a local copy that the resets count as local state:
// a write after it survives another writer's commit.
TEST_F(IntegrityTest, AChmodedIgnoredFileKeepsLaterWritesAcrossResets) {
  build({{".gitignore", "*.log\n"}, {"a.log", "committed"}});
  ASSERT_TRUE(fs->chmod("/w/a.log", 0755));
  EXPECT_TRUE(ll->repo_has_local_state("acme", "widgets"));
  ASSERT_TRUE(write("/w/a.log", "mine"));
  EXPECT_EQ(read("/w/a.log"), "mine");
  EXPECT_EQ(fs->stat("/w/a.log")->mode, 0755u);
  EXPECT_TRUE(op_kinds().empty());
}

// Cached ignore rules follow moves and removals of directories and changes of ignore files.
TEST_F(IntegrityTest, IgnoreRulesFollowLocalChanges) {
  build({{"rules", {{".gitignore", "*.tmp\n"}, {"keep", "k"}}},
         {"edit", {{".gitignore", "*.bak\n"}, {"keep", "k"}}},
         {"drop", {{".gitignore", "*.o\n"}, {"keep", "k"}}}});
  for (const char* dir : {"/w/rules/", "/w/edit/", "/w/drop/"}) {
    EXPECT_EQ(read(std::string(dir) + "keep"), "k");  // the rules are loaded
  }
  ASSERT_TRUE(write("/w/edit/first.bak", "1"));
  EXPECT_TRUE(service_file("edit/first.bak").is_null());

  ASSERT_TRUE(fs->rename("/w/rules", "/w/moved"));
  ASSERT_TRUE(fs->mkdir("/w/rules", false));
  ASSERT_TRUE(write("/w/rules/x.tmp", "x"));
  ASSERT_TRUE(write("/w/moved/y.tmp", "y"));
  ASSERT_TRUE(fs->rm("/w/drop/.gitignore", false, false));
  ASSERT_TRUE(write("/w/drop/x.o", "4"));

  EXPECT_EQ(service_file("rules/x.tmp")["text"], "x");
  EXPECT_TRUE(service_file("moved/y.tmp").is_null());
  EXPECT_EQ(service_file("drop/x.o")["text"], "4");
}

// A committed directory that only a directory-only rule matches is renamed on the service; one
// made here is moved locally.
TEST_F(IntegrityTest, ACommittedDirectoryMatchedByADirectoryRuleIsRenamedOnTheService) {
  build({{".gitignore", "build/\n"}, {"build", {{"f.txt", "x"}}}});
  ASSERT_TRUE(fs->rename("/w/build", "/w/out"));
  EXPECT_EQ(service_file("out/f.txt")["text"], "x");
  EXPECT_TRUE(service_file("build/f.txt").is_null());
  EXPECT_EQ(read("/w/out/f.txt"), "x");
}

// The mode of a file created here and not yet published goes with its first publication.
TEST_F(IntegrityTest, ChmodOfAnUnpublishedFileIsStagedWithIt) {
  build({{"keep", "k"}});
  auto dir = walk(*ll, "/w");
  ASSERT_TRUE(dir);
  auto made = ll->create(dir->inode, "run.sh", 0644);
  ASSERT_TRUE(made) << made.error().display();
  ASSERT_TRUE(fs->chmod("/w/run.sh", 0755));
  EXPECT_EQ(fs->stat("/w/run.sh")->mode, 0755u);
  EXPECT_EQ(calls("ApplyOps"), 0u);
  const std::string body = "#!/bin/sh\n";
  ASSERT_TRUE(ll->write(made->inode, 0, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
  ASSERT_TRUE(ll->flush_file(made->inode));
  EXPECT_EQ(op_kinds(), std::vector<std::string>{"write_file"});
  EXPECT_EQ(service_file("run.sh")["executable"], true);
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
