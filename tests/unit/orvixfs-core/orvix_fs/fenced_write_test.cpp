// A write of a path that a removal, rename or new link has sent, and not yet applied locally,
// waits for it and lands after it: on the service and locally.
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "tests/unit/orvixfs-core/fs_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

using namespace std::chrono_literals;
using Files = std::map<std::string, std::string>;

class FencedWriteTest : public WidgetsFsTest {
 public:
  // What `path` below /top/w reads: its content, "missing", or the error.
  std::string content(const std::string& path) {
    auto got = fs->read_file("/top/w/" + path);
    if (!got && got.error().get<FsError::NotFound>()) return "missing";
    return got ? text(*got) : "error: " + got.error().display();
  }
  // The namespace and content ops and metadata writes the service answered, in arrival order.
  std::vector<std::string> answered() {
    std::vector<std::string> out;
    const json journal = fake().control("journal", json::object());
    for (const auto& entry : journal["entries"]) {
      if (entry["status"] != 0) continue;
      for (const auto& request : entry["requests"]) {
        if (entry["rpc"] == "SetXattrs") out.push_back("xattrs " + request["path"].get<std::string>());
        if (entry["rpc"] == "SnapshotChange") out.push_back("snapshot");
        if (entry["rpc"] != "ApplyOps") continue;
        for (const auto& op : request["ops"]) {
          const std::string kind = op["kind"];
          const json& body = op[kind];
          out.push_back(kind == "rename"
                            ? "rename " + body["old_path"].get<std::string>() + " " + body["new_path"].get<std::string>()
                            : kind + " " + body["path"].get<std::string>());
        }
      }
    }
    return out;
  }
  // The files of the repository's head change on the service, and its metadata.
  std::pair<Files, json> service() {
    const json state = fake().control("repo_state", {{"repo", "acme/widgets"}});
    Files files;
    for (const auto& change : state["changes"]) {
      if (change["change_id"] != state["head_change_id"]) continue;
      for (const auto& [path, file] : change["files"].items()) files[path] = file.value("text", "");
    }
    return {files, state["xattrs"]};
  }
};

