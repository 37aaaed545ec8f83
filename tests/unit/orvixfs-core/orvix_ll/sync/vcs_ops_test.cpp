// Version-control operations of the core against the fake service: checkpoint, new and edited
// changes with the switch of the local view, the current change, listing and bookmarks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "tests/unit/orvixfs-core/data_fixture.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/overlay.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "orvixfs-core/heap/scratch_dir.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

using orvixfs_core::testing::change_text;
using orvixfs_core::testing::eventually;
using orvixfs_core::testing::json;
using orvixfs_core::testing::settles;
using orvixfs_core::testing::tree_hex;
using Rev = orvix_dev::client::RevisionSelector;

// Runs the core's version-control operations from end to end and checks both sides: what the fake
// service holds afterwards and what the local view shows. The fixture builds a core, a write-ahead
// log and a mount over seeded data. Tests then arrange service state with fake().control, stage
// local content through write_file and call vcs_ops(). Service state is read back with repo_state
// and change_json, local state with child, read_full_blob and current_change. Races are made
// repeatable by holding a named RPC with fault, waiting for it with wait_held, acting in between,
// and letting it go with release_held.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A core over the real data layer and a write-ahead log publishing through it, with acme/widgets
// mounted at /widgets.
class VcsOpsTest : public orvixfs_core::testing::DataTest {
 protected:
  // The order matters: the base set-up comes first because data_ and seeded_ are used below, the
  // log is attached before any file can be written, and the mount is installed before the
  // repository is opened through the core.
  void SetUp() override {
    DataTest::SetUp();
    auto made = OrvixLL::new_core(CoreOptions{data_, std::make_shared<Overlay>(data_), 1000, 1000});
    ASSERT_TRUE(made.has_value());
    ll = std::move(*made);
    auto scratch = heap::ScratchDir::create_in_temp("orvixfs-vcs-test");
    ASSERT_TRUE(scratch.has_value());
    auto heap = heap::MmapHeap::create(std::move(*scratch), 1 << 20);
    ASSERT_TRUE(heap.has_value());
    wal = FileWal::create(std::move(*heap), WalConfig{});
    // The core and the fixture share one log, so what write_file stages is what the core later
    // publishes, and a test can ask wal directly whether a file is still dirty.
    ASSERT_TRUE(ll->staging_ops().set_file_wal(wal).has_value());

    // The address is computed from the parent and the name before the inode exists. The same value
    // must go into the attributes, the mount record and root, or lookups from root would not reach
    // this mount.
    const std::uint64_t addr = ll->inode_ops().child_addr(ROOT_ADDR, "widgets");
    InodeAttr attr;
    attr.addr = addr;
    attr.parent = ROOT_ADDR;
    attr.kind = InodeKind::Directory;
    attr.mode = MODE_DIRECTORY;
    // The directory starts as tracked at the seeded tree. Its RepoId is the number the gates give
    // acme/widgets; the racing test builds its RepoId for flush_repo_wal from the same call, so
    // both name the same repository.
    auto record =
        InodeRecord::make("widgets", attr, backing::Tracked{TreeObject{tree_hex(seeded_["tree_oid"].get<std::string>())}},
                          std::nullopt, false, vcs_proto::RepoId(ll->gates().number("acme", "widgets")));
    auto mount = std::make_shared<MountRecord>();
    mount->org = "acme";
    mount->repo = "widgets";
    mount->repo_id = std::make_shared<const std::string>(repo_id());
    mount->ino = addr;
    mount->read_write = true;
    ll->inode_ops().install_layout_inode(std::move(record), LayoutNode::mount(std::move(mount)));
    root = addr;
    auto opened = ll->realtime_ops().ensure_repo_opened("acme", "widgets");
    ASSERT_TRUE(opened) << opened.error().display();
  }
  // The fixture lets go of the core first and of the log second, so its own reference keeps the
  // log alive while the core is being released.
  void TearDown() override {
    ll.reset();
    wal.reset();
  }

