// Writes that must land where the path says, and stay: ignored committed files rewritten locally,
// writes through dangling links, removed directories and priming, ignore rules that follow
// local changes, renames of committed directories, modes of files not yet published.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "tests/unit/orvixfs-core/fs_fixture.h"
#include "vcs-proto/ids/object_oid.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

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
  EXPECT_TRUE(ll->realtime_ops().repo_has_local_state("acme", "widgets"));
  ASSERT_TRUE(write("/w/a.log", "mine"));
  EXPECT_EQ(read("/w/a.log"), "mine");
  EXPECT_EQ(fs->stat("/w/a.log")->mode, 0755u);
  EXPECT_TRUE(op_kinds().empty());
}

// Cached ignore rules follow every local change of a directory or of an ignore file: the next
// decision uses the rules as the local view shows them. Each case works in a directory of its
// own; `published` names the files that must reach the service, `ignored` those that must not.
TEST_F(IntegrityTest, IgnoreRulesFollowLocalChanges) {
  build({{"rules", {{".gitignore", "*.tmp\n"}, {"keep", "k"}}},
         {"nest", {{".gitignore", "*.tmp\n"}, {"sub", {{"keep", "k"}}}}},
         {"gone", {{".gitignore", "*.o\n"}, {"keep", "k"}}},
         {"fresh", {{"keep", "k"}}},
         {"edit", {{".gitignore", "*.bak\n"}, {"keep", "k"}}},
         {"grow", {{".gitignore", "*.bak\n"}, {"keep", "k"}}},
         {"away", {{".gitignore", "*.o\n"}, {"keep", "k"}}},
         {"onto", {{"rules.txt", "*.o\n"}, {"keep", "k"}}},
         {"drop", {{".gitignore", "*.o\n"}, {"keep", "k"}}}});
  using Step = std::function<std::expected<void, FsError>()>;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> published;
    std::vector<std::string> ignored;
  };
  const Case cases[] = {
      {"a directory renamed away leaves no rules at its old path",
       {[&] { return fs->rename("/w/rules", "/w/moved"); }, [&] { return fs->mkdir("/w/rules", false); }},
       {"rules/x.tmp"},
       {"moved/y.tmp"}},
      {"a renamed directory's rules still hold below it",
       {[&] { return fs->rename("/w/nest", "/w/nest2"); }},
       {"nest2/sub/keep.txt"},
       {"nest2/sub/z.tmp"}},
      {"a removed directory leaves no rules behind",
       {[&] { return fs->rm("/w/gone", true, false); }, [&] { return fs->mkdir("/w/gone", false); }},
       {"gone/x.o"},
       {}},
      {"a created ignore file counts at once",
       {[&] { return write("/w/fresh/.gitignore", "*.log\n"); }},
       {"fresh/.gitignore", "fresh/a.txt"},
       {"fresh/a.log"}},
      {"an ignore file created in a new directory counts at once",
       {[&] { return fs->mkdir("/w/made", false); }, [&] { return write("/w/made/.gitignore", "*.log\n"); }},
       {"made/a.txt"},
       {"made/a.log"}},
      {"a rewritten ignore file replaces its rules",
       {[&] { return write("/w/edit/.gitignore", "*.tmp\n"); }},
       {"edit/a.bak"},
       {"edit/b.tmp"}},
      {"an appended ignore file adds its rules",
       {[&] { return fs->append_file("/w/grow/.gitignore", bytes("*.tmp\n")); }},
       {"grow/a.txt"},
       {"grow/b.tmp", "grow/c.bak"}},
      {"an ignore file renamed away no longer counts",
       {[&] { return fs->rename("/w/away/.gitignore", "/w/away/rules.txt"); }},
       {"away/x.o"},
       {}},
      {"a file renamed onto an ignore file counts",
       {[&] { return fs->rename("/w/onto/rules.txt", "/w/onto/.gitignore"); }},
       {},
       {"onto/x.o"}},
      {"a removed ignore file no longer counts", {[&] { return fs->rm("/w/drop/.gitignore", false, false); }}, {"drop/x.o"}, {}},
  };
  // Every directory's rules are loaded (and cached) before anything changes.
  for (const char* keep : {"rules/keep", "nest/sub/keep", "gone/keep", "fresh/keep", "edit/keep", "grow/keep", "away/keep",
                           "onto/keep", "drop/keep"}) {
    ASSERT_EQ(read(std::string("/w/") + keep), "k") << keep;
  }
  ASSERT_TRUE(write("/w/edit/first.bak", "1"));
  ASSERT_TRUE(service_file("edit/first.bak").is_null());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& step : c.steps) {
      auto done = step();
      ASSERT_TRUE(done) << done.error().display();
    }
    for (const auto& path : c.published) {
      if (path.ends_with("ignore")) continue;  // written by a step
      auto written = write("/w/" + path, path);
      ASSERT_TRUE(written) << written.error().display();
    }
    for (const auto& path : c.ignored) {
      auto written = write("/w/" + path, path);
      ASSERT_TRUE(written) << written.error().display();
      EXPECT_EQ(read("/w/" + path), path);
    }
    for (const auto& path : c.published) {
      EXPECT_FALSE(service_file(path).is_null()) << path << " is not on the service";
    }
    for (const auto& path : c.ignored) {
      EXPECT_TRUE(service_file(path).is_null()) << path << " reached the service";
    }
  }
}

