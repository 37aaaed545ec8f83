// What a whole-file write or append leaves, by what the service's answer says of its bytes:
// took them (the call resolves), did not apply them (it rejects and is taken back, a file it
// created going locally), or says nothing (it rejects as transient and the bytes stay staged for
// the background publisher). The client runs with a 1 s retry budget and the scripted answers
// come just past it, so that no timer tied to the budget can settle a call.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "tests/unit/orvixfs-core/fs_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

constexpr std::string_view kKeptSuffix =
    "; the bytes stay staged here and the background publisher keeps sending them while this file system lives; they "
    "are lost if it ends first; do not repeat an append";

class WriteOutcomeTest : public WidgetsFsTest {
 protected:
  const std::string layout = R"({"/top/w": )" + repo_spec("widgets", "rw") + "}";

  void SetUp() override {
    WidgetsFsTest::SetUp();
    seed("widgets", {{"a.txt", "committed"}});
    ll = mount();
    ASSERT_NE(ll, nullptr);
    fs = std::make_unique<OrvixFs>(ll);
  }
  std::shared_ptr<OrvixLL> mount() {
    RuntimeOptions opts = options(layout);
    orvix_dev::client::RetryConfig retry;
    retry.initial_interval = std::chrono::milliseconds(50);
    retry.max_interval = std::chrono::milliseconds(200);
    retry.max_elapsed_time = std::chrono::seconds(1);
    opts.retry = retry;
    auto built = FsTest::build(std::move(opts));
    EXPECT_TRUE(built) << (built ? "" : built.error().display());
    return built ? *built : nullptr;
  }
  // The file in the service's newest change; null when absent.
  json service_file(const std::string& path) {
    auto state = fake().control("repo_state", {{"repo", "acme/widgets"}});
    json found;
    for (const auto& change : state["changes"]) {
      if (change["files"].contains(path)) found = change["files"][path];
    }
    return found;
  }
  std::string service_text(const std::string& path) {
    const json file = service_file(path);
    return file.is_null() ? "<absent>" : file["text"].get<std::string>();
  }
  static std::string read_with(OrvixFs& on, std::string_view path) {
    auto got = on.read_file(path);
    return got ? text(*got) : "<absent>";
  }
  // Whether the ApplyOps journal holds a removal.
  bool removal_sent() { return requests("ApplyOps").dump().find("\"remove\"") != std::string::npos; }
  // Holds the next ApplyOps call open and returns once the service has it.
  template <class F>
  auto start_held(F&& start) {
    fake().control("fault", {{"rpc", "ApplyOps"}, {"steps", json::array({{{"hang", true}}})}});
    auto held = std::async(std::launch::async, std::forward<F>(start));
    while (!holding("ApplyOps")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return held;
  }
};

enum class Said { Took, NotApplied, Nothing };

TEST_F(WriteOutcomeTest, EachAnswerDecidesWhatACallLeaves) {
  // Past the budget: the frame sends no second attempt of its own.
  const auto late = [](const char* status) { return json::array({{{"delay_ms", 1100}, {"status", status}, {"times", 12}}}); };
  struct Answer {
    const char* name;
    json steps;
    Said said;
    bool applied = false;  // the service holds the bytes although it said nothing
    json policy = nullptr;
  };
  const Answer answers[] = {
      {"OK", json::array({{{"pass", true}}}), Said::Took},
      {"OK after one UNAVAILABLE", json::array({{{"status", "UNAVAILABLE"}}}), Said::Took},
      {"FAILED_PRECONDITION", json::array({{{"status", "FAILED_PRECONDITION"}}}), Said::NotApplied},
      {"UNAUTHENTICATED", json::array({{{"status", "UNAUTHENTICATED"}}}), Said::NotApplied},
      {"too large to send", json::array(), Said::NotApplied, false, {{"max_request_message_bytes", 8}}},
      {"UNAVAILABLE past the budget", late("UNAVAILABLE"), Said::Nothing},
      {"DEADLINE_EXCEEDED past the budget", late("DEADLINE_EXCEEDED"), Said::Nothing},
      {"INTERNAL past the budget", late("INTERNAL"), Said::Nothing},
      {"UNKNOWN", late("UNKNOWN"), Said::Nothing},
      {"CANCELLED", json::array({{{"status", "CANCELLED"}, {"times", 12}}}), Said::Nothing},
      {"applied, reply lost",
       json::array({{{"lose_reply", true}, {"delay_ms", 1100}, {"status", "UNAVAILABLE"}},
                    {{"delay_ms", 1100}, {"status", "UNAVAILABLE"}, {"times", 12}}}),
       Said::Nothing, true},
      {"stale through every attempt",
       json::array(
           {{{"status", "ABORTED"}, {"message", "expected_last_op_id does not match current change state"}, {"times", 12}}}),
       Said::Nothing},
  };
  struct Kind {
    const char* name;
    bool append;
    bool new_file;
    const char* data;
  };
  const Kind kinds[] = {
      {"writeText", false, false, "+line"},
      {"appendText", true, false, "+line"},
      {"a new file", false, true, "+line"},
      {"an empty new file", false, true, ""},
  };
  int n = 0;
  for (const Answer& answer : answers) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(answer.name) + ", " + kind.name);
      const std::string name = kind.new_file ? "new" + std::to_string(n++) + ".txt" : "a.txt";
      const std::string path = "/top/w/" + name;
      const std::string before = read_with(*fs, path);
      const std::string before_service = service_text(name);
      const std::string written = kind.append ? before + kind.data : kind.data;
      const Bytes data = bytes(kind.data);