  // Looks the name up afresh in the present view, so after a switch it gives the new inode, not
  // the earlier one. A failed lookup is recorded with EXPECT, since ASSERT cannot be used in a
  // function that returns a value; the caller then goes on with the inode reference for address 0.
  InodeRef child(std::string_view name) {
    auto found = ll->lookup_ops().lookup(ll->acquire_inode(root), name);
    EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().display());
    return found ? std::move(found->inode) : ll->acquire_inode(0);
  }
  // A local write as the write path commits it: admission, the gate's mutex, the epoch check.
  // Stale (a publication or reset came between) is answered by looking the name up again.
  void write_file(std::string_view name, std::string_view content) {
    const auto gate = ll->gates().gate("acme", "widgets");
    for (int attempt = 0; attempt < 50; ++attempt) {
      // The lookup sits inside the loop because a switch can replace the inode. A key kept from an
      // earlier attempt would stay stale and use up all 50 attempts.
      InodeRef file = child(name);
      auto key = ll->read_ops().file_wal_key(file.addr());
      ASSERT_TRUE(key.has_value());
      // The epoch is taken before the mutex, so a publication step or reset can still slip in
      // between the two. That is why it is checked again once the mutex is held.
      const std::uint64_t admitted = gate->acquire_for_write();
      auto state = gate->lock_state();
      // Both conditions are tested under the gate's mutex: the epoch must still be admitted and
      // the key must still belong to the current view. On failure, continue destroys the lock
      // before the next attempt, so whatever made the write stale can proceed.
      if (!gate->admits(admitted) || !ll->read_ops().is_wal_key_current(*key)) {
        continue;
      }
      // Truncating first makes the write a full replacement. Without it, writing "x" over the
      // seeded "alpha" would give "xlpha".
      ASSERT_TRUE(ll->staging_ops().stage_truncate(*wal, *key, 0));
      auto bytes = bytes_of(content);
      ASSERT_TRUE(ll->staging_ops().stage_write(*wal, *key, 0, bytes));
      return;
    }
    // This ends only the helper, as do the ASSERTs above it; the calling test is marked failed but
    // keeps running.
    FAIL() << "write never admitted";
  }
  json repo_state() { return fake().control("repo_state", {{"repo", "acme/widgets"}}); }
  // Finds a change in the service's own state by its reverse hex id, the form in which the service
  // reports ids. It returns a null json value when no change has that id.
  json change_json(const vcs_proto::ChangeId& id) {
    const json state = repo_state();
    for (const auto& change : state["changes"]) {
      if (change["change_id"] == id.to_reverse_hex()) {
        return change;
      }
    }
    return json();
  }
  // Puts the name on the seeded commit, creating the bookmark if need be. Until a checkpoint or
  // snapshot replaces that commit, such a bookmark stands beside "main" and is moved along with
  // it.
  void add_bookmark(const std::string& name) {
    fake().control("writer_move_bookmark", {{"repo", "acme/widgets"}, {"name", name}, {"commit_oid", seeded_["commit_oid"]}});
  }
  // Keeps the journal's order, which SwitchFailureAfterTheMoveNamesTheWayBack relies on to tell
  // the calls before the bookmark move from those after it.
  std::vector<std::string> rpcs() {
    std::vector<std::string> out;
    const json journal = fake().control("journal", {{"kind", "grpc"}});
    for (const auto& entry : journal["entries"]) {
      out.push_back(entry["rpc"].get<std::string>());
    }
    return out;
  }

  std::shared_ptr<OrvixLL> ll;
  std::shared_ptr<FileWal> wal;
  // Address of the mounted directory, the parent for each lookup in child; 0 until SetUp has
  // installed the mount.
  std::uint64_t root = 0;
};

// ---- Checkpoint ----

