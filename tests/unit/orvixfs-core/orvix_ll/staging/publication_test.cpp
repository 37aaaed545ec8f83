/*
 * Exercises the gate that keeps writers and publication steps of one repository apart, and the
 * records it holds of acknowledged paths. The fixture keeps the gate of acme/widgets, while the
 * tests also reach it through ll->gates() and add records through acknowledge_published. A writer
 * first takes an epoch from acquire_for_write, then holds lock_state while it asks admits, so that
 * the answer still holds when it commits. Calls that are expected to block run on another thread
 * and are let go before their result is read.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "tests/unit/orvixfs-core/core_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

using namespace std::chrono_literals;

class GateTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    build_mount();
    // Later lookups of the same pair reach the same state, so the tests can begin a step through
    // ll->gates() and watch it through this pointer.
    gate = ll->gates().gate("acme", "widgets");
  }

  // Whether `f` is still blocked after a short while.
  template <class F>
  static bool still_waiting(std::future<F>& done) {
    // A timeout shows only that 50 ms went by without a result. The futures must come from
    // std::launch::async: a deferred one would report `deferred` at once and count as not waiting.
    return done.wait_for(50ms) == std::future_status::timeout;
  }

  std::shared_ptr<PublicationGate> gate;
};

TEST_F(GateTest, AdmissionAndCommitFollowTheEpoch) {
  const auto f = file(repo, "f");
  struct Case {
    const char* shows;
    std::function<void()> between;  // runs between admission and commit
    bool commits;
  };
  const std::vector<Case> cases = {
      {"nothing happened", [] {}, true},
      {"a step began and ended: active is 0 again but the epoch moved by 2",
       [&] { (void)ll->gates().gate("acme", "widgets")->begin_publication(); }, false},
      {"an acknowledgement landed",
       [&] { ASSERT_TRUE(ll->staging_ops().acknowledge_published(*gate, f, 1, std::nullopt, "f", 3)); }, false},
      {"the reset after a commit advance replaced the base",
       [&] {
         // The second argument decides whether the change counts for writers: with true the epoch
         // moves, so a write admitted under the former base is refused.
         gate->set_write_base(orvix_data::WriteBase{vcs_proto::CommitOid(), 5}, true);
       },
       false},
      {"a realtime base replacement does not move the epoch",
       [&] {
         // With false only the base is replaced. A write admitted under base 5 may still commit
         // under base 6.
         gate->set_write_base(orvix_data::WriteBase{vcs_proto::CommitOid(), 6}, false);
       },
       true},
  };
  for (const auto& c : cases) {
    // All cases share one gate and the epoch keeps what earlier cases added, so each case compares
    // with the value it starts from and not with a fixed number.
    const std::uint64_t before = gate->epoch();
    const std::uint64_t admitted = gate->acquire_for_write();  // idle: no wait
    EXPECT_EQ(admitted, before) << c.shows;
    c.between();
    // The state lock is held while admits is asked. Without it a step could begin between the
    // answer and the commit that relies on it.
    auto state = gate->lock_state();
    EXPECT_EQ(gate->admits(admitted), c.commits) << c.shows;
  }
}

TEST_F(GateTest, WritersWaitWhileAStepIsActive) {
  // Held by pointer so that reset() can end the step at a chosen moment.
  auto step = std::make_unique<PublicationGuard>(ll->gates().gate("acme", "widgets")->begin_publication());
  EXPECT_EQ(gate->active(), 1u);
  // Read after the step began, so the move made by its start is already in it. The end adds one
  // more, which is why the writer is admitted at during + 1.
  const std::uint64_t during = gate->epoch();
  // A commit admitted before the step cannot pass while it is active.
  {
    auto state = gate->lock_state();
    // `during` equals the current epoch, so this refusal comes from the active count alone.
    EXPECT_FALSE(gate->admits(during));
  }
  auto admitted = std::async(std::launch::async, [&] { return gate->acquire_for_write(); });
  auto idle = std::async(std::launch::async, [&] { gate->wait_idle(); });
  EXPECT_TRUE(still_waiting(admitted));
  EXPECT_TRUE(still_waiting(idle));
  step.reset();
  idle.get();
  EXPECT_EQ(admitted.get(), during + 1);
  EXPECT_EQ(gate->active(), 0u);
}

TEST_F(GateTest, StepsOfOneRepositoryRunInTurnOthersConcurrently) {
  auto first = std::make_unique<PublicationGuard>(ll->gates().gate("acme", "widgets")->begin_publication());
  auto second = std::async(std::launch::async, [&] { return ll->gates().gate("acme", "widgets")->begin_publication(); });
  // Another repository of the same organisation, and another file system on the same pair.
  auto other_repo = ll->gates().gate("acme", "gadgets")->begin_publication();
  // A second core has gates of its own: the same two names lead to another gate object, so its
  // step begins although the first core is still in one.
  auto other_core = OrvixLL::new_core(CoreOptions{data, overlay, 0, 0});
  ASSERT_TRUE(other_core);
  auto other_fs = (*other_core)->gates().gate("acme", "widgets")->begin_publication();
  EXPECT_NE((*other_core)->gates().gate("acme", "widgets"), gate);
  EXPECT_TRUE(still_waiting(second));
  // A step that waits for its turn is not counted: one runs, one is queued, and active stays at 1.
  EXPECT_EQ(gate->active(), 1u);
  first.reset();
  auto taken = second.get();
  EXPECT_EQ(gate->active(), 1u);
  EXPECT_EQ(gate->epoch(), 3u);  // start, end, start
}

TEST_F(GateTest, RepositoryLocksAndNumbers) {
  auto guard = std::make_unique<RepoGuard>(ll->gates().lock("acme", "widgets"));
  const std::uint64_t number = guard->repo_number();
  // A new pair takes the next free number, so gadgets follows widgets directly.
  EXPECT_EQ(ll->gates().number("acme", "gadgets"), number + 1);
  // number() does not wait for the lock of the pair, which `guard` still holds, and a known pair
  // keeps its number.
  EXPECT_EQ(ll->gates().number("acme", "widgets"), number);
  auto second = std::async(std::launch::async, [&] { return ll->gates().lock("acme", "widgets").repo_number(); });
  EXPECT_TRUE(still_waiting(second));
  // Another pair is not held back.
  EXPECT_EQ(ll->gates().lock("acme", "gadgets").repo_number(), number + 1);
  guard.reset();
  EXPECT_EQ(second.get(), number);
}

TEST_F(GateTest, AcknowledgedRemovalDropsDescendantsOnly) {
  const auto a = dir(repo, "a");
  const auto b = dir(a, "b");
  // The path a/bc begins with the characters of a/b without lying below it. A plain prefix
  // comparison would drop its record together with those of a/b/c and a/b/d/e.
  const auto bc = file(a, "bc");
  const auto c = file(b, "c");
  const auto d = dir(b, "d");
  const auto e = file(d, "e");
  for (auto [ino, path] :
       std::vector<std::pair<std::uint64_t, std::string>>{{b, "a/b"}, {bc, "a/bc"}, {c, "a/b/c"}, {e, "a/b/d/e"}}) {
    ASSERT_TRUE(ll->staging_ops().acknowledge_published(*gate, ino, 1, std::nullopt, path, 1));
  }
  (void)d;
  // An acknowledgement without an inode records a removal. It takes the place of the record at a/b
  // and drops the records below that path.
  ASSERT_TRUE(ll->staging_ops().acknowledge_published(*gate, std::nullopt, std::nullopt, std::nullopt, "a/b", 2));
  EXPECT_FALSE(gate->acknowledged("a/b/c"));
  EXPECT_FALSE(gate->acknowledged("a/b/d/e"));
  EXPECT_TRUE(gate->acknowledged("a/bc"));
  auto removal = gate->acknowledged("a/b");
  ASSERT_TRUE(removal);
  EXPECT_FALSE(removal->inode);
  EXPECT_EQ(removal->last_op_id, 2u);
  // Four records were made, two below a/b went, and the one at a/b was replaced, which leaves a/b
  // and a/bc.
  EXPECT_EQ(gate->acknowledged_count(), 2u);
}

TEST_F(GateTest, GenerationAndBaseInheritance) {
  const auto f = file(repo, "f");
  const auto g = file(repo, "g");
  const orvix_data::WriteBase current{vcs_proto::CommitOid(), 10};
  const orvix_data::WriteBase given{vcs_proto::CommitOid(), 11};
  gate->set_write_base(current, false);

  ASSERT_TRUE(ll->staging_ops().acknowledge_published(*gate, f, std::nullopt, std::nullopt, "f", 1));
  EXPECT_EQ(gate->acknowledged("f")->base, current);  // no record yet: the gate's base
  EXPECT_FALSE(gate->acknowledged("f")->generation);

  ASSERT_TRUE(ll->staging_ops().acknowledge_published(*gate, f, 4, given, "f", 2));
  // Same inode, no generation, no base: both inherited from the earlier record.
  ASSERT_TRUE(ll->staging_ops().acknowledge_published(*gate, f, std::nullopt, std::nullopt, "f", 3));
  EXPECT_EQ(gate->acknowledged("f")->generation, 4u);
  EXPECT_EQ(gate->acknowledged("f")->base, given);
  EXPECT_EQ(gate->write_base_for("f"), given);
  // A path without a record falls back to the base of the gate, here 10, and is not touched by the
  // 11 given for f.
  EXPECT_EQ(gate->write_base_for("other"), current);
  // Another inode under the path: the generation is not inherited.
  ASSERT_TRUE(ll->staging_ops().acknowledge_published(*gate, g, std::nullopt, std::nullopt, "f", 4));
  // The 4 was recorded for inode f and says nothing about the content of g.
  EXPECT_FALSE(gate->acknowledged("f")->generation);
}

TEST_F(GateTest, AcknowledgedInodesStayUntilTheRecordGoes) {
  const auto d = dir(repo, "d");
  const auto f = file(d, "f");
  // The record pins the file and also its parent directory d, so both stay in the table without
  // any other reference.
  ASSERT_TRUE(ll->staging_ops().acknowledge_published(*gate, f, 1, std::nullopt, "d/f", 1));
  {
    // A reference taken and dropped does not evict what the record pins.
    auto ref = ll->acquire_inode(f);
  }
  EXPECT_TRUE(in_table(f));
  EXPECT_TRUE(in_table(d));
  // Eviction of the released pins reaches the write-ahead log; it runs outside the gate's mutex.
  EXPECT_EQ(gate->remove_acknowledged_if([](const std::string& path, const AckView&) { return path == "d/f"; }), 1u);
  EXPECT_FALSE(in_table(f));
  EXPECT_FALSE(in_table(d));

  const auto g = file(repo, "g");
  ASSERT_TRUE(ll->staging_ops().acknowledge_published(*gate, g, 1, std::nullopt, "g", 1));
  // Clearing releases the pins just as the removal by predicate does, so g leaves the table too.
  gate->clear_acknowledged();
  EXPECT_FALSE(in_table(g));
  EXPECT_EQ(gate->acknowledged_count(), 0u);
}

// Readers skip the records' mutex while the count says there are none: every change of the
// records must keep the count, or a record would go unseen.
TEST_F(GateTest, TheRecordCountFollowsEveryChangeOfTheRecords) {
  const auto x = dir(repo, "x");
  const auto f = file(x, "f");
  const auto g = file(x, "g");
  // Recorded again once its first record went: kept in the table meanwhile.
  const auto keep_x = ll->acquire_inode(x);
  const auto keep_g = ll->acquire_inode(g);
  auto seen = [&](std::string_view path) { return gate->acknowledged(path).has_value(); };
  ASSERT_TRUE(ll->staging_ops().acknowledge_published(*gate, f, 1, std::nullopt, "x/f", 1));
  ASSERT_TRUE(ll->staging_ops().acknowledge_published(*gate, g, 1, std::nullopt, "x/g", 2));
  EXPECT_EQ(gate->acknowledged_count(), 2u);
  EXPECT_EQ(gate->acknowledged_children("x").size(), 2u);

  // The prefix is replaced in both paths: x/f becomes y/f and x/g becomes y/g. Nothing is added or
  // lost, so the count stays at 2.
  gate->rekey_acknowledged("x", "y");
  EXPECT_EQ(gate->acknowledged_count(), 2u);
  EXPECT_TRUE(seen("y/f"));
  EXPECT_FALSE(seen("x/f"));
  EXPECT_TRUE(gate->any_acknowledged_at_or_below("y"));

  EXPECT_EQ(gate->remove_acknowledged_if([](const std::string& path, const AckView&) { return path == "y/f"; }), 1u);
  EXPECT_EQ(gate->acknowledged_count(), 1u);
  // Taking out the last record through a predicate reaches zero by another way than
  // clear_acknowledged, and the count has to follow here as well.
  EXPECT_EQ(gate->remove_acknowledged_if([](const std::string&, const AckView&) { return true; }), 1u);
  EXPECT_EQ(gate->acknowledged_count(), 0u);
  EXPECT_FALSE(seen("y/g"));
  EXPECT_TRUE(gate->acknowledged_children("y").empty());
  EXPECT_FALSE(gate->any_acknowledged_at_or_below("y"));

  // After the last one went, a new record is found again by every reader.
  const orvix_data::WriteBase given{vcs_proto::CommitOid(), 7};
  ASSERT_TRUE(ll->staging_ops().acknowledge_published(*gate, g, 1, given, "y/g", 3));
  EXPECT_EQ(gate->acknowledged_count(), 1u);
  EXPECT_TRUE(seen("y/g"));
  EXPECT_EQ(gate->acknowledged_children("y").size(), 1u);
  EXPECT_TRUE(gate->any_acknowledged_at_or_below("y"));
  // If the count had stayed at 0, this reader would fall back to the base of the gate and miss the
  // 7.
  EXPECT_EQ(gate->write_base_for("y/g"), given);
  gate->clear_acknowledged();
  EXPECT_EQ(gate->acknowledged_count(), 0u);
  EXPECT_FALSE(seen("y/g"));
}

TEST_F(GateTest, AcknowledgingAMissingInodeChangesNothing) {
  const auto f = file(repo, "f");
  { auto ref = ll->acquire_inode(f); }
  // The test depends on this: with f still in the table the acknowledgement would go through.
  ASSERT_FALSE(in_table(f));
  const std::uint64_t epoch = gate->epoch();
  auto refused = ll->staging_ops().acknowledge_published(*gate, f, 1, std::nullopt, "f", 1);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("acknowledged inode disappeared"), std::string::npos);
  // A moved epoch would refuse writes that were admitted earlier although nothing had changed for
  // them.
  EXPECT_EQ(gate->epoch(), epoch);
  EXPECT_EQ(gate->acknowledged_count(), 0u);
}

TEST_F(GateTest, ConcurrentWritersAndStepsNeverOverlap) {
  std::atomic<int> committing{0};
  std::atomic<int> publishing{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> commits{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const std::uint64_t admitted = gate->acquire_for_write();
        auto state = gate->lock_state();
        if (!gate->admits(admitted)) {
          // A refused writer gives up this round and does not try again, so the number of commits
          // differs from run to run and is only checked to be above zero.
          continue;
        }
        // The counter goes up and down under the state lock, so a step that begins later must find
        // it at 0.
        committing.fetch_add(1);
        if (publishing.load() != 0) {
          overlap = true;
        }
        commits.fetch_add(1);
        committing.fetch_sub(1);
      }
    });
  }
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto step = ll->gates().gate("acme", "widgets")->begin_publication();
        // fetch_add returns the former value: anything but 0 means that a second step runs at the
        // same time. The other half looks for a writer in the middle of a commit.
        if (publishing.fetch_add(1) != 0 || committing.load() != 0) {
          overlap = true;
        }
        // Lowered while `step` is still held. Once the guard ends, the next step may begin, and it
        // would take a late decrement for an overlap.
        publishing.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_FALSE(overlap);
  EXPECT_GT(commits.load(), 0);
  EXPECT_EQ(gate->active(), 0u);
  // Two threads run 100 steps each and a step moves the epoch twice, at its start and its end: 2 *
  // 100 * 2 = 400. The writers do not move it.
  EXPECT_EQ(gate->epoch(), 400u);
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
