// One call that the service holds stops nothing but itself: while it is held, other entries of
// its repository are looked up, read, listed and written.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "tests/unit/orvixfs-core/fs_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

class HeldCallTest : public WidgetsFsTest {
 public:
  // Stats, reads, listings, a missing name and (with `write`) a write of entries other than the
  // held one's; the first failure, or "".
  std::string others(bool write) {
    if (auto got = read("/top/w/b.txt"); got != "b") return "read b.txt: " + got;
    if (auto seen = fs->stat("/top/w/d/c.txt"); !seen) return "stat d/c.txt: " + seen.error().display();
    auto listed = fs->read_dir_entries("/top/w/d");
    if (!listed) return "readdir d: " + listed.error().display();
    if (listed->size() != 1) return "readdir d: " + std::to_string(listed->size()) + " entries";
    if (auto seen = fs->stat("/top/w/d/missing.txt"); seen || !seen.error().get<FsError::NotFound>())
      return "exists d/missing.txt";
    if (!write) return "";
    const Bytes fresh = bytes("fresh");
    if (auto written = fs->write_file("/top/w/d/fresh.txt", fresh); !written) {
      return "write d/fresh.txt: " + written.error().display();
    }
    if (auto got = read("/top/w/d/fresh.txt"); got != "fresh") return "read d/fresh.txt: " + got;
    return "";
  }
};