TEST_F(VcsOpsTest, CheckpointSavesTheWorkAndMovesEveryBookmarkOntoTheNewChange) {
  // With a second bookmark on the same commit, the test can tell moving all of them from moving
  // only "main".
  add_bookmark("release");
  write_file("a.txt", "saved work");
  auto result = ll->vcs_ops().checkpoint("acme", "widgets", std::string("first save"));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto& [saved, active] = *result;
  // The change that was being worked on becomes the saved one and keeps its id; the new, active
  // change is the second of the pair.
  EXPECT_EQ(saved, head_change());
  EXPECT_NE(active, saved);

  const json state = repo_state();
  for (const std::string name : {"main", "release"}) {
    EXPECT_EQ(state["bookmarks"][name]["change_id"], active.to_reverse_hex()) << name;
  }
  const json saved_change = change_json(saved);
  EXPECT_EQ(saved_change["description"], "first save");
  EXPECT_EQ(saved_change["files"]["a.txt"]["text"], "saved work");
  // The working copy and the local view are on the new change, which has the saved content.
  auto current = ll->vcs_ops().current_change("acme", "widgets");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->first, active);
  auto content = ll->read_ops().read_full_blob(child("a.txt").addr());
  ASSERT_TRUE(content);
  EXPECT_EQ(text_of(*content), "saved work");
  auto bookmarks = ll->vcs_ops().list_bookmarks("acme", "widgets");
  ASSERT_TRUE(bookmarks);
  EXPECT_EQ(*bookmarks, (std::vector<std::string>{"main", "release"}));
}

TEST_F(VcsOpsTest, CheckpointOffABookmarkIsRefusedBeforeAnythingIsPublished) {
  // With "main" deleted, no bookmark is left on the commit that is checked out.
  fake().control("writer_delete_bookmark", {{"repo", "acme/widgets"}, {"name", "main"}});
  write_file("a.txt", "unsaved");
  auto refused = ll->vcs_ops().checkpoint("acme", "widgets", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "checkpoint requires the current checkout to be on a bookmark");
  // The log entry is still dirty, so the refusal came before the flush and the unsaved work is
  // still staged locally.
  EXPECT_TRUE(wal->is_dirty(ll->read_ops().file_wal_key(child("a.txt").addr()).value()));
}

TEST_F(VcsOpsTest, CheckpointReportsABookmarkThatMovedAwayDuringTheFlush) {
  add_bookmark("release");
  // A commit other than the checked-out one, so that moving "release" there really takes it off
  // the change being saved.
  const json elsewhere = fake().control("writer_create_change", {{"repo", "acme/widgets"}});
  write_file("a.txt", "work");
  // The service holds the snapshot; meanwhile another client moves "release" away.
  fault("SnapshotChange", json::array({{{"hang", true}}}));
  // The checkpoint blocks this thread while its call is held, so the other client needs its own.
  // Waiting for the held snapshot first ensures that the checkpoint has already seen "release" in
  // its first listing; moved any earlier, the bookmark would simply not be taken along.
  std::thread other([&] {
    wait_held("SnapshotChange");
    fake().control("writer_move_bookmark",
                   {{"repo", "acme/widgets"}, {"name", "release"}, {"commit_oid", elsewhere["commit_oid"]}});
    release_held("SnapshotChange");  // the held call fails over; its retry is answered
  });
  auto failed = ll->vcs_ops().checkpoint("acme", "widgets", std::nullopt);
  other.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "checkpoint conflict: bookmark 'release' no longer points at the described change after flush");
  // Nothing has been advanced yet, so the conflict is classed as one that may pass when the
  // checkpoint is tried again.
  EXPECT_EQ(failed.error().error_class(), ErrorClass::Transient);
  EXPECT_EQ(repo_state()["bookmarks"]["main"]["change_id"], head_change().to_reverse_hex());  // nothing moved
}

