// The realtime synchronisation against the fake service: watch tasks, commit advances made by
// another writer, the reset choice, stale writes, reconnect delays and repairs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "orvix-dev/client/vcs/writes/change_metadata.h"
#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "orvixfs-core/runtime_options.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "platform/tasks/task_pool.h"
#include "tests/unit/platform/recording_subscriber.h"
#include "tests/support/fake_service_suite.h"

namespace orvixfs_core::orvix_ll {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using orvix::platform::testing::RecordingSubscriber;
namespace tracing = orvix::platform::tracing;

struct ResetCall {
  std::string kind;  // "full", "selective", "advance"
  std::optional<DrainedHints> hints;
  std::optional<InvalidationBase> base;
};

// Records the resets chosen; a kind can be made to fail a number of times.
class RecordingResets : public RepoResets {
 public:
  std::expected<void, LlError> reset_repo_state(OrvixLL&, std::string_view, std::string_view,
                                                const vcs_proto::TreeOid&) override {
    return note({"full", std::nullopt, std::nullopt});
  }
  std::expected<void, LlError> reset_after_commit_advance(OrvixLL&, std::string_view, std::string_view,
                                                          const InvalidationBase& base, const vcs_proto::TreeOid&) override {
    return note({"advance", std::nullopt, base});
  }
  std::expected<void, LlError> selective_reset_repo_state(OrvixLL&, std::string_view, std::string_view, const DrainedHints& hints,
                                                          const vcs_proto::TreeOid&) override {
    return note({"selective", hints, std::nullopt});
  }
  void fail(const std::string& kind, int times) {
    std::lock_guard lock(mutex_);
    failing_kind_ = kind;
    failures_ = times;
  }
  std::vector<ResetCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& call : calls()) out.push_back(call.kind);
    return out;
  }

 private:
  std::expected<void, LlError> note(ResetCall call) {
    std::lock_guard lock(mutex_);
    const std::string kind = call.kind;
    calls_.push_back(std::move(call));
    if (kind == failing_kind_ && failures_ > 0) {
      --failures_;
      return std::unexpected(LlError::internal("scripted reset failure"));
    }
    return {};
  }
  std::mutex mutex_;
  std::vector<ResetCall> calls_;
  std::string failing_kind_;
  int failures_ = 0;
};

// A clock whose time moves only when told; waits are recorded and end at once (after a short real
// pause on the timer queue, so a failing task does not spin), or, while held, last until released
// or stopped. The tasks share its ownership: one that is still winding down never reads a clock
// that is gone.
struct ManualClock : std::enable_shared_from_this<ManualClock> {
  // A held wait: its registration on the timer queue ends when `release` is requested.
  struct Held {
    std::stop_source release;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
  };

  std::atomic<std::int64_t> offset_ms{0};
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::shared_ptr<Held>> held;
  bool hold = false;
  const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();

  RealtimeClock clock() {
    return RealtimeClock{
        .now = [self = shared_from_this()] { return self->base + std::chrono::milliseconds(self->offset_ms.load()); },
        .after =
            [self = shared_from_this()](std::chrono::milliseconds delay, std::stop_token stop,
                                        orvix::platform::TimerQueue::Callback then) {
              auto& queue = orvix::platform::TimerQueue::shared();
              std::unique_lock lock(self->mutex);
              self->sleeps.push_back(delay);
              if (!self->hold) {
                lock.unlock();
                queue.schedule(orvix::platform::SteadyClock::now() + 5ms, std::move(stop), std::move(then));
                return;
              }
              auto wait = std::make_shared<Held>();
              self->held.push_back(wait);
              lock.unlock();
              wait->on_stop.emplace(stop, [release = &wait->release] { release->request_stop(); });
              queue.schedule(orvix::platform::SteadyClock::now() + 24h, wait->release.get_token(),
                             [self, wait, stop, then = std::move(then)](bool) mutable {
                               {
                                 std::lock_guard guard(self->mutex);
                                 std::erase(self->held, wait);
                               }
                               then(!stop.stop_requested());
                             });
            },
    };
  }
  std::vector<std::chrono::milliseconds> recorded() {
    std::lock_guard lock(mutex);
    return sleeps;
  }
  void hold_sleeps(bool on) {
    std::vector<std::shared_ptr<Held>> released;
    {
      std::lock_guard lock(mutex);
      hold = on;
      if (!on) released = held;
    }
    for (auto& wait : released) wait->release.request_stop();
  }
  // Waits held now.
  std::size_t parked_now() {
    std::lock_guard lock(mutex);
    return held.size();
  }
};

