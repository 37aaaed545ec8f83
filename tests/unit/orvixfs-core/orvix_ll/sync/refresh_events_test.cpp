// A commit that the refresh after a stale write takes in, or resets after the evolution-log
// task's reset of it failed, reaches the watchers once: from the refresh, not again from the task.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/orvixfs-core/fs_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

using namespace std::chrono_literals;

// The core's resets, failing while `failing` is set.
class FailingResets : public RepoResets {
 public:
  std::expected<void, LlError> reset_repo_state(OrvixLL& ll, std::string_view org, std::string_view repo,
                                                const vcs_proto::TreeOid& root) override {
    if (failing) return std::unexpected(LlError::internal("scripted reset failure"));
    return core_->reset_repo_state(ll, org, repo, root);
  }
  std::expected<void, LlError> reset_after_commit_advance(OrvixLL& ll, std::string_view org, std::string_view repo,
                                                          const InvalidationBase& base, const vcs_proto::TreeOid& root) override {
    if (failing) return std::unexpected(LlError::internal("scripted reset failure"));
    return core_->reset_after_commit_advance(ll, org, repo, base, root);
  }
  std::expected<void, LlError> selective_reset_repo_state(OrvixLL& ll, std::string_view org, std::string_view repo,
                                                          const DrainedHints& hints, const vcs_proto::TreeOid& root) override {
    if (failing) return std::unexpected(LlError::internal("scripted reset failure"));
    return core_->selective_reset_repo_state(ll, org, repo, hints, root);
  }
  std::atomic<bool> failing = false;

 private:
  std::shared_ptr<RepoResets> core_ = core_repo_resets();
};

class RefreshEventsTest : public WidgetsFsTest {
 public:
  bool hints_seen(std::uint64_t op_id) {
    return reaches([&] {
      auto info = ll->realtime_ops().realtime_watch_info("acme", "widgets");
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
  // The realtime pair of acme/widgets, its streams open. Opening the repository started a pair,
  // which the restart replaces: the new pair counts as open only once its own calls arrived and
  // the old pair's were cancelled, or the faults scripted next could meet the new pair's first
  // calls instead of its reconnects.
  void watch() {
    ASSERT_EQ(read("/top/w/a.txt"), "a");
    ASSERT_TRUE(reaches([&] { return open_calls("WatchEvoLog") == 1 && open_calls("WatchChangeOps") == 1; }));
    const std::size_t evolog = calls("WatchEvoLog");
    const std::size_t change_ops = calls("WatchChangeOps");
    ASSERT_TRUE(ll->realtime_ops().restart_realtime_if_needed("acme", "widgets"));
    ASSERT_TRUE(reaches([&] {
      return calls("WatchEvoLog") == evolog + 1 && calls("WatchChangeOps") == change_ops + 1 && open_calls("WatchEvoLog") == 1 &&
             open_calls("WatchChangeOps") == 1;
    }));
  }
  // Ends the held evolution-log stream; the task reconnects and reads on.
  void release_evolog() {
    fake().control("end_streams", {{"rpc", "WatchEvoLog"}});
    ASSERT_TRUE(reaches([&] { return open_calls("WatchEvoLog") == 1 && open_calls("WatchEvoLog", true) == 0; }));
  }
  // The events of another writer's next commit (m.txt; our a.txt write lands in it too), once
  // they arrived: nothing of an earlier commit comes before them.
  void next_commit_is_named_alone(orvix::platform::broadcast::Receiver<Invalidation>& rx) {
    commit("m.txt", "more");
    std::vector<std::string> later;
    ASSERT_TRUE(reaches([&] {
      for (auto& event : drain(rx)) later.push_back(std::move(event));
      return std::ranges::find(later, "/top/w/m.txt") != later.end();
    }));
    std::ranges::sort(later);
    EXPECT_EQ(later, (std::vector<std::string>{"/top/w/a.txt", "/top/w/m.txt"}));
    EXPECT_EQ(read("/top/w/m.txt"), "more");
    EXPECT_EQ(read("/top/w/a.txt"), "ours");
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
  watch();
  auto rx = ll->realtime_ops().watch_changes();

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

  // The evolution-log stream delivers the commit after all: no advance, no second event.
  release_evolog();
  next_commit_is_named_alone(rx);
}

TEST_F(RefreshEventsTest, ACommitWhoseResetFailedIsNamedOnceByTheRefreshThatResetsIt) {
  auto resets = std::make_shared<FailingResets>();
  build({{"a.txt", "a"}});
  ll->realtime_ops().set_repo_resets(resets);
  watch();
  auto rx = ll->realtime_ops().watch_changes();

  // The evolution-log task's reset of k.txt's commit fails; its reconnect is held.
  fake().control("fault", {{"rpc", "WatchEvoLog"}, {"steps", json::array({{{"hang", true}}})}});
  resets->failing = true;
  commit("k.txt", "theirs");
  ASSERT_TRUE(reaches([&] { return ll->realtime_ops().pending_reset("acme", "widgets").has_value(); }));
  ASSERT_TRUE(reaches([&] { return open_calls("WatchEvoLog", true) == 1; }));
  resets->failing = false;
  EXPECT_EQ(drain(rx), std::vector<std::string>{});

  // Our stale write's refresh resets the view onto the commit; the hints went with the failed
  // reset, so the events name the mount root.
  const Bytes ours = bytes("ours");
  ASSERT_TRUE(fs->write_file("/top/w/a.txt", ours));
  EXPECT_EQ(read("/top/w/k.txt"), "theirs");
  EXPECT_FALSE(ll->realtime_ops().pending_reset("acme", "widgets").has_value());
  EXPECT_EQ(drain(rx), std::vector<std::string>{"/top/w/**"});

  // The event the task failed on arrives again: it is reset already, and named once.
  release_evolog();
  next_commit_is_named_alone(rx);
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