// Observed names are matched exactly: "rel*" does not take along "release", which another client
// put on the same commit after the checkpoint looked.
TEST_F(VcsOpsTest, ObservedBookmarkNamesAreNotPatterns) {
  // A bookmark whose literal name is also a glob. Read as a pattern, it would match "release" too.
  add_bookmark("rel*");
  // The second listing (the re-check after the flush) is held while "release" appears.
  fault("ListRefs", json::array({{{"pass", true}}, {{"hang", true}}}));
  std::thread other([&] {
    wait_held("ListRefs");
    add_bookmark("release");
    release_held("ListRefs");
  });
  auto result = ll->vcs_ops().checkpoint("acme", "widgets", std::nullopt);
  other.join();
  ASSERT_TRUE(result) << result.error().display();
  const json state = repo_state();
  EXPECT_EQ(state["bookmarks"]["rel*"]["change_id"], result->second.to_reverse_hex());
  EXPECT_EQ(state["bookmarks"]["main"]["change_id"], result->second.to_reverse_hex());
  // "release" stays on the saved change, while the two bookmarks seen in the first listing go on
  // to the new one.
  EXPECT_EQ(state["bookmarks"]["release"]["change_id"], head_change().to_reverse_hex());
}

TEST_F(VcsOpsTest, SwitchFailureAfterTheMoveNamesTheWayBack) {
  add_bookmark("release");
  // A first checkpoint shows which GetChange calls come before the move.
  clear_journal();
  ASSERT_TRUE(ll->vcs_ops().checkpoint("acme", "widgets", std::nullopt));
  // Counts the GetChange calls up to the first BatchMoveBookmarks. A journal of GetChange,
  // ListRefs, GetChange, BatchMoveBookmarks, GetChange would give 2. Measuring this keeps the test
  // independent of how many such calls a checkpoint makes.
  std::size_t before_move = 0;
  for (const auto& rpc : rpcs()) {
    if (rpc == "BatchMoveBookmarks") break;
    if (rpc == "GetChange") ++before_move;
  }
  std::vector<json> steps;
  // Lets exactly that many calls through, so the failure starts only after the move. With none to
  // let through, the step is left out.
  if (before_move > 0) steps.push_back({{"pass", true}, {"times", before_move}});
  // The failure is repeated 20 times so that further GetChange calls made during the switch fail
  // as well.
  steps.push_back({{"status", "NOT_FOUND"}, {"message", "change vanished"}, {"times", 20}});
  fault("GetChange", steps);

  auto failed = ll->vcs_ops().checkpoint("acme", "widgets", std::nullopt);
  ASSERT_FALSE(failed);
  // The typed error carries the id of the new change, which the caller could not learn otherwise
  // because the checkpoint returns no pair on failure.
  const auto* detail = failed.error().get<LlError::CheckpointCheckoutFailed>();
  ASSERT_NE(detail, nullptr) << failed.error().display();
  const std::string text = failed.error().display();
  EXPECT_NE(text.find("checkpoint advanced bookmark(s) [main, release] onto change " + detail->active_change_id.to_reverse_hex() +
                      " but failed to switch the working copy ("),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("Recover with: orvix edit main")) << text;
  // The bookmarks have already moved, so the error must not invite a plain repeat of the
  // checkpoint; the way out is the edit command in the message.
  EXPECT_NE(failed.error().error_class(), ErrorClass::Transient);
  EXPECT_EQ(repo_state()["bookmarks"]["release"]["change_id"], detail->active_change_id.to_reverse_hex());
}