// The text of an event's field, or none.
std::optional<std::string> field_text(const orvix::platform::testing::RecordedEvent& event, std::string_view name) {
  for (const auto& field : event.fields) {
    if (field.name == name && field.value.is_string()) return field.value.get<std::string>();
  }
  return std::nullopt;
}

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class RealtimeTest : public orvix::testing::FakeServiceSuite {
 protected:
  void SetUp() override {
    FakeServiceSuite::SetUp();
    fake().control("seed", {{"org", "acme"}, {"name", "widgets"}, {"files", {{"a.txt", "alpha"}}}});
    fake().control("seed", {{"org", "acme"}, {"name", "gadgets"}, {"files", {{"g.txt", "gamma"}}}});
    pool_ = std::make_shared<orvix::platform::TaskPool>(
        orvix::platform::TaskPoolOptions{.name = "orvix-napi-background", .min_threads = 1, .max_threads = 32});
  }
  void TearDown() override {
    clock_->hold_sleeps(false);
    ll_.reset();
    // The pool outlives this test while a task still holds the file system (whose spawner holds
    // the pool): its shutdown joins every task, so none runs on into the next test.
    pool_->shutdown();
    pool_.reset();
  }

  // A file system over `layout`; the watchers of its repositories are restarted with the
  // manual clock and the recording resets.
  void build(const std::string& layout, const std::vector<std::string>& repos) {
    auto options = RuntimeOptions::build("acme", fake().token(), layout, {}, fake().base_url(), std::nullopt);
    ASSERT_TRUE(options.has_value()) << options.error().display();
    options->prefetch_enabled = false;
    auto pool = pool_;
    // The hooks see the spawns made on the test's thread, not the sweeps and reconnects that the
    // timer queue's thread starts.
    TaskSpawner spawner = [pool, this, running = running_,
                           test_thread = std::this_thread::get_id()](std::function<void(std::stop_token)> task) {
      const bool hooked = std::this_thread::get_id() == test_thread;
      if (hooked && spawn_hook_) spawn_hook_();
      auto handle = pool->spawn([running, task = std::move(task)](std::stop_token stop) {
        ++*running;
        task(stop);
        --*running;
      });
      if (hooked && after_spawn_hook_) after_spawn_hook_();
      return handle;
    };
    auto ll = OrvixLL::new_with_runtime_options(std::move(*options), spawner, nullptr);
    ASSERT_TRUE(ll.has_value()) << ll.error().display();
    ll_ = *ll;
    ll_->realtime_ops().set_repo_resets(resets_);
    ll_->realtime_ops().set_realtime_clock(clock_->clock());
    for (const auto& repo : repos) {
      ASSERT_TRUE(ll_->realtime_ops().ensure_repo_opened("acme", repo).has_value());
      ASSERT_TRUE(ll_->realtime_ops().restart_realtime_if_needed("acme", repo).has_value());
    }
    ASSERT_TRUE(streams_open(repos.size()));
  }

  // Waits until `n` streams of each watch call are open (and no more).
  bool streams_open(std::size_t n) {
    return eventually([&] { return open_calls("WatchEvoLog") == n && open_calls("WatchChangeOps") == n; });
  }

  json writer_apply(const std::string& repo, json ops, bool snapshot) {
    return fake().control("writer_apply", {{"repo", "acme/" + repo}, {"ops", std::move(ops)}, {"snapshot", snapshot}});
  }
  static json write_op(const std::string& path, const std::string& content) {
    return {{"write_file", {{"path", path}, {"content", content}}}};
  }
  // Waits until the registration has seen the operation `op_id`.
  bool hints_seen(const std::string& repo, std::uint64_t op_id) {
    return eventually([&] {
      auto info = ll_->realtime_ops().realtime_watch_info("acme", repo);
      return info && info->highest_op_id >= op_id;
    });
  }
  std::vector<Invalidation> receive(orvix::platform::broadcast::Receiver<Invalidation>& rx, std::size_t n) {
    std::vector<Invalidation> out;
    eventually([&] {
      while (auto item = rx.try_recv()) out.push_back(*item);
      return out.size() >= n;
    });
    return out;
  }

  std::shared_ptr<orvix::platform::TaskPool> pool_;
  std::shared_ptr<RecordingResets> resets_ = std::make_shared<RecordingResets>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);  // tasks on a worker
  std::function<void()> spawn_hook_;
  std::function<void()> after_spawn_hook_;
  std::shared_ptr<OrvixLL> ll_;
};

const char* kNestedMount =
    R"({"/x": {"kind": "repo", "name": "widgets", "mode": "rw", "subPaths": {"sub": ["repo", "gadgets", "ro"]}}})";

