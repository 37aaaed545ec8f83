// A commit that the refresh after a stale write takes in, while the evolution-log stream is
// held, reaches the watchers once: from the refresh, not again from the evolution-log task.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/orvixfs-core/core_steps.h"
#include "tests/unit/orvixfs-core/fs_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

using namespace std::chrono_literals;

class RefreshEventsTest : public WidgetsFsTest {
 public:
  // Open (not ended, not cancelled) calls of `rpc`; `held`: only those held by a fault.
  std::size_t open_calls(const std::string& rpc, bool held = false) {
    std::size_t count = 0;
    const json journal = fake().control("journal", {{"rpc", rpc}});
    for (const auto& entry : journal["entries"]) {
      if (entry["status"].is_null() && !entry.value("cancelled", false) && (!held || entry.contains("fault"))) ++count;
    }
    return count;
  }
  // Polls `condition` (a state the test waits to reach, not a timing) for at most 30 s.
  template <class F>
  bool reaches(F&& condition) {
    for (int i = 0; i < 3000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }
  bool hints_seen(std::uint64_t op_id) {
    return reaches([&] {
      auto info = ll->realtime_watch_info("acme", "widgets");
      return info && info->highest_op_id >= op_id;
    });
  }
  // Another writer's commit of one new file, once the change-operation task has seen it.
  json commit(const std::string& path, const std::string& content) {
    const json applied = fake().control(
        "writer_apply",
        {{"repo", "acme/widgets"}, {"ops", json::array({{{"write_file", {{"path", path}, {"content", content}}}}})}});
    EXPECT_TRUE(hints_seen(applied["last_op_id"].get<std::uint64_t>()));
    return fake().control("writer_snapshot", {{"repo", "acme/widgets"}});
  }
  // The events received so far, as "path" or "path/**" (recursive).
  static std::vector<std::string> drain(orvix::platform::broadcast::Receiver<Invalidation>& rx) {
    std::vector<std::string> out;
    while (auto item = rx.try_recv()) out.push_back(item->path + (item->recursive ? "/**" : ""));
    return out;
  }
};

TEST_F(RefreshEventsTest, ACommitTakenInByTheStaleWriteRefreshReachesTheWatchersOnce) {
  build({{"a.txt", "a"}});
  ASSERT_EQ(read("/top/w/a.txt"), "a");
  ASSERT_TRUE(steps(ll).restart_realtime_if_needed("acme", "widgets"));
  ASSERT_TRUE(reaches([&] { return open_calls("WatchEvoLog") == 1 && open_calls("WatchChangeOps") == 1; }));
  auto rx = ll->watch_changes();

  // The evolution-log stream reconnects into a call the service holds.
  fake().control("fault", {{"rpc", "WatchEvoLog"}, {"steps", json::array({{{"hang", true}}})}});
  fake().control("end_streams", {{"rpc", "WatchEvoLog"}});
  ASSERT_TRUE(reaches([&] { return open_calls("WatchEvoLog", true) == 1; }));

  // Another writer commits k.txt; our write, made before it, is refused as stale and the
  // refresh takes the commit in.
  commit("k.txt", "theirs");
  const Bytes ours = bytes("ours");
  ASSERT_TRUE(fs->write_file("/top/w/a.txt", ours));
  EXPECT_EQ(read("/top/w/k.txt"), "theirs");
  EXPECT_EQ(drain(rx), std::vector<std::string>{"/top/w/k.txt"});

  // The evolution-log stream delivers the commit after all: no advance, no second event. The
  // next commit's events are the first to follow.
  fake().control("end_streams", {{"rpc", "WatchEvoLog"}});
  ASSERT_TRUE(reaches([&] { return open_calls("WatchEvoLog") == 1 && open_calls("WatchEvoLog", true) == 0; }));
  commit("m.txt", "more");
  std::vector<std::string> later;
  ASSERT_TRUE(reaches([&] {
    for (auto& event : drain(rx)) later.push_back(std::move(event));
    return std::ranges::find(later, "/top/w/m.txt") != later.end();
  }));
  // Our own write lands in the same commit.
  std::ranges::sort(later);
  EXPECT_EQ(later, (std::vector<std::string>{"/top/w/a.txt", "/top/w/m.txt"}));
  EXPECT_EQ(read("/top/w/m.txt"), "more");
  EXPECT_EQ(read("/top/w/a.txt"), "ours");
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