// A write that comes after the checkpoint's flush but before its switch waits for the switch
// and lands on the new change; the saved change keeps what was flushed.
TEST_F(VcsOpsTest, AWriteRacingACheckpointLandsOnTheNewChange) {
  write_file("a.txt", "before");
  // The re-check of the bookmarks (the second ref listing) is held; the write comes meanwhile.
  fault("ListRefs", json::array({{{"pass", true}}, {{"hang", true}}}));
  // Runs on its own thread because the checkpoint will block in the held listing while this thread
  // starts the write.
  auto checkpoint = std::async(std::launch::async, [&] { return ll->vcs_ops().checkpoint("acme", "widgets", std::nullopt); });
  ASSERT_TRUE(wait_held("ListRefs"));
  const auto gate = ll->gates().gate("acme", "widgets");
  ASSERT_GT(gate->active(), 0u) << "the re-check runs inside the publication step";
  std::atomic<bool> written{false};
  // The writer waits at the gate. If the key it looked up before the switch is stale once it is
  // let in, write_file looks the name up again and so stages onto the new change.
  std::thread racing([&] {
    write_file("a.txt", "racing");
    written = true;
  });
  // Ends when the writer is parked at the gate or when it has wrongly got through, so a broken
  // gate fails at the next check instead of using up the wait.
  eventually([&] { return gate->idle_waiters() == 1 || written.load(); });
  EXPECT_FALSE(written.load()) << "the write waits for the publication step to end";
  release_held("ListRefs");
  // A checkpoint stuck elsewhere fails the test; the reset ends whatever it waits for on the service.
  if (!settles(checkpoint, "the checkpoint, once its held listing was released")) fake().control("reset");
  auto result = checkpoint.get();
  racing.join();
  ASSERT_TRUE(result) << result.error().display();
  // Whatever is still staged is published to the active change.
  ASSERT_TRUE(ll->staging_ops().flush_repo_wal("acme", "widgets", vcs_proto::RepoId(ll->gates().number("acme", "widgets"))));
  // The flushed text stays with the saved change and the racing text goes to the active one;
  // neither write is lost or ends up in the other change.
  EXPECT_EQ(change_json(result->first)["files"]["a.txt"]["text"], "before");
  EXPECT_EQ(change_json(result->second)["files"]["a.txt"]["text"], "racing");
}

// ---- Snapshot ----

TEST_F(VcsOpsTest, SnapshotGivesUpAfterFourAbortedCalls) {
  write_file("a.txt", "x");
  // Four aborts use up all the attempts. The change is read again between attempts but not after
  // the last, hence 4 SnapshotChange and 3 GetChange calls.
  fault("SnapshotChange", json::array({{{"status", "ABORTED"}, {"times", 4}}}));
  auto failed = ll->vcs_ops().flush_and_snapshot("acme", "widgets");
  ASSERT_FALSE(failed);
  EXPECT_EQ(calls("SnapshotChange"), 4u);
  EXPECT_EQ(calls("GetChange"), 3u);
  EXPECT_NE(failed.error().debug().find("snapshot"), std::string::npos) << failed.error().debug();

  // Three aborts leave the fourth attempt to succeed, so 3 + 1 = 4 calls are counted. No new write
  // is needed: the content from the first part is still waiting for its snapshot.
  fault("SnapshotChange", json::array({{{"status", "ABORTED"}, {"times", 3}}}));
  clear_journal();
  ASSERT_TRUE(ll->vcs_ops().flush_and_snapshot("acme", "widgets"));
  EXPECT_EQ(calls("SnapshotChange"), 4u);
}

TEST_F(VcsOpsTest, NothingPublishedMeansNoSnapshotCall) {
  ASSERT_TRUE(ll->realtime_ops().ensure_repo_opened("acme", "widgets"));
  // Cleared after the repository is open, so that only calls made by the flush itself are counted.
  clear_journal();
  ASSERT_TRUE(ll->vcs_ops().flush_and_snapshot("acme", "widgets"));
  EXPECT_EQ(calls("SnapshotChange"), 0u);
}

// ---- New change and edit change ----