TEST_F(HeldCallTest, OtherEntriesAreServedWhileOneCallIsHeld) {
  struct Case {
    const char* name;
    const char* rpc;
    std::function<std::expected<void, FsError>(OrvixFs&)> call;
    // The held entry once the call went through.
    std::function<void(HeldCallTest&)> after;
    // The held call is the file system's own (a realtime step), not `call`'s.
    bool background = false;
    // Runs before the call is held.
    std::function<void(HeldCallTest&)> prepare = [](HeldCallTest&) {};
    // The other entries include a write.
    bool write = true;
  };
  auto missing = [](HeldCallTest& t, const char* path) {
    auto seen = t.fs->lstat(path);
    EXPECT_TRUE(!seen && seen.error().get<FsError::NotFound>()) << path;
  };
  // Another client commits a change of a.txt; the reset follows once the watch stream, ended
  // with the hold, is open again.
  auto collaborator_commits = [](OrvixFs&) -> std::expected<void, FsError> {
    fake().control("writer_apply", {{"repo", "acme/widgets"},
                                    {"ops", json::array({{{"write_content", {{"path", "a.txt"}, {"content", "theirs"}}}}})},
                                    {"snapshot", true}});
    return {};
  };
  auto theirs_arrives = [](HeldCallTest& t) {
    for (int i = 0; i < 3000 && t.read("/top/w/a.txt") != "theirs"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(t.read("/top/w/a.txt"), "theirs");
  };
  const std::vector<Case> cases = {
      {"first append to a committed file reads its content", "GetBlob",
       [](OrvixFs& fs) {
         const Bytes more = bytes(" more");
         return fs.append_file("/top/w/a.txt", more);
       },
       [](HeldCallTest& t) { EXPECT_EQ(t.read("/top/w/a.txt"), "a more"); }},
      {"chmod of a committed ignored file copies it", "GetBlob", [](OrvixFs& fs) { return fs.chmod("/top/w/keep.log", 0755); },
       [](HeldCallTest& t) {
         auto seen = t.fs->stat("/top/w/keep.log");
         ASSERT_TRUE(seen) << seen.error().display();
         EXPECT_EQ(seen->mode, 0755);
         EXPECT_EQ(t.read("/top/w/keep.log"), "log");
       }},
      {"chmod of a committed file", "ApplyOps", [](OrvixFs& fs) { return fs.chmod("/top/w/a.txt", 0755); },
       [](HeldCallTest& t) {
         auto seen = t.fs->stat("/top/w/a.txt");
         ASSERT_TRUE(seen) << seen.error().display();
         EXPECT_EQ(seen->mode, 0755);
       }},
      {"setMetadata", "SetXattrs",
       [](OrvixFs& fs) {
         return fs.set_metadata("/top/w/a.txt", {orvix_fs::MetadataUpdate{"k", "v"}});
       },
       [](HeldCallTest& t) {
         auto got = t.fs->get_metadata("/top/w/a.txt");
         ASSERT_TRUE(got) << got.error().display();
         EXPECT_EQ(got->count("k") ? text(got->at("k")) : "", "v");
       }},
      {"rm of a committed file", "ApplyOps", [](OrvixFs& fs) { return fs.rm("/top/w/a.txt", false, false); },
       [&](HeldCallTest& t) { missing(t, "/top/w/a.txt"); }},
      {"mv of a committed file", "ApplyOps", [](OrvixFs& fs) { return fs.rename("/top/w/a.txt", "/top/w/z.txt"); },
       [&](HeldCallTest& t) {
         missing(t, "/top/w/a.txt");
         EXPECT_EQ(t.read("/top/w/z.txt"), "a");
       }},
      {"symlink", "ApplyOps",
       [](OrvixFs& fs) {
         const Bytes target = bytes("b.txt");
         return fs.symlink(target, "/top/w/link");
       },
       [](HeldCallTest& t) {
         auto target = t.fs->readlink("/top/w/link");
         ASSERT_TRUE(target) << target.error().display();
         EXPECT_EQ(text(*target), "b.txt");
       }},
      {"the change read of a reset after a collaborator's commit", "GetChange", collaborator_commits, theirs_arrives, true},
      {"the commit read of a reset after a collaborator's commit", "GetCommit", collaborator_commits, theirs_arrives, true},
      // A write made stale by the commit refreshes onto it, and needs the very tree held.
      {"the tree reads of a reset after a collaborator's commit", "ListTree", collaborator_commits, theirs_arrives, true,
       [](HeldCallTest&) {}, false},
      {"the change read of the refresh after a stale write", "GetChange",
       [](OrvixFs& fs) {
         const Bytes ours = bytes("ours");
         return fs.write_file("/top/w/a.txt", ours);
       },
       [](HeldCallTest& t) { EXPECT_EQ(t.read("/top/w/a.txt"), "ours"); }, false,
       [](HeldCallTest& t) {
         fake().control("writer_apply", {{"repo", "acme/widgets"},
                                         {"ops", json::array({{{"write_content", {{"path", "b2.txt"}, {"content", "theirs"}}}}})},
                                         {"snapshot", true}});
         // The watch task has read the commit: the GetChange held next is the refresh's own.
         for (int i = 0; i < 3000 && t.read("/top/w/b2.txt") != "theirs"; ++i) {
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
         ASSERT_EQ(t.read("/top/w/b2.txt"), "theirs");
         fake().control(
             "fault",
             {{"rpc", "ApplyOps"},
              {"steps",
               json::array({{{"status", "ABORTED"}, {"message", "expected_last_op_id does not match current change state"}}})}});
       }},
      {"getMetadata", "GetXattrs",
       [](OrvixFs& fs) -> std::expected<void, FsError> {
         auto got = fs.get_metadata("/top/w/a.txt");
         if (!got) return std::unexpected(std::move(got.error()));
         return {};
       },
       [](HeldCallTest&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().control("reset");
    build({{".gitignore", "*.log\n"}, {"a.txt", "a"}, {"b.txt", "b"}, {"keep.log", "log"}, {"d", {{"c.txt", "c"}}}});
    // Everything the other entries need is cached; the held entry's content is not.
    ASSERT_EQ(read("/top/w/b.txt"), "b");
    ASSERT_TRUE(fs->stat("/top/w/a.txt"));
    ASSERT_TRUE(fs->stat("/top/w/keep.log"));
    ASSERT_EQ(read("/top/w/d/c.txt"), "c");
    ASSERT_TRUE(fs->read_dir_entries("/top/w/d"));

    if (c.background) {
      // The realtime pair of the repository, its streams open before the collaborator commits.
      ASSERT_TRUE(ll->realtime_ops().ensure_repo_opened("acme", "widgets"));
      ASSERT_TRUE(ll->realtime_ops().restart_realtime_if_needed("acme", "widgets"));
      ASSERT_TRUE(orvixfs_core::testing::wait_until([&] { return watching(); }, "an open WatchEvoLog stream"));
    }

    c.prepare(*this);
    if (HasFatalFailure()) return;
    fake().control("fault", {{"rpc", c.rpc}, {"steps", json::array({{{"hang", true}}})}});
    auto held = std::async(std::launch::async, [&] { return c.call(*fs); });
    if (!await_held(c.rpc)) {
      fake().control("reset");  // ends whatever the call waits for instead
      return;
    }
    // The hold lasts until end_streams: the other entries answer before it ends, or never.
    auto served = std::async(std::launch::async, [this, &c] { return others(c.write); });
    const bool answered = served.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the other entries waited for the held call";
    if (!c.background) {
      EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the call was not held";
    }
    fake().control("end_streams");  // the held call fails over; its retry is answered
    EXPECT_EQ(served.get(), "");
    if (!orvixfs_core::testing::settles(held, "the held call, once the service let it go")) {
      fake().control("reset");
      return;
    }
    auto done = held.get();
    ASSERT_TRUE(done) << done.error().display();
    c.after(*this);
    fs.reset();
    ll.reset();
  }
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