TEST_F(RealtimeTest, AnotherWritersCommitResetsSelectivelyAndNamesThePathsUnderTheMount) {
  build(kNestedMount, {"widgets", "gadgets"});
  auto rx = ll_->realtime_ops().watch_changes();
  auto applied = writer_apply("widgets", {write_op("a.txt", "changed"), write_op("sub/f.txt", "new")}, false);
  ASSERT_TRUE(hints_seen("widgets", applied["last_op_id"].get<std::uint64_t>()));
  fake().control("writer_snapshot", {{"repo", "acme/widgets"}});

  auto events = receive(rx, 1);
  // sub/f.txt lies inside the nested mount of gadgets, which shows another repository there.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].path, "/x/a.txt");
  EXPECT_FALSE(events[0].recursive);
  auto calls = resets_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "selective");
  EXPECT_EQ(calls[0].hints, (DrainedHints{{"a.txt", false}, {"sub/f.txt", false}}));
  // The checkout followed the commit, the gate's base and the op positions with it.
  auto state = fake().control("repo_state", {{"repo", "acme/widgets"}});
  const auto& change = state["changes"][0];
  auto checkout = ll_->data()->refresh_change("acme", "widgets");
  ASSERT_TRUE(checkout.has_value());
  EXPECT_EQ(checkout->commit_oid.to_hex(), change["commit_oid"].get<std::string>());
  auto base = ll_->gates().gate("acme", "widgets")->write_base();
  EXPECT_EQ(base.commit_id.to_hex(), change["commit_oid"].get<std::string>());
  EXPECT_EQ(base.snapshot_op_id, change["compacted_through_op_id"].get<std::uint64_t>());
  auto repo_state = ll_->data()->repo_state("acme", "widgets");
  ASSERT_TRUE(repo_state.has_value());
  EXPECT_EQ((*repo_state)->client->last_seen_op_id(), change["compacted_through_op_id"].get<std::uint64_t>());

  // The nested repository's own change is named below the nested mount.
  auto other = writer_apply("gadgets", {write_op("g.txt", "changed")}, false);
  ASSERT_TRUE(hints_seen("gadgets", other["last_op_id"].get<std::uint64_t>()));
  fake().control("writer_snapshot", {{"repo", "acme/gadgets"}});
  events = receive(rx, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].path, "/x/sub/g.txt");
}

TEST_F(RealtimeTest, ACommitWithoutRecordedHintsResetsAgainstTheNewCommitAndNamesTheMountRoots) {
  build(R"({"/x": ["repo", "widgets", "rw"]})", {"widgets"});
  auto rx = ll_->realtime_ops().watch_changes();
  // The description alone makes a commit that covers no operation.
  fake().control("writer_describe", {{"repo", "acme/widgets"}, {"message", "renamed"}});
  auto events = receive(rx, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].path, "/x");
  EXPECT_TRUE(events[0].recursive);
  EXPECT_EQ(resets_->kinds(), (std::vector<std::string>{"advance"}));
}

TEST_F(RealtimeTest, AFailedResetIsRetriedAlsoByARestartedTaskPair) {
  build(R"({"/x": ["repo", "widgets", "rw"]})", {"widgets"});
  resets_->fail("advance", 1);
  // The failed pair's wait before its own retry lasts until the restart stops it, so the retry
  // is the restarted pair's (after 5 ms the failed pair would retry first, unseen).
  clock_->hold_sleeps(true);
  fake().control("writer_describe", {{"repo", "acme/widgets"}, {"message", "one"}});
  ASSERT_TRUE(
      eventually([&] { return ll_->realtime_ops().pending_reset("acme", "widgets").has_value() && clock_->parked_now() == 1; }));
  // The checkout moved before the failed reset; the mark survives a restart of the pair and
  // the new evolution-log task resets the view first.
  auto rx = ll_->realtime_ops().watch_changes();
  ASSERT_TRUE(ll_->realtime_ops().restart_realtime_if_needed("acme", "widgets").has_value());
  auto events = receive(rx, 1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].path, "/x");
  EXPECT_TRUE(eventually([&] { return !ll_->realtime_ops().pending_reset("acme", "widgets").has_value(); }));
  auto kinds = resets_->kinds();
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds.front(), "advance");
  EXPECT_EQ(kinds.back(), "advance");
}