TEST_F(VcsOpsTest, NewChangeDetachesAnOpenFileAndShowsTheNewTree) {
  // Taken before the switch and kept to the end, so the old inode can be compared with the one a
  // new lookup gives.
  InodeRef a = child("a.txt");
  auto handle = ll->read_ops().register_open_handle(a);
  ASSERT_TRUE(handle);
  const json other = fake().control("writer_create_change", {{"repo", "acme/widgets"}, {"bookmark", "other"}});
  // Gives "other" a different a.txt, so the contents alone show which tree is being read: "alpha"
  // is the old view and "other" the new one.
  fake().control("writer_apply", {{"repo", "acme/widgets"},
                                  {"change_id", other["change_id"]},
                                  {"ops", json::array({{{"write_content", {{"path", "a.txt"}, {"content", "other"}}}}})},
                                  {"snapshot", true}});
  auto made = ll->vcs_ops().new_change_from_rev("acme", "widgets", Rev(Rev::Bookmark{"other"}), std::string("next"));
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(change_json(*made)["description"], "next");
  EXPECT_EQ(repo_state()["bookmarks"]["other"]["change_id"], other["change_id"]);  // not moved

  // The open file keeps its content and refuses writes; a new lookup shows the new tree.
  ASSERT_TRUE(ll->inode_ops().inode_snapshot(a.addr())->detached);
  auto old = ll->read_ops().read_full_blob(a.addr());
  ASSERT_TRUE(old);
  EXPECT_EQ(text_of(*old), "alpha");
  // Reading through the old inode still works, but the handle no longer counts as current and is
  // answered with Stale.
  auto stale = ll->read_ops().ensure_handle_current(*handle);
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().get<LlError::Stale>(), nullptr);
  auto fresh = ll->read_ops().read_full_blob(child("a.txt").addr());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(text_of(*fresh), "other");
  EXPECT_EQ(ll->vcs_ops().current_change("acme", "widgets")->first, *made);
}

// Watchers that only note, when a switch starts them, whether readers of the checkout are still
// held off.
class SwitchProbe : public RealtimeHooks {
 public:
  struct Start {
    vcs_proto::ChangeId change;
    bool checkout_locked = false;
  };
  bool realtime_repo_state(OrvixLL&, std::string_view, std::string_view) override { return true; }
  std::expected<void, LlError> restart_realtime_if_needed(OrvixLL&, std::string_view, std::string_view) override { return {}; }
  std::expected<void, LlError> refresh_after_stale_write(OrvixLL&, std::string_view, std::string_view) override { return {}; }
  // Called by the switch itself. try_read does not block, so the probe cannot deadlock on a
  // checkout lock held by its caller. An empty result means that readers are still kept out; if a
  // read lock is granted, it is dropped at the end of the statement.
  std::expected<void, LlError> start_realtime_watchers(OrvixLL&, std::string_view, std::string_view,
                                                       const orvix_data::CheckoutState& checkout,
                                                       std::shared_ptr<orvix_data::RepoState> state) override {
    starts.push_back(Start{checkout.change_id, !state->checkout->try_read().has_value()});
    return {};
  }
  std::vector<Start> starts;
};

TEST_F(VcsOpsTest, EverySwitchHoldsTheCheckoutUntilTheViewAndTheWatchersFollow) {
  auto probe = std::make_shared<SwitchProbe>();
  // Installed before the cases run, since the probe can only record the starts that are routed to
  // it.
  ll->realtime_ops().set_realtime_hooks(probe);
  const json other = fake().control("writer_create_change", {{"repo", "acme/widgets"}, {"bookmark", "other"}});
  struct Case {
    const char* name;
    std::function<std::expected<vcs_proto::ChangeId, LlError>()> run;
  };
  // The order of the cases matters. The new change carries no bookmark, and a checkpoint from
  // there would be refused; editing "other" puts the checkout back on a bookmark before the
  // checkpoint runs.
  const Case cases[] = {
      {"new change",
       [&] { return ll->vcs_ops().new_change_from_rev("acme", "widgets", Rev(Rev::Bookmark{"main"}), std::nullopt); }},
      {"edit change",
       [&] { return ll->vcs_ops().edit_change("acme", "widgets", Rev(Rev::Change{change_text(other["change_id"])})); }},
      {"checkpoint",
       [&]() -> std::expected<vcs_proto::ChangeId, LlError> {
         // Only the second id of the pair is the change switched to, so this is the one that fits
         // the checks shared by the three cases.
         auto made = ll->vcs_ops().checkpoint("acme", "widgets", std::nullopt);
         if (!made) return std::unexpected(std::move(made.error()));
         return made->second;
       }},
  };
  for (const auto& c : cases) {
    probe->starts.clear();
    auto switched = c.run();
    ASSERT_TRUE(switched) << c.name << ": " << switched.error().display();
    // Exactly one start is expected for a switch; a second would mean that the watchers were
    // started twice for one operation.
    ASSERT_EQ(probe->starts.size(), 1u) << c.name;
    EXPECT_EQ(probe->starts[0].change, *switched) << c.name;
    EXPECT_TRUE(probe->starts[0].checkout_locked) << c.name;
    EXPECT_EQ(ll->vcs_ops().current_change("acme", "widgets")->first, *switched) << c.name;
  }
}