TEST_F(FencedWriteTest, AWriteOfAFencedPathLandsAfterTheMutation) {
  struct Case {
    const char* name;
    json held;  // the ApplyOps script; its last step hangs
    std::function<std::expected<void, FsError>(OrvixFs&)> mutation;
    std::function<std::expected<void, FsError>(OrvixFs&)> write;
    std::string error;                    // the write's: "" or "not found"
    Files files;                          // locally and on the service, once both went through
    std::optional<std::string> metadata;  // the path that carries k=v
    std::vector<std::string> order;       // what the service answered
  };
  const json hang = json::array({{{"hang", true}}});
  auto write_a = [](OrvixFs& fs) { return fs.write_file("/top/w/a.txt", bytes("new")); };
  auto set_a = [](OrvixFs& fs) { return fs.set_metadata("/top/w/a.txt", {orvix_fs::MetadataUpdate{"k", "v"}}); };
  auto rm_a = [](OrvixFs& fs) { return fs.rm("/top/w/a.txt", false, false); };
  auto mv_a = [](OrvixFs& fs) { return fs.rename("/top/w/a.txt", "/top/w/z.txt"); };
  const std::vector<Case> cases = {
      // The write resolved the file before it was gone: it writes the path again.
      {"rm of the file, a write of it",
       hang,
       rm_a,
       write_a,
       "",
       {{"a.txt", "new"}, {"b.txt", "b"}, {"d/c.txt", "c"}},
       std::nullopt,
       {"remove a.txt", "write_file a.txt"}},
      // The directory and its file come back, as a write to a missing directory makes it.
      {"rm -r of the directory, a write of its file",
       json::array({{{"pass", true}}, {{"hang", true}}}),
       [](OrvixFs& fs) { return fs.rm("/top/w/d", true, false); },
       [](OrvixFs& fs) { return fs.write_file("/top/w/d/c.txt", bytes("new")); },
       "",
       {{"a.txt", "a"}, {"b.txt", "b"}, {"d/c.txt", "new"}},
       std::nullopt,
       {"remove d/c.txt", "remove d", "write_file d/c.txt"}},
      // The write holds the file it resolved, which the rename moved.
      {"mv of the file, a write of it",
       hang,
       mv_a,
       write_a,
       "",
       {{"b.txt", "b"}, {"d/c.txt", "c"}, {"z.txt", "new"}},
       std::nullopt,
       {"rename a.txt z.txt", "write_content z.txt"}},
      // The same for an append: to the file it makes, as for a missing file.
      {"rm of the file, an append to it",
       hang,
       rm_a,
       [](OrvixFs& fs) { return fs.append_file("/top/w/a.txt", bytes("new")); },
       "",
       {{"a.txt", "new"}, {"b.txt", "b"}, {"d/c.txt", "c"}},
       std::nullopt,
       {"remove a.txt", "write_file a.txt"}},
      // The write follows the link that was made first.
      {"symlink at the path, a write of it",
       hang,
       [](OrvixFs& fs) { return fs.symlink(bytes("b.txt"), "/top/w/link"); },
       [](OrvixFs& fs) { return fs.write_file("/top/w/link", bytes("new")); },
       "",
       {{"a.txt", "a"}, {"b.txt", "new"}, {"d/c.txt", "c"}, {"link", "b.txt"}},
       std::nullopt,
       {"symlink link", "write_content b.txt"}},
      // A link made at a missing parent's name: the write goes below the link's target.
      {"symlink of a directory, a write below it",
       hang,
       [](OrvixFs& fs) { return fs.symlink(bytes("d"), "/top/w/dl"); },
       [](OrvixFs& fs) { return fs.write_file("/top/w/dl/x.txt", bytes("new")); },
       "",
       {{"a.txt", "a"}, {"b.txt", "b"}, {"d/c.txt", "c"}, {"d/x.txt", "new"}, {"dl", "d"}},
       std::nullopt,
       {"symlink dl", "write_file d/x.txt"}},
      {"rm of the file, setMetadata of it",
       hang,
       rm_a,
       set_a,
       "not found",
       {{"b.txt", "b"}, {"d/c.txt", "c"}},
       std::nullopt,
       {"remove a.txt"}},
      {"mv of the file, setMetadata of it",
       hang,
       mv_a,
       set_a,
       "",
       {{"b.txt", "b"}, {"d/c.txt", "c"}, {"z.txt", "a"}},
       "z.txt",
       {"rename a.txt z.txt", "xattrs z.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().control("reset");
    build({{"a.txt", "a"}, {"b.txt", "b"}, {"d", {{"c.txt", "c"}}}});
    ASSERT_EQ(content("a.txt"), "a");
    ASSERT_EQ(content("d/c.txt"), "c");
    const auto gate = ll->gates().gate("acme", "widgets");

    fake().control("fault", {{"rpc", "ApplyOps"}, {"steps", c.held}});
    auto mutated = std::async(std::launch::async, [&] { return c.mutation(*fs); });
    if (!await_held("ApplyOps")) {
      fake().control("reset");
      return;
    }
    auto written = std::async(std::launch::async, [&] { return c.write(*fs); });
    orvixfs_core::testing::wait_until(
        [&] { return gate->unfenced_waiters() > 0 || written.wait_for(0s) == std::future_status::ready; },
        "the write waiting for the mutation, or done");
    EXPECT_EQ(written.wait_for(0s), std::future_status::timeout) << "the write did not wait for the mutation";
    EXPECT_GT(gate->unfenced_waiters(), 0U) << "the write waits elsewhere";
    EXPECT_EQ(calls("ApplyOps"), c.held.size()) << "the service got more than the mutation";
    EXPECT_EQ(calls("SetXattrs"), 0U);

    fake().control("end_streams");  // the held call fails over; its retry is answered
    if (!orvixfs_core::testing::settles(mutated, "the mutation, once the service let it go") ||
        !orvixfs_core::testing::settles(written, "the write, once the mutation went through")) {
      fake().control("reset");
      return;
    }
    auto done = mutated.get();
    ASSERT_TRUE(done) << done.error().display();
    auto landed = written.get();
    EXPECT_EQ(landed ? "" : landed.error().get<FsError::NotFound>() ? "not found" : landed.error().display(), c.error);

    const auto [files, xattrs] = service();
    EXPECT_EQ(files, c.files);
    for (const char* path : {"a.txt", "b.txt", "d/c.txt", "z.txt"}) {
      EXPECT_EQ(content(path), c.files.contains(path) ? c.files.at(path) : "missing") << path;
    }
    for (const char* path : {"a.txt", "z.txt"}) {
      const bool carries = c.metadata == path;
      EXPECT_EQ(xattrs.contains(path) && xattrs[path].contains("k"), carries) << path;
      if (auto got = fs->get_metadata(std::string("/top/w/") + path); got) {
        EXPECT_EQ(got->contains("k") ? text(got->at("k")) : "", carries ? "v" : "") << path;
      } else {
        EXPECT_FALSE(carries) << path << ": " << got.error().display();
      }
    }
    EXPECT_EQ(answered(), c.order);
    fs.reset();
    ll.reset();
  }
}

// What else touches the path of a mutation the service holds waits for it, and is decided after
// it: an unlink of a name the held rename binds to another inode finds it gone; a removal and a
// snapshot land after the held mode change.
TEST_F(FencedWriteTest, WhatRacesAHeldMutationOfThePathIsDecidedAfterIt) {
  using Call = std::function<std::expected<void, FsError>(FencedWriteTest&)>;
  using Waiters = std::function<std::size_t(const PublicationGate&)>;
  struct Case {
    const char* name;
    Call prepare;  // before the hold
    Call held;
    Call racing;
    Waiters waiting;                 // where the racing call waits
    std::string error;               // the racing call's: "" or "not found"
    Files files;                     // locally and on the service, once both went through
    std::optional<bool> executable;  // a.txt's mode, when it is there
    std::vector<std::string> order;  // what the service answered
  };
  const Call chmod_a = [](FencedWriteTest& t) { return t.fs->chmod("/top/w/a.txt", 0755); };
  const Call rm_a = [](FencedWriteTest& t) { return t.fs->rm("/top/w/a.txt", false, false); };
  const Call nothing = [](FencedWriteTest&) -> std::expected<void, FsError> { return {}; };
  const Waiters ordered = [](const PublicationGate& gate) { return gate.mutation_order_waiters(); };
  const std::vector<Case> cases = {
      // The unlink looked a.txt up before the rename bound the name to b.txt's inode.
      {"mv b over a, unlink a",
       nothing,
       [](FencedWriteTest& t) { return t.fs->rename("/top/w/b.txt", "/top/w/a.txt"); },
       rm_a,
       ordered,
       "not found",
       {{"a.txt", "b"}, {"d/c.txt", "c"}},
       false,
       {"rename b.txt a.txt"}},
      {"chmod a, rm a",
       nothing,
       chmod_a,
       rm_a,
       ordered,
       "",
       {{"b.txt", "b"}, {"d/c.txt", "c"}},
       std::nullopt,
       {"set_mode a.txt", "remove a.txt"}},
      // A publication step begins once the mode change's apply hold is given back (there is
      // something to snapshot: a publication of b.txt).
      {"chmod a, a snapshot",
       [](FencedWriteTest& t) { return t.fs->write_file("/top/w/b.txt", bytes("new b")); },
       chmod_a,
       [](FencedWriteTest& t) -> std::expected<void, FsError> {
         auto saved = t.ll->vcs_ops().flush_and_snapshot("acme", "widgets");
         if (!saved) return std::unexpected(FsError(std::move(saved.error())));
         return {};
       },
       [](const PublicationGate& gate) { return gate.applied_waiters(); },
       "",
       {{"a.txt", "a"}, {"b.txt", "new b"}, {"d/c.txt", "c"}},
       true,
       {"write_content b.txt", "set_mode a.txt", "snapshot"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().control("reset");
    build({{"a.txt", "a"}, {"b.txt", "b"}, {"d", {{"c.txt", "c"}}}});
    ASSERT_EQ(content("a.txt"), "a");
    ASSERT_EQ(content("b.txt"), "b");
    const auto gate = ll->gates().gate("acme", "widgets");
    auto prepared = c.prepare(*this);
    ASSERT_TRUE(prepared) << prepared.error().display();
    const std::size_t applies = calls("ApplyOps");

    fake().control("fault", {{"rpc", "ApplyOps"}, {"steps", json::array({{{"hang", true}}})}});
    auto held = std::async(std::launch::async, [&] { return c.held(*this); });
    if (!await_held("ApplyOps")) {
      fake().control("reset");
      return;
    }
    auto racing = std::async(std::launch::async, [&] { return c.racing(*this); });
    orvixfs_core::testing::wait_until([&] { return c.waiting(*gate) > 0 || racing.wait_for(0s) == std::future_status::ready; },
                                      "the racing call waiting for the held one, or done");
    EXPECT_EQ(racing.wait_for(0s), std::future_status::timeout) << "the racing call did not wait for the held one";
    EXPECT_EQ(calls("ApplyOps"), applies + 1) << "the service got more than the held call";

    fake().control("end_streams");  // the held call fails over; its retry is answered
    if (!orvixfs_core::testing::settles(held, "the held call, once the service let it go") ||
        !orvixfs_core::testing::settles(racing, "the racing call, once the held one went through")) {
      fake().control("reset");
      return;
    }
    auto done = held.get();
    ASSERT_TRUE(done) << done.error().display();
    auto raced = racing.get();
    const auto* core = raced ? nullptr : raced.error().get<FsError::Ll>();
    const bool not_found =
        !raced && (raced.error().get<FsError::NotFound>() || (core && core->error.get<LlError::PathNotFound>()));
    EXPECT_EQ(raced ? "" : not_found ? "not found" : raced.error().display(), c.error);

    EXPECT_EQ(answered(), c.order);
    const json state = fake().control("repo_state", {{"repo", "acme/widgets"}});
    EXPECT_EQ(service().first, c.files);
    for (const char* path : {"a.txt", "b.txt", "d/c.txt"}) {
      EXPECT_EQ(content(path), c.files.contains(path) ? c.files.at(path) : "missing") << path;
    }
    if (c.executable) {
      auto seen = fs->stat("/top/w/a.txt");
      ASSERT_TRUE(seen) << seen.error().display();
      EXPECT_EQ((seen->mode & 0111) != 0, *c.executable);
      for (const auto& change : state["changes"]) {
        if (change["change_id"] != state["head_change_id"]) continue;
        EXPECT_EQ(change["files"]["a.txt"]["executable"], *c.executable);
        // The snapshot, when there is one, holds the working tree: the mode included.
        if (c.order.back() == "snapshot") {
          EXPECT_EQ(change["commit_tree_oid"], change["tree_oid"]);
        }
      }
    }
    fs.reset();
    ll.reset();
  }
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