TEST_F(RealtimeTest, WritesAndFlushesCompleteWhileAFailingResetWaitsToRetry) {
  build(R"({"/x": ["repo", "widgets", "rw"]})", {"widgets"});
  resets_->fail("advance", 1'000'000);
  clock_->hold_sleeps(true);  // every wait before a retry lasts until released
  fake().control("writer_describe", {{"repo", "acme/widgets"}, {"message", "one"}});
  ASSERT_TRUE(
      eventually([&] { return ll_->realtime_ops().pending_reset("acme", "widgets").has_value() && clock_->parked_now() == 1; }));
  // A restarted pair takes the failed reset over and waits to retry it in turn.
  const std::size_t failed = resets_->calls().size();
  ASSERT_TRUE(ll_->realtime_ops().restart_realtime_if_needed("acme", "widgets").has_value());
  ASSERT_TRUE(eventually([&] { return resets_->calls().size() > failed && clock_->parked_now() == 1; }));
  // Neither the change-op task's open stream nor the task waiting to retry holds a worker.
  EXPECT_TRUE(eventually([&] { return running_->load() == 0; }));

  std::atomic<bool> done{false};
  std::optional<LlError> error;
  std::thread writer([&] {
    auto result = [&]() -> std::expected<void, LlError> {
      auto mount = ll_->lookup_ops().lookup(ll_->acquire_inode(ROOT_ADDR), "x");
      if (!mount) return std::unexpected(std::move(mount.error()));
      auto file = ll_->lookup_ops().lookup(mount->inode, "a.txt");
      if (!file) return std::unexpected(std::move(file.error()));
      const std::string content = "local";
      auto wrote = ll_->staging_ops().write(file->inode, 0,
                                            std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
      if (!wrote) return std::unexpected(std::move(wrote.error()));
      return ll_->staging_ops().flush_file(file->inode);
    }();
    if (!result) error = std::move(result.error());
    done = true;
  });
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  clock_->hold_sleeps(false);
  writer.join();
  EXPECT_FALSE(error.has_value()) << error->display();
  // A reset that works again settles the mark.
  resets_->fail("advance", 0);
  EXPECT_TRUE(eventually([&] { return !ll_->realtime_ops().pending_reset("acme", "widgets").has_value(); }));
}

TEST_F(RealtimeTest, ADroppedFileSystemWithdrawsAWaitingReconnectAndAPendingRead) {
  build(R"({"/x": ["repo", "widgets", "rw"]})", {"widgets"});
  fake().control("fault", {{"rpc", "WatchEvoLog"}, {"steps", {{{"status", "UNAVAILABLE"}, {"times", 1000}}}}});
  clock_->hold_sleeps(true);
  ASSERT_TRUE(ll_->realtime_ops().restart_realtime_if_needed("acme", "widgets").has_value());
  ASSERT_TRUE(eventually([&] { return clock_->parked_now() >= 1; }));
  ll_.reset();  // no release: the cancellation ends the wait and the change-op stream's read
  EXPECT_TRUE(eventually([&] { return clock_->parked_now() == 0 && running_->load() == 0; }));
  EXPECT_TRUE(streams_open(0));
}

TEST_F(RealtimeTest, OurOwnSnapshotIsNotTakenForAnotherWritersAdvance) {
  build(R"({"/x": ["repo", "widgets", "rw"]})", {"widgets"});
  auto rx = ll_->realtime_ops().watch_changes();
  auto state = ll_->data()->repo_state("acme", "widgets");
  ASSERT_TRUE(state.has_value());
  auto checkout = ll_->data()->refresh_change("acme", "widgets");
  ASSERT_TRUE(checkout.has_value());
  const json own = writer_apply("widgets", {write_op("own.txt", "ours")}, false);
  // Its hint is buffered before any commit comes: the first commit's reset takes it, and the
  // later one's is an advance against that commit.
  ASSERT_TRUE(hints_seen("widgets", own["last_op_id"].get<std::uint64_t>()));
  {
    auto guard = ll_->gates().gate("acme", "widgets")->begin_publication();
    auto snap = orvix_dev::client::vcs::snapshot(*(*state)->client, checkout->change_id, "ours");
    ASSERT_TRUE(snap.has_value()) << snap.error().display();
    ASSERT_TRUE(ll_->realtime_ops()
                    .record_own_snapshot("acme", "widgets", checkout->change_id, snap->evolog_id, *snap->commit_oid,
                                         snap->compacted_through_op_id)
                    .has_value());
  }
  // The next commits are another writer's; only they reset the view. The entries are taken in
  // order: once the later one's reset ran, whatever ours would have caused came before it.
  fake().control("writer_describe", {{"repo", "acme/widgets"}, {"message", "theirs"}});
  const json later = fake().control("writer_describe", {{"repo", "acme/widgets"}, {"message", "later"}});
  auto reset_at = [&](const json& commit) {
    for (const auto& call : resets_->calls()) {
      if (call.base && call.base->commit_oid.to_hex() == commit["commit_oid"]) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] { return reset_at(later); }));
  EXPECT_EQ(resets_->calls().size(), 2u) << "one reset for each of their commits, none for ours";
  EXPECT_EQ(receive(rx, 2).size(), 2u);
}

TEST_F(RealtimeTest, ReconnectDelaysGrowWithQuickFailuresAndStartOverAfterAnEvent) {
  build(R"({"/x": ["repo", "widgets", "rw"]})", {"widgets"});
  const auto before = calls("WatchEvoLog");
  fake().control("fault", {{"rpc", "WatchEvoLog"}, {"steps", {{{"status", "UNAVAILABLE"}, {"times", 7}}}}});
  ASSERT_TRUE(ll_->realtime_ops().restart_realtime_if_needed("acme", "widgets").has_value());
  ASSERT_TRUE(eventually([&] { return calls("WatchEvoLog") >= before + 8; }));
  // Both tasks sleep through the same clock; the change-op stream stays open, so every
  // recorded sleep here is the evolution-log task's.
  // A slow start can add a sleep of the replaced task pair before them: the seven failures of
  // this pair are the last seven sleeps.
  auto sleeps = clock_->recorded();
  ASSERT_GE(sleeps.size(), 7u);
  const std::size_t first = sleeps.size() - 7;
  const std::int64_t lows[] = {500, 1000, 2000, 4000, 8000, 15000, 15000};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_GE(sleeps[first + i].count(), lows[i]) << i;
    EXPECT_LE(sleeps[first + i].count(), std::min<std::int64_t>(2 * lows[i], 30000)) << i;
  }
}