TEST_F(VcsOpsTest, EditChangePublishesStagedContentFirst) {
  const json other = fake().control("writer_create_change", {{"repo", "acme/widgets"}});
  write_file("a.txt", "staged only");
  auto edited = ll->vcs_ops().edit_change("acme", "widgets", Rev(Rev::Change{change_text(other["change_id"])}));
  ASSERT_TRUE(edited) << edited.error().display();
  EXPECT_EQ(edited->to_reverse_hex(), other["change_id"]);
  // The content goes to the change being left, where it was staged, and not to the one being
  // edited.
  EXPECT_EQ(change_json(head_change())["files"]["a.txt"]["text"], "staged only");
}

TEST_F(VcsOpsTest, EditingTheCurrentChangeKeepsTheView) {
  InodeRef a = child("a.txt");
  auto edited = ll->vcs_ops().edit_change("acme", "widgets", Rev(Rev::Change{head_change()}));
  ASSERT_TRUE(edited) << edited.error().display();
  EXPECT_EQ(*edited, head_change());
  // Switching to the change already checked out must not detach inodes, or open files would go
  // stale for nothing.
  EXPECT_FALSE(ll->inode_ops().inode_snapshot(a.addr())->detached);
}

TEST_F(VcsOpsTest, EditChangeToAnUnknownBookmarkLeavesTheWorkingCopy) {
  auto failed = ll->vcs_ops().edit_change("acme", "widgets", Rev(Rev::Bookmark{"nope"}));
  ASSERT_FALSE(failed);
  // The failure comes from resolving the revision, before any switch, so the checkout is still on
  // the original change.
  EXPECT_NE(failed.error().debug().find("resolve_rev"), std::string::npos) << failed.error().debug();
  EXPECT_EQ(ll->vcs_ops().current_change("acme", "widgets")->first, head_change());
}

// ---- Current change, listing ----

TEST_F(VcsOpsTest, CurrentChangeAtTheEmptyRoot) {
  seed("bare");
  {
    // open_repo needs the transition guard. The inner scope drops it again before the queries
    // below.
    auto guard = transition("bare");
    ASSERT_TRUE(data_->open_repo(guard, "acme", "bare", Rev(Rev::EmptyRoot{})));
  }
  auto current = ll->vcs_ops().current_change("acme", "bare");
  ASSERT_TRUE(current) << current.error().display();
  EXPECT_EQ(current->first.to_reverse_hex(), std::string(32, 'z'));
  // The revision is reported as EmptyRoot, the same kind of selector the repository was opened
  // with, and not as an ordinary change.
  auto rev = ll->vcs_ops().current_rev("acme", "bare");
  ASSERT_TRUE(rev);
  EXPECT_NE(std::get_if<Rev::EmptyRoot>(&rev->value()), nullptr);
}