// Entries the view cannot show (a submodule, a file mode outside the supported ones) stay out of
// listings, and their names are refused for every change: nothing is written, moved or removed
// over them on the service.
TEST_F(IntegrityTest, NamesOfHiddenEntriesAreRefused) {
  seeded = seed("widgets", {{"keep", "k"}});
  const std::string keep_blob = vcs_proto::git_blob_oid(bytes("k")).to_hex();
  const json root = {
      {"entries",
       {{{"name", "keep"}, {"mode", 33188}, {"kind", 1}, {"size_bytes", 1}, {"target_oid", {{"value", keep_blob}}}},
        {{"name", "mod"}, {"mode", 57344}, {"kind", 3}, {"target_oid", {{"value", std::string(40, 'a')}}}},
        {{"name", "odd"}, {"mode", 33204}, {"kind", 1}, {"size_bytes", 1}, {"target_oid", {{"value", keep_blob}}}},
        {{"name", "d"}, {"mode", 16384}, {"kind", 2}, {"target_oid", {{"value", std::string(40, 'b')}}}}}}};
  const json inner = {
      {"entries", {{{"name", "mod"}, {"mode", 160000}, {"kind", 3}, {"target_oid", {{"value", std::string(40, 'c')}}}}}}};
  // The root is listed first, then d.
  fake().control("fault", {{"rpc", "ListTree"}, {"steps", json::array({{{"reply", root}}, {{"reply", inner}}})}});
  ll = must_build(R"({"/w": )" + repo_spec("widgets", "rw") + "}");
  ASSERT_NE(ll, nullptr);
  fs = std::make_unique<OrvixFs>(ll);
  EXPECT_EQ(names("/w"), (std::vector<std::string>{"d", "keep"}));
  EXPECT_EQ(names("/w/d"), std::vector<std::string>{});
  EXPECT_EQ(read("/w/keep"), "k");

  using Step = std::function<std::expected<void, FsError>()>;
  struct Case {
    const char* name;
    const char* refused;  // the hidden path named by the error
    Step step;
  };
  const Case cases[] = {
      {"write over a submodule", "mod", [&] { return write("/w/mod", "x"); }},
      {"write over an unsupported mode", "odd", [&] { return write("/w/odd", "x"); }},
      {"append", "mod", [&] { return fs->append_file("/w/mod", bytes("x")); }},
      {"mkdir", "mod", [&] { return fs->mkdir("/w/mod", false); }},
      {"mkdir below", "mod", [&] { return fs->mkdir("/w/mod/sub", true); }},
      {"symlink", "odd", [&] { return fs->symlink(bytes("keep"), "/w/odd"); }},
      {"rename onto", "mod", [&] { return fs->rename("/w/keep", "/w/mod"); }},
      {"rename from", "odd", [&] { return fs->rename("/w/odd", "/w/other"); }},
      {"remove", "mod", [&] { return fs->rm("/w/mod", false, false); }},
      {"remove recursively", "odd", [&] { return fs->rm("/w/odd", true, true); }},
      {"remove the directory holding one", "d/mod", [&] { return fs->rm("/w/d", true, false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = c.step();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), std::string("unsupported tree entry at acme/widgets/") + c.refused);
    EXPECT_EQ(refused.error().error_class(), ErrorClass::BadInput);
  }
  auto looked = fs->stat("/w/mod");
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error().error_class(), ErrorClass::BadInput);  // what exists() answers false for
  EXPECT_EQ(names("/w"), (std::vector<std::string>{"d", "keep"}));
  EXPECT_EQ(read("/w/keep"), "k");
  EXPECT_EQ(calls("ApplyOps"), 0u);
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
  auto made = ll->namespace_ops().create(dir->inode, "run.sh", 0644);
  ASSERT_TRUE(made) << made.error().display();
  ASSERT_TRUE(fs->chmod("/w/run.sh", 0755));
  EXPECT_EQ(fs->stat("/w/run.sh")->mode, 0755u);
  EXPECT_EQ(calls("ApplyOps"), 0u);
  const std::string body = "#!/bin/sh\n";
  ASSERT_TRUE(
      ll->staging_ops().write(made->inode, 0, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
  ASSERT_TRUE(ll->staging_ops().flush_file(made->inode));
  EXPECT_EQ(op_kinds(), std::vector<std::string>{"write_file"});
  EXPECT_EQ(service_file("run.sh")["executable"], true);
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