// The replayed event of a failed reset does not start the delays over; the event whose reset
// works does.
TEST_F(RealtimeTest, AResetThatKeepsFailingIsRetriedAfterGrowingDelays) {
  build(R"({"/x": ["repo", "widgets", "rw"]})", {"widgets"});
  resets_->fail("advance", 4);
  fake().control("writer_describe", {{"repo", "acme/widgets"}, {"message", "one"}});
  ASSERT_TRUE(eventually([&] { return resets_->calls().size() == 5 && !ll_->realtime_ops().pending_reset("acme", "widgets"); }));
  resets_->fail("advance", 1);
  fake().control("writer_describe", {{"repo", "acme/widgets"}, {"message", "two"}});
  ASSERT_TRUE(eventually([&] { return resets_->calls().size() == 7 && !ll_->realtime_ops().pending_reset("acme", "widgets"); }));
  // The last five sleeps are the evolution-log task's: the change-op stream stays open. The four
  // failures' delays grow (a slow start may have begun the growth one step early), and the event
  // whose reset works starts them over.
  const auto sleeps = clock_->recorded();
  ASSERT_GE(sleeps.size(), 5u);
  const std::size_t before = sleeps.size() - 5;
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_GE(sleeps[before + i].count(), sleeps[before + i - 1].count()) << i;
  }
  EXPECT_GE(sleeps[before].count(), 500);
  EXPECT_GE(sleeps[before + 3].count(), 4000);
  EXPECT_GE(sleeps[before + 4].count(), 500);
  EXPECT_LE(sleeps[before + 4].count(), 1000);
}

TEST(ReconnectBackoff, LongLivedStreamsStartAtTheShortestDelay) {
  ReconnectBackoff backoff(42);
  for (int i = 0; i < 6; ++i) (void)backoff.next_delay(1s);
  EXPECT_GE(backoff.next_delay(1s).count(), 15000);
  const auto after_long = backoff.next_delay(30s);
  EXPECT_GE(after_long.count(), 500);
  EXPECT_LE(after_long.count(), 1000);
  // A clock that went backwards counts as a short connection.
  const auto unmeasured = backoff.next_delay(std::nullopt);
  EXPECT_GE(unmeasured.count(), 1000);
  EXPECT_LE(unmeasured.count(), 2000);
  backoff.reset();
  EXPECT_LE(backoff.next_delay(std::nullopt).count(), 1000);
}

TEST_F(RealtimeTest, AStopOnNotFoundIsRepairedByALaterOperationAfterAPause) {
  build(R"({"/x": ["repo", "widgets", "rw"]})", {"widgets"});
  auto subscriber = std::make_shared<RecordingSubscriber>(tracing::Level::Warn);
  tracing::ScopedSubscriber scoped(subscriber);
  fake().control("fault", {{"rpc", "WatchEvoLog"}, {"steps", {{{"status", "NOT_FOUND"}}}}});
  ASSERT_TRUE(ll_->realtime_ops().restart_realtime_if_needed("acme", "widgets").has_value());
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : subscriber->take_events()) {
      if (e.message == "evolog watcher stopped") return true;
    }
    return false;
  }));
  // Within the pause after the stop the watchers count as current: reads take the fast path.
  const auto changes_before = calls("GetChange");
  EXPECT_TRUE(ll_->realtime_ops().realtime_repo_state("acme", "widgets"));
  ASSERT_TRUE(ll_->realtime_ops().ensure_repo_opened("acme", "widgets").has_value());
  EXPECT_EQ(calls("GetChange"), changes_before);
  // After it, the next operation refreshes and restarts the pair.
  clock_->offset_ms += 1500;
  EXPECT_FALSE(ll_->realtime_ops().realtime_repo_state("acme", "widgets"));
  ASSERT_TRUE(ll_->realtime_ops().ensure_repo_opened("acme", "widgets").has_value());
  EXPECT_EQ(calls("GetChange"), changes_before + 1);
  EXPECT_TRUE(ll_->realtime_ops().realtime_repo_state("acme", "widgets"));
}

// The core's hooks answer for the state too: a repository never opened is not in order, so the
// fast path of ensure_repo_opened does not skip opening it.
TEST_F(RealtimeTest, ARepositoryWithoutStateIsNotInOrder) {
  build(R"({"/x": ["repo", "widgets", "rw"]})", {"widgets"});
  EXPECT_TRUE(ll_->realtime_ops().repo_in_order("acme", "widgets"));
  ASSERT_FALSE(ll_->data()->has_repo_state("acme", "gadgets"));
  EXPECT_FALSE(ll_->realtime_ops().repo_in_order("acme", "gadgets"));
  ASSERT_TRUE(ll_->realtime_ops().ensure_repo_opened("acme", "gadgets").has_value());
  EXPECT_TRUE(ll_->data()->has_repo_state("acme", "gadgets"));
  EXPECT_TRUE(ll_->realtime_ops().repo_in_order("acme", "gadgets"));
}

