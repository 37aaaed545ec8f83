// A publication step that begins while another call waits on the service waits for that call
// before it counts itself active: meanwhile reads and lookups of other entries go on.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "tests/unit/orvixfs-core/fs_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

using namespace std::chrono_literals;

class StepBesideHeldCallTest : public WidgetsFsTest {
 public:
  PublicationGate& gate() { return *ll->gates().gate("acme", "widgets"); }
  // stat, readText and readdir of cached entries other than the held call's; the first
  // failure, or "".
  std::string reads() {
    if (auto seen = fs->stat("/top/w/b.txt"); !seen) return "stat b.txt: " + seen.error().display();
    if (auto got = read("/top/w/b.txt"); got != "b") return "read b.txt: " + got;
    if (auto got = read("/top/w/d/c.txt"); got != "c") return "read d/c.txt: " + got;
    auto listed = fs->read_dir_entries("/top/w/d");
    if (!listed) return "readdir d: " + listed.error().display();
    if (listed->size() != 1) return "readdir d: " + std::to_string(listed->size()) + " entries";
    return "";
  }
};

TEST_F(StepBesideHeldCallTest, ReadsOfOtherEntriesDoNotWaitForTheCallAStepWaitsFor) {
  struct Call {
    const char* name;
    const char* rpc;
    std::function<std::expected<void, FsError>(OrvixFs&)> run;
    // The held entry once the call went through (after an own step: the call succeeded).
    std::function<void(StepBesideHeldCallTest&)> after;
    // An own createBookmark waits for this call in its flush of staged content, before its step.
    bool flushed_first = false;
  };
  auto missing = [](StepBesideHeldCallTest& t, const char* path) {
    auto seen = t.fs->lstat(path);
    EXPECT_TRUE(!seen && seen.error().get<FsError::NotFound>()) << path;
  };
  const std::vector<Call> calls = {
      {"upload", "ApplyOps",
       [](OrvixFs& fs) {
         const Bytes ours = bytes("ours");
         return fs.write_file("/top/w/a.txt", ours);
       },
       [](StepBesideHeldCallTest& t) { EXPECT_EQ(t.read("/top/w/a.txt"), "ours"); }, true},
      {"rm", "ApplyOps", [](OrvixFs& fs) { return fs.rm("/top/w/a.txt", false, false); },
       [&](StepBesideHeldCallTest& t) { missing(t, "/top/w/a.txt"); }},
      {"mv", "ApplyOps", [](OrvixFs& fs) { return fs.rename("/top/w/a.txt", "/top/w/z.txt"); },
       [&](StepBesideHeldCallTest& t) {
         missing(t, "/top/w/a.txt");
         EXPECT_EQ(t.read("/top/w/z.txt"), "a");
       }},
      {"chmod", "ApplyOps", [](OrvixFs& fs) { return fs.chmod("/top/w/a.txt", 0755); },
       [](StepBesideHeldCallTest& t) {
         auto seen = t.fs->stat("/top/w/a.txt");
         ASSERT_TRUE(seen) << seen.error().display();
         EXPECT_EQ(seen->mode, 0755);
       }},
      {"setMetadata", "SetXattrs",
       [](OrvixFs& fs) {
         return fs.set_metadata("/top/w/a.txt", {orvix_fs::MetadataUpdate{"k", "v"}});
       },
       [](StepBesideHeldCallTest& t) {
         auto got = t.fs->get_metadata("/top/w/a.txt");
         ASSERT_TRUE(got) << got.error().display();
         EXPECT_EQ(got->count("k") ? text(got->at("k")) : "", "v");
       }},
  };
  enum class Step : std::uint8_t { CollaboratorCommit, OwnBookmark };
  for (const auto& call : calls) {
    for (const Step step : {Step::CollaboratorCommit, Step::OwnBookmark}) {
      const bool own = step == Step::OwnBookmark;
      SCOPED_TRACE(std::string(call.name) + (own ? " beside an own createBookmark" : " beside a collaborator's commit"));
      fake().control("reset");
      build({{"a.txt", "a"}, {"b.txt", "b"}, {"d", {{"c.txt", "c"}}}});
      ASSERT_EQ(read("/top/w/b.txt"), "b");
      ASSERT_EQ(read("/top/w/d/c.txt"), "c");
      ASSERT_TRUE(fs->stat("/top/w/a.txt"));
      ASSERT_TRUE(fs->read_dir_entries("/top/w/d"));
      if (own) {
        // Something published since the last snapshot, for the bookmark's snapshot to record.
        const Bytes published = bytes("p");
        ASSERT_TRUE(fs->write_file("/top/w/p.txt", published));
      } else {
        ASSERT_TRUE(ll->realtime_ops().ensure_repo_opened("acme", "widgets"));
        ASSERT_TRUE(ll->realtime_ops().restart_realtime_if_needed("acme", "widgets"));
        ASSERT_TRUE(reaches([&] { return watching(); }));
      }

      fake().control("fault", {{"rpc", call.rpc}, {"steps", json::array({{{"hang", true}}})}});
      auto held = std::async(std::launch::async, [&] { return call.run(*fs); });
      ASSERT_TRUE(reaches([&] { return holding(call.rpc); }));
      std::future<std::expected<void, FsError>> own_step;
      // Whatever fails, the held call ends before the futures wait for it.
      struct Release {
        const char* rpc;
        ~Release() { fake().control("end_streams", {{"rpc", rpc}}); }
      } release{call.rpc};
      if (own) {
        own_step = std::async(std::launch::async, [&] { return fs->create_bookmark("acme", "widgets", "snap"); });
      } else {
        fake().control("writer_apply", {{"repo", "acme/widgets"},
                                        {"ops", json::array({{{"write_file", {{"path", "k.txt"}, {"content", "theirs"}}}}})},
                                        {"snapshot", true}});
      }
      // The step holds publish_lock and waits for the held call.
      const bool at_gate = !(own && call.flushed_first);
      if (at_gate) {
        ASSERT_TRUE(reaches([&] { return gate().waiting() == 1; })) << "the step never waited for the held call";
      }

      // The hold lasts until end_streams: the reads answer before it ends, or never.
      auto served = std::async(std::launch::async, [this] { return reads(); });
      EXPECT_EQ(served.wait_for(30s), std::future_status::ready) << "the reads waited for the held call";
      EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "the call was not held";
      EXPECT_EQ(gate().waiting(), at_gate ? 1u : 0u) << "the step stopped waiting";
      if (own) {
        EXPECT_EQ(own_step.wait_for(0s), std::future_status::timeout) << "createBookmark did not wait for the held call";
      }
      EXPECT_EQ(gate().active(), 0u);

      fake().control("end_streams", {{"rpc", call.rpc}});  // the held call fails over; its retry is answered
      EXPECT_EQ(served.get(), "");
      auto done = held.get();
      if (own) {
        ASSERT_TRUE(done) << done.error().display();
        auto made = own_step.get();
        ASSERT_TRUE(made) << made.error().display();
        call.after(*this);
        const json state = fake().control("repo_state", {{"repo", "acme/widgets"}});
        EXPECT_TRUE(state["bookmarks"].contains("snap"));
      } else {
        // The collaborator's commit made the held write stale, or it landed first; either way
        // the step takes the commit in once the call is over.
        ASSERT_TRUE(reaches([&] { return read("/top/w/k.txt") == "theirs"; }));
      }
      EXPECT_EQ(gate().waiting(), 0u);
      fs.reset();
      ll.reset();
    }
  }
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