TEST_F(VcsOpsTest, ListChangesHonoursItsLimit) {
  // Each round adds a change and takes "main" along. With the seeded change this makes 3 + 1 = 4
  // to list.
  for (int i = 0; i < 3; ++i) {
    fake().control("writer_create_change", {{"repo", "acme/widgets"}, {"bookmark", "main"}});
  }
  ASSERT_TRUE(ll->vcs_ops().edit_change("acme", "widgets", Rev(Rev::Bookmark{"main"})));
  // One change to a page forces the listing to follow pages: a limit of 2 needs two of them.
  fake().control("set_options", {{"max_page_size", 1}});
  struct Case {
    std::uint64_t limit;
    std::size_t expected;
  };
  // A limit of 0 does not mean an empty list: all 4 changes come back, as they do for 50, which is
  // more than there are. A limit of 2 cuts the list short.
  for (const Case c : {Case{0, 4}, Case{50, 4}, Case{2, 2}}) {
    auto listed = ll->vcs_ops().list_changes("acme", "widgets", c.limit);
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(listed->size(), c.expected) << c.limit;
  }
  clear_journal();
  ASSERT_TRUE(ll->vcs_ops().list_changes("acme", "widgets", 2));
  EXPECT_EQ(calls("ListChanges"), 2u);  // no page after the one that completed the list
}

// ---- Bookmarks ----

TEST_F(VcsOpsTest, MoveBookmarkSelectsByGlob) {
  // "foo" and "fooo" differ by one letter, to show that "?" stands for exactly one character.
  for (const std::string name : {"feat-a", "feat-b", "foo", "fooo"}) {
    add_bookmark(name);
  }
  const json next = fake().control("writer_create_change", {{"repo", "acme/widgets"}});
  const auto target = change_text(next["change_id"]);
  struct Case {
    std::string pattern;
    std::vector<std::string> moved;
  };
  // "feat-*" takes both feat bookmarks. "f?o" fits the three letters of "foo" but not the four of
  // "fooo". A pattern that matches nothing still succeeds, with an empty selection and no move
  // call.
  for (const auto& c : {Case{"feat-*", {"feat-a", "feat-b"}}, Case{"f?o", {"foo"}}, Case{"nothing", {}}}) {
    clear_journal();
    auto moved = ll->vcs_ops().move_bookmark("acme", "widgets", c.pattern, Rev(Rev::Change{target}), false);
    ASSERT_TRUE(moved) << c.pattern << ": " << moved.error().display();
    const json state = repo_state();
    for (const auto& name : c.moved) {
      EXPECT_EQ(state["bookmarks"][name]["change_id"], next["change_id"]) << c.pattern << " " << name;
    }
    // However many bookmarks match, they go in one batch call: two for "feat-*", one for "f?o".
    EXPECT_EQ(calls("BatchMoveBookmarks"), c.moved.empty() ? 0u : 1u) << c.pattern;
  }
  EXPECT_EQ(repo_state()["bookmarks"]["fooo"]["change_id"], head_change().to_reverse_hex());
  // Moving again to where they are makes no call.
  clear_journal();
  ASSERT_TRUE(ll->vcs_ops().move_bookmark("acme", "widgets", "feat-*", Rev(Rev::Change{target}), false));
  EXPECT_EQ(calls("BatchMoveBookmarks"), 0u);
}

TEST_F(VcsOpsTest, CreateBookmarkCoversUnpublishedWrites) {
  write_file("a.txt", "covered");
  auto rev = ll->vcs_ops().current_rev("acme", "widgets");
  ASSERT_TRUE(rev);
  // Creating the bookmark first publishes and snapshots the staged write, so the name lands on a
  // commit that contains it.
  ASSERT_TRUE(ll->vcs_ops().create_bookmark("acme", "widgets", "snap", *rev));
  const json state = repo_state();
  const json change = change_json(head_change());
  // Commit ids are compared because the change id stays the same across a snapshot and would not
  // show whether the bookmark points at the commit with the new content.
  EXPECT_EQ(state["bookmarks"]["snap"]["commit_oid"], change["commit_oid"]);
  EXPECT_EQ(change["files"]["a.txt"]["text"], "covered");
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