TEST_F(RealtimeTest, AStartReplacedBeforeItsHandlesAreInstalledAbortsItsTasksAndWarns) {
  build(R"({"/x": ["repo", "widgets", "rw"]})", {"widgets"});
  auto subscriber = std::make_shared<RecordingSubscriber>(tracing::Level::Warn);
  tracing::ScopedSubscriber scoped(subscriber);
  auto state = ll_->data()->repo_state("acme", "widgets");
  auto checkout = ll_->data()->refresh_change("acme", "widgets");
  ASSERT_TRUE(state && checkout);
  // A second start runs while the first spawns its tasks, and replaces its registration.
  bool nested = false;
  spawn_hook_ = [&] {
    if (nested) return;
    nested = true;
    ASSERT_TRUE(ll_->realtime_ops().start_realtime_watchers("acme", "widgets", *checkout, *state).has_value());
  };
  ASSERT_TRUE(ll_->realtime_ops().start_realtime_watchers("acme", "widgets", *checkout, *state).has_value());
  spawn_hook_ = nullptr;
  std::size_t warnings = 0;
  for (const auto& e : subscriber->take_events()) {
    if (e.message == "realtime watcher replaced before task handles were installed") ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
  auto info = ll_->realtime_ops().realtime_watch_info("acme", "widgets");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->tasks_installed);
  EXPECT_TRUE(ll_->realtime_ops().realtime_repo_state("acme", "widgets"));
}

TEST_F(RealtimeTest, AStartWhoseRegistrationIsRemovedBeforeItsHandlesAreInstalledStopsItsTasks) {
  build(R"({"/x": ["repo", "widgets", "rw"]})", {"widgets"});
  auto subscriber = std::make_shared<RecordingSubscriber>(tracing::Level::Warn);
  tracing::ScopedSubscriber scoped(subscriber);
  auto state = ll_->data()->repo_state("acme", "widgets");
  auto checkout = ll_->data()->refresh_change("acme", "widgets");
  ASSERT_TRUE(state && checkout);
  // Once both new tasks wait on their streams (the replaced pair's are closed), a start for no
  // change removes the registration: nothing on the quiet change would ever end them.
  int spawned = 0;
  after_spawn_hook_ = [&] {
    if (++spawned != 2) return;
    ASSERT_TRUE(streams_open(1));
    ASSERT_TRUE(ll_->realtime_ops().start_realtime_watchers("acme", "widgets", orvix_data::CheckoutRecord{}, *state).has_value());
  };
  ASSERT_TRUE(ll_->realtime_ops().start_realtime_watchers("acme", "widgets", *checkout, *state).has_value());
  after_spawn_hook_ = nullptr;
  std::size_t warnings = 0;
  for (const auto& e : subscriber->take_events()) {
    if (e.message == "realtime watcher replaced before task handles were installed") ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_FALSE(ll_->realtime_ops().realtime_watch_info("acme", "widgets").has_value());
  EXPECT_TRUE(streams_open(0));
}

TEST_F(RealtimeTest, ACheckoutWithoutChangeStopsThePairAndCountsAsWatched) {
  build(R"({"/x": ["repo", "widgets", "rw"]})", {"widgets"});
  auto state = ll_->data()->repo_state("acme", "widgets");
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(ll_->realtime_ops().start_realtime_watchers("acme", "widgets", orvix_data::CheckoutRecord{}, *state).has_value());
  EXPECT_FALSE(ll_->realtime_ops().realtime_watch_info("acme", "widgets").has_value());
}

TEST_F(RealtimeTest, TheResetFollowsTheLocalStateAndTheHints) {
  build(R"({"/x": ["repo", "widgets", "rw"]})", {"widgets"});
  auto subscriber = std::make_shared<RecordingSubscriber>(tracing::Level::Warn);
  tracing::ScopedSubscriber scoped(subscriber);
  const InvalidationBase base{7, vcs_proto::CommitOid{}, std::nullopt};
  struct Case {
    const char* name;
    std::optional<DrainedHints> hints;
    bool selective_fails;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"no hints", std::nullopt, false, {"advance"}},
      {"empty hints", DrainedHints{}, false, {"advance"}},
      {"hints", DrainedHints{{"a.txt", false}}, false, {"selective"}},
      {"failed selective", DrainedHints{{"a.txt", false}}, true, {"selective", "advance"}},
  };
  for (const auto& c : cases) {
    resets_ = std::make_shared<RecordingResets>();
    ll_->realtime_ops().set_repo_resets(resets_);
    if (c.selective_fails) resets_->fail("selective", 1);
    ll_->gates().gate("acme", "widgets")->set_write_base({}, false);
    auto result = ll_->realtime_ops().apply_realtime_invalidation("acme", "widgets", c.hints, base);
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(resets_->kinds(), c.kinds) << c.name;
    // The reset after a commit advance sets the base itself (the recording one does not).
    const std::uint64_t expected_base = c.kinds.back() == "advance" ? 0u : 7u;
    EXPECT_EQ(ll_->gates().gate("acme", "widgets")->write_base().snapshot_op_id, expected_base) << c.name;
  }
  bool warned = false;
  for (const auto& e : subscriber->take_events()) {
    if (e.message == "selective realtime cache invalidation failed; falling back to a reset against the new commit") {
      auto err = field_text(e, "err");
      warned = err && err->find("scripted reset failure") != std::string::npos;
    }
  }
  EXPECT_TRUE(warned);

  // Local-only content the service lacks: the reset after a commit advance, which keeps the base
  // to itself.
  resets_ = std::make_shared<RecordingResets>();
  ll_->realtime_ops().set_repo_resets(resets_);
  ASSERT_NE(ll_->parts().ephemeral, nullptr);
  auto root = ll_->parts().ephemeral->repo_root("acme", "widgets");
  ASSERT_TRUE(root->insert_child("build", EphemeralNode::new_dir(0755)).has_value());
  ASSERT_TRUE(ll_->realtime_ops().repo_has_local_state("acme", "widgets"));
  ll_->gates().gate("acme", "widgets")->set_write_base({}, false);
  ASSERT_TRUE(
      ll_->realtime_ops().apply_realtime_invalidation("acme", "widgets", DrainedHints{{"a.txt", false}}, base).has_value());
  EXPECT_EQ(resets_->kinds(), (std::vector<std::string>{"advance"}));
  EXPECT_EQ(ll_->gates().gate("acme", "widgets")->write_base().snapshot_op_id, 0u);
}