      if (!answer.policy.is_null()) fake().control("set_policy", answer.policy);
      if (!answer.steps.empty()) fake().control("fault", {{"rpc", "ApplyOps"}, {"steps", answer.steps}});
      auto called = kind.append ? fs->append_file(path, data) : fs->write_file(path, data);
      // Right after, while the service still answers as scripted.
      const std::string service_now = service_text(name);
      fake().control("clear_faults");
      if (!answer.policy.is_null()) fake().control("set_policy", {{"max_request_message_bytes", 0}});

      const std::string seen = read_with(*fs, path);
      auto stat = walk(*ll, path);
      switch (answer.said) {
        case Said::Took:
          ASSERT_TRUE(called) << called.error().display();
          EXPECT_EQ(seen, written);
          EXPECT_EQ(service_now, written);
          break;
        case Said::NotApplied:
          ASSERT_FALSE(called);
          EXPECT_EQ(called.error().error_class(), errors::ErrorClass::BadInput) << called.error().display();
          EXPECT_EQ(called.error().display().find(kKeptSuffix), std::string::npos) << called.error().display();
          EXPECT_EQ(seen, before);
          EXPECT_EQ(stat.has_value(), !kind.new_file);
          if (stat) {
            EXPECT_EQ(stat->attr.size, before.size());
          }
          EXPECT_EQ(service_now, before_service);
          break;
        case Said::Nothing:
          ASSERT_FALSE(called);
          EXPECT_EQ(called.error().error_class(), errors::ErrorClass::Transient) << called.error().display();
          EXPECT_TRUE(called.error().display().ends_with(kKeptSuffix)) << called.error().display();
          EXPECT_GT(called.error().display().size(), kKeptSuffix.size()) << "the cause comes first";
          EXPECT_EQ(seen, written);
          ASSERT_TRUE(stat) << stat.error().display();
          EXPECT_EQ(stat->attr.size, written.size());
          EXPECT_EQ(service_now, answer.applied ? written : before_service);
          break;
      }
      // The background publisher's turn: what stayed staged lands once, nothing else is sent.
      auto saved = ll->vcs_ops().flush_and_snapshot("acme", "widgets");
      ASSERT_TRUE(saved) << saved.error().display();
      const std::string expected = answer.said == Said::NotApplied ? before : written;
      EXPECT_EQ(service_text(name), answer.said == Said::NotApplied ? before_service : written);
      auto fresh = mount();
      ASSERT_NE(fresh, nullptr);
      OrvixFs fresh_fs(fresh);
      EXPECT_EQ(read_with(fresh_fs, path), expected);
    }
  }
  EXPECT_FALSE(removal_sent()) << "a take-back never sends a removal";
}

// A refused first upload of a file this call created goes locally only: another writer that made
// a file at the same path meanwhile keeps it.
TEST_F(WriteOutcomeTest, ARefusedNewFileLeavesAnotherWritersFileAtItsPath) {
  auto held = start_held([&] { return fs->write_file("/top/w/n.txt", bytes("ours")); });
  fake().control("writer_apply", {{"repo", "acme/widgets"},
                                  {"ops", json::array({{{"write_file", {{"path", "n.txt"}, {"content", "theirs"}}}}})}});
  fake().control("end_streams", {{"status", "FAILED_PRECONDITION"}, {"rpc", "ApplyOps"}});
  auto called = held.get();
  ASSERT_FALSE(called);
  EXPECT_FALSE(removal_sent());
  EXPECT_EQ(service_text("n.txt"), "theirs");
  EXPECT_NE(read_with(*fs, "/top/w/n.txt"), "ours");
  auto saved = ll->vcs_ops().flush_and_snapshot("acme", "widgets");
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(service_text("n.txt"), "theirs");
}

// A refused new file whose parent another writer turned into a file meanwhile leaves nothing
// staged behind: the repository's checkpoint flush succeeds, and the file is never published.
TEST_F(WriteOutcomeTest, ARefusedFileBelowAParentMadeAFileElsewhereLeavesNoOrphan) {
  auto held = start_held([&] { return fs->write_file("/top/w/d/n.txt", bytes("ours")); });
  fake().control("writer_apply", {{"repo", "acme/widgets"},
                                  {"ops", json::array({{{"write_file", {{"path", "d"}, {"content", "a file"}}}}})},
                                  {"snapshot", true}});
  fake().control("end_streams", {{"status", "PERMISSION_DENIED"}, {"rpc", "ApplyOps"}});
  auto called = held.get();
  ASSERT_FALSE(called);
  auto saved = ll->vcs_ops().flush_and_snapshot("acme", "widgets");
  ASSERT_TRUE(saved) << saved.error().display();
  saved = ll->vcs_ops().flush_and_snapshot("acme", "widgets");
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_TRUE(service_file("d/n.txt").is_null());
  EXPECT_EQ(service_text("d"), "a file");
  EXPECT_FALSE(removal_sent());
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