TEST_F(RealtimeTest, AnAbortedStaleWriteRefreshesAndBecomesStaleWrite) {
  build(R"({"/x": ["repo", "widgets", "rw"]})", {"widgets"});
  namespace client = orvix_dev::client;
  auto refused = [](grpc::StatusCode code, std::string message) {
    return orvix_data::DataError::sdk(
        client::SdkError(client::VcsError::grpc(client::GrpcStatus::local(code, std::move(message)))), "apply_ops", "a.txt");
  };
  const std::string stale = "expected_last_op_id does not match current change state";
  struct Case {
    const char* name;
    grpc::StatusCode code;
    std::string message;
    bool is_stale;
  };
  const Case cases[] = {
      {"exact", grpc::StatusCode::ABORTED, stale, true},
      {"inside a longer text", grpc::StatusCode::ABORTED, "rejected: " + stale + " (op 4)", true},
      {"another code", grpc::StatusCode::FAILED_PRECONDITION, stale, false},
      {"a shorter message", grpc::StatusCode::ABORTED, "expected_last_op_id does not match", false},
  };
  for (const auto& c : cases) {
    const auto changes_before = calls("GetChange");
    LlError error = ll_->realtime_ops().handle_stale_write("acme", "widgets", refused(c.code, c.message));
    EXPECT_EQ(error.get<LlError::StaleWrite>() != nullptr, c.is_stale) << c.name;
    EXPECT_EQ(error.get<LlError::Data>() != nullptr, !c.is_stale) << c.name;
    EXPECT_EQ(calls("GetChange"), changes_before + (c.is_stale ? 1 : 0)) << c.name;
  }
  // The refresh advanced the checkout to another writer's commit and reset the view.
  auto committed = writer_apply("widgets", {write_op("a.txt", "theirs")}, true);
  resets_ = std::make_shared<RecordingResets>();
  ll_->realtime_ops().set_repo_resets(resets_);
  // Stop the pair first so that only the refresh sees the commit.
  ASSERT_TRUE(
      ll_->realtime_ops()
          .start_realtime_watchers("acme", "widgets", orvix_data::CheckoutRecord{}, *ll_->data()->repo_state("acme", "widgets"))
          .has_value());
  LlError error = ll_->realtime_ops().handle_stale_write("acme", "widgets", refused(grpc::StatusCode::ABORTED, stale));
  EXPECT_NE(error.get<LlError::StaleWrite>(), nullptr);
  auto checkout = ll_->data()->refresh_change("acme", "widgets");
  ASSERT_TRUE(checkout.has_value());
  EXPECT_EQ(checkout->commit_oid.to_hex(), committed["commit_oid"].get<std::string>());
  auto state = ll_->data()->repo_state("acme", "widgets");
  EXPECT_EQ((*state)->client->last_seen_op_id(), committed["compacted_through_op_id"].get<std::uint64_t>());

  // A refresh that fails keeps the refused write's error and logs both.
  auto subscriber = std::make_shared<RecordingSubscriber>(tracing::Level::Warn);
  tracing::ScopedSubscriber scoped(subscriber);
  fake().control("fault", {{"rpc", "GetChange"}, {"steps", {{{"status", "PERMISSION_DENIED"}}}}});
  error = ll_->realtime_ops().handle_stale_write("acme", "widgets", refused(grpc::StatusCode::ABORTED, stale));
  ASSERT_NE(error.get<LlError::Data>(), nullptr);
  EXPECT_NE(error.display().find(stale), std::string::npos);
  bool warned = false;
  for (const auto& e : subscriber->take_events()) {
    warned = warned || (e.message == "failed to refresh local state after stale write" && field_text(e, "original_error") &&
                        field_text(e, "refresh_error"));
  }
  EXPECT_TRUE(warned);
}

// The refresh after a stale write: which reset it runs, by what the checkout and the gate hold.
struct RefreshCase {
  const char* name;
  // Brings the repository into the row's state (the file system is built, its streams open).
  std::function<void(RealtimeTest&)> setup;
  bool resets;  // the refresh runs a reset against the change's current commit
};

class RefreshTable : public RealtimeTest, public ::testing::WithParamInterface<RefreshCase> {
 public:
  using RealtimeTest::clock_;
  using RealtimeTest::ll_;
  using RealtimeTest::resets_;
  static orvix::testing::FakeService& service() { return fake(); }
};

// A collaborator's commit that the watch task has taken: its reset ran.
void commit_seen(RecordingResets& resets, const std::shared_ptr<OrvixLL>& ll) {
  RefreshTable::service().control("writer_describe", {{"repo", "acme/widgets"}, {"message", "theirs"}});
  ASSERT_TRUE(eventually([&] { return !resets.calls().empty() && !ll->realtime_ops().pending_reset("acme", "widgets"); }));
}

TEST_P(RefreshTable, TheRefreshResetsWhenTheCheckoutMovedAResetIsPendingOrRecordsAreHeld) {
  const RefreshCase& c = GetParam();
  build(R"({"/x": ["repo", "widgets", "rw"]})", {"widgets"});
  c.setup(*this);
  if (HasFatalFailure()) return;
  const std::size_t before = resets_->calls().size();
  ASSERT_TRUE(ll_->realtime_ops().refresh_after_stale_write("acme", "widgets"));
  const auto calls = resets_->calls();
  const json state = fake().control("repo_state", {{"repo", "acme/widgets"}});
  std::string head_commit;
  for (const auto& change : state["changes"]) {
    if (change["change_id"] == state["head_change_id"]) head_commit = change["commit_oid"];
  }
  ASSERT_EQ(calls.size(), before + (c.resets ? 1 : 0));
  if (c.resets) {
    EXPECT_EQ(calls.back().kind, "advance");
    ASSERT_TRUE(calls.back().base);
    EXPECT_EQ(calls.back().base->commit_oid.to_hex(), head_commit);
  }
  EXPECT_FALSE(ll_->realtime_ops().pending_reset("acme", "widgets"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RefreshTable,
    ::testing::Values(
        RefreshCase{"Nothing", [](RealtimeTest&) {}, false},
        // The watch task advanced the checkout already; the records still held are compared with
        // the commit and pruned.
        RefreshCase{"AcknowledgedRecordsOnly",
                    [](RealtimeTest& base) {
                      auto& t = static_cast<RefreshTable&>(base);
                      ASSERT_TRUE(t.ll_->staging_ops().acknowledge_published(
                          *t.ll_->gates().gate("acme", "widgets"), std::nullopt, std::nullopt, std::nullopt, "gone.txt", 1));
                      commit_seen(*t.resets_, t.ll_);
                    },
                    true},
        // The commit came while the evolution-log stream was away: only the refresh sees it.
        RefreshCase{"CheckoutMoved",
                    [](RealtimeTest&) {
                      auto& fake = RefreshTable::service();
                      fake.control("fault", {{"rpc", "WatchEvoLog"}, {"steps", json::array({{{"hang", true}}})}});
                      fake.control("end_streams", {{"rpc", "WatchEvoLog"}});
                      ASSERT_TRUE(eventually([&] {
                        const json journal = fake.control("journal", {{"rpc", "WatchEvoLog"}});
                        for (const auto& entry : journal["entries"]) {
                          if (entry.contains("fault") && entry["status"].is_null()) return true;
                        }
                        return false;
                      }));
                      fake.control("writer_describe", {{"repo", "acme/widgets"}, {"message", "theirs"}});
                    },
                    true},
        // The watch task's reset failed and waits to be retried.
        RefreshCase{"ResetPending",
                    [](RealtimeTest& base) {
                      auto& t = static_cast<RefreshTable&>(base);
                      t.resets_->fail("advance", 1);
                      t.clock_->hold_sleeps(true);
                      RefreshTable::service().control("writer_describe", {{"repo", "acme/widgets"}, {"message", "theirs"}});
                      ASSERT_TRUE(eventually([&] { return t.ll_->realtime_ops().pending_reset("acme", "widgets").has_value(); }));
                    },
                    true}),
    [](const ::testing::TestParamInfo<RefreshCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orvixfs_core::orvix_ll
