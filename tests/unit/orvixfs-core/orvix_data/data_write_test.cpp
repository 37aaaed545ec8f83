// The write handle, change creation and switching, change and bookmark listings, bookmark moves
// and path queries of the data layer, against the fake service.

#include <set>
#include <thread>

#include "tests/unit/orvixfs-core/data_fixture.h"

namespace orvixfs_core::testing {
namespace {

using orvix_data::DataError;
using orvix_data::EMPTY_TREE_OID;
using orvix_data::RepoKey;
using orvix_data::WriteHandle;
using Rev = orvix_data::OrvixData::Rev;

// Packs the text into a write of a regular file. The operation owns copies of path and content, so
// the caller's strings may go away.
vcs_proto::ApplyOp write_op(const std::string& path, const std::string& text) {
  vcs_proto::WriteFileOp op;
  op.path = path;
  op.content = vcs_proto::Bytes(text.begin(), text.end());
  op.mode = vcs_proto::kModeRegular;
  return vcs_proto::ApplyOp{op};
}

// Gives one key per journal entry, and so per attempt, not per operation: a retried write
// contributes its key twice. An entry without a key gives an empty string.
std::vector<std::string> keys_sent(const json& entries) {
  std::vector<std::string> keys;
  for (const auto& e : entries) keys.push_back(e["requests"][0].value("idempotency_key", ""));
  return keys;
}

// The empty root has no active change, so every writer comes asking for one. The first to get the
// handle creates it, and those after it must find that change instead of making their own.
TEST_F(DataTest, EnsureChangeCreatesOneChangeUnderConcurrency) {
  open(Rev::empty_root());
  constexpr int kWriters = 8;
  std::vector<std::optional<vcs_proto::ChangeId>> got(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      auto handle = data_->writeable("acme", "widgets");
      if (!handle) return;
      // Takes the handle by value and gives it back beside the change id. It is dropped when the
      // thread's function ends, which lets the next writer in.
      auto ensured = WriteHandle::ensure_change(std::move(*handle));
      if (ensured) got[i] = ensured->second;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls("CreateChange"), 1u);
  ASSERT_TRUE(got[0]);
  // Slot 0 is known to be filled, so a writer that failed and left its slot empty does not compare
  // equal.
  for (const auto& id : got) EXPECT_EQ(id, got[0]);
  auto record = data_->refresh_change("acme", "widgets");
  EXPECT_EQ(record->change_id, *got[0]);
}

TEST_F(DataTest, OneWriteHandlePerRepository) {
  open();
  auto first = data_->writeable("acme", "widgets");
  ASSERT_TRUE(first);
  // Kept so the test can see how many callers wait on the checkout, without going through the data
  // layer again.
  const auto checkout = data_->repo_state("acme", "widgets").value()->checkout;
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    auto handle = data_->writeable("acme", "widgets");
    second_done = handle.has_value();
  });
  // Stops on either outcome: the second caller is counted as waiting, or it got through. In the
  // latter case the next check fails at once.
  eventually([&] { return checkout->waiting() == 1 || second_done.load(); });
  EXPECT_FALSE(second_done.load());
  EXPECT_TRUE(data_->refresh_change("acme", "widgets")) << "plain readers pass beside the handle";
  { auto drop = std::move(*first); }
  // The first handle must be gone before this join, because the second thread cannot finish while
  // it exists.
  second.join();
  EXPECT_TRUE(second_done.load());
}

TEST_F(DataTest, FreshIdempotencyKeyPerApplySameOnRetry) {
  open();
  auto handle = data_->writeable("acme", "widgets");
  ASSERT_TRUE(handle);
  auto ensured = WriteHandle::ensure_change(std::move(*handle));
  ASSERT_TRUE(ensured) << ensured.error().display();
  // These names refer into ensured, which holds the write guard and therefore has to live to the
  // end of the test.
  auto& [h, change] = *ensured;
  EXPECT_EQ(change, head_change());
  EXPECT_EQ(calls("CreateChange"), 0u) << "an active change is used as it is";

  ASSERT_TRUE(h.apply(change, std::nullopt, write_op("x.txt", "1")));
  // The first attempt fails and the second passes. Together with the write of x.txt the journal
  // then holds three entries: keys[0] for x.txt, keys[1] and keys[2] for y.txt.
  fault("ApplyOps", json::array({{{"status", "UNAVAILABLE"}}, {{"pass", true}}}));
  auto second = h.apply(change, std::nullopt, write_op("y.txt", "2"));
  ASSERT_TRUE(second) << second.error().display();
  auto keys = keys_sent(journal("ApplyOps"));
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_EQ(keys[1], keys[2]);
  // The key is 16 bytes written as two lowercase hex digits each, hence 32 characters. The
  // all-zero input below shows that leading zeros are kept.
  for (const auto& key : keys) {
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  }
  const std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(orvix_data::idempotency_key_from_bytes(zeros), std::string(32, '0'));

  // The path goes in as raw bytes; 5 is the length of "x.txt" without its terminating zero.
  auto removed = h.delete_path(change, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("x.txt"), 5));
  ASSERT_TRUE(removed);
  auto state = fake().control("repo_state", {{"repo", "acme/widgets"}});
  EXPECT_TRUE(state["changes"][0]["files"].contains("y.txt"));
  EXPECT_FALSE(state["changes"][0]["files"].contains("x.txt"));

  // The handle stays usable as an object once its guard is taken out, but a write through it must
  // then be refused as an internal error.
  auto guardless = h.take_guard();
  auto missing = h.apply(change, orvix_data::WriteBase{head_commit(), 0}, write_op("z", "3"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("internal orvix bug: write guard missing (at "));
}

// A failed apply keeps the last attempt's status, and outcome_unknown sorts it by what the answer
// says: a refusal (the service did not apply it) or no word either way (it may have; a stale
// write, told apart by its text, is the caller's). The call
// itself sends the request again only for DEADLINE_EXCEEDED, INTERNAL and UNAVAILABLE, always
// the same messages; nothing above it sends it again.
TEST_F(DataTest, AFailedApplyIsSortedByWhatTheAnswerSays) {
  open();
  auto handle = data_->writeable("acme", "widgets");
  ASSERT_TRUE(handle);
  auto ensured = WriteHandle::ensure_change(std::move(*handle));
  ASSERT_TRUE(ensured) << ensured.error().display();
  auto& [h, change] = *ensured;
  // More repetitions than the client's retries use up, so the fault lasts for the whole call.
  const json throughout = 100000;
  // A row gives the fault, and then what the caller sees and what really happened. The last two
  // fields are separate on purpose: UNKNOWN before and after applying looks the same to the
  // caller, so unknown is true in both rows, while applied differs.
  struct Case {
    const char* name;
    json steps;
    bool retried;
    grpc::StatusCode code;
    bool unknown;
    bool applied;
  };
  const Case cases[] = {
      {"UNKNOWN before applying", json::array({{{"status", "UNKNOWN"}, {"message", "handler threw"}}}), false,
       grpc::StatusCode::UNKNOWN, true, false},
      {"UNKNOWN after applying", json::array({{{"lose_reply", true}, {"status", "UNKNOWN"}}}), false, grpc::StatusCode::UNKNOWN,
       true, true},
      {"CANCELLED", json::array({{{"status", "CANCELLED"}}}), false, grpc::StatusCode::CANCELLED, true, false},
      {"UNAVAILABLE throughout", json::array({{{"status", "UNAVAILABLE"}, {"times", throughout}}}), true,
       grpc::StatusCode::UNAVAILABLE, true, false},
      {"DEADLINE_EXCEEDED after applying, throughout",
       json::array({{{"lose_reply", true}, {"status", "DEADLINE_EXCEEDED"}, {"times", throughout}}}), true,
       grpc::StatusCode::DEADLINE_EXCEEDED, true, true},
      {"no reply message, throughout", json::array({{{"no_message", true}, {"times", throughout}}}), true,
       grpc::StatusCode::INTERNAL, true, false},
      {"an undecodable reply, throughout", json::array({{{"raw_base64", "//8="}, {"times", throughout}}}), true,
       grpc::StatusCode::INTERNAL, true, false},
      {"a reply above the receive limit", json::array({{{"oversize", true}}}), false, grpc::StatusCode::OUT_OF_RANGE, true,
       false},
      {"PERMISSION_DENIED", json::array({{{"status", "PERMISSION_DENIED"}}}), false, grpc::StatusCode::PERMISSION_DENIED, false,
       false},
      {"RESOURCE_EXHAUSTED", json::array({{{"status", "RESOURCE_EXHAUSTED"}}}), false, grpc::StatusCode::RESOURCE_EXHAUSTED,
       false, false},
      {"UNAUTHENTICATED", json::array({{{"status", "UNAUTHENTICATED"}}}), false, grpc::StatusCode::UNAUTHENTICATED, false, false},
      {"a stale write",
       json::array({{{"status", "ABORTED"}, {"message", "expected_last_op_id does not match current change state"}}}), false,
       grpc::StatusCode::ABORTED, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes a path of its own; otherwise a file applied by an earlier case would make a
    // later one look applied.
    const std::string path = "f" + std::to_string(n++) + ".txt";
    clear_journal();
    fault("ApplyOps", c.steps);
    auto applied = h.apply(change, std::nullopt, write_op(path, "x"));
    // Repetitions left over from a lasting fault would otherwise hit the next case's write.
    fake().control("clear_faults");
    ASSERT_FALSE(applied);
    // A status is present when the error came from a service call; the table's codes can be
    // compared only then.
    const auto* status = applied.error().vcs_status();
    ASSERT_NE(status, nullptr) << applied.error().display();
    EXPECT_EQ(status->code, c.code) << applied.error().display();
    EXPECT_EQ(orvix_data::outcome_unknown(applied.error()), c.unknown);
    const json sent = journal("ApplyOps");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.size() > 1, c.retried) << sent.size() << " attempts";
    // Comparing the whole messages covers the idempotency key and every other field, so a retry
    // that rebuilt its request would be noticed.
    for (const auto& attempt : sent) EXPECT_EQ(attempt["messages"], sent[0]["messages"]);
    auto state = fake().control("repo_state", {{"repo", "acme/widgets"}});
    EXPECT_EQ(state["changes"][0]["files"].contains(path), c.applied);
  }
  // Nothing was sent for a refused error that is no service call's.
  EXPECT_FALSE(orvix_data::outcome_unknown(DataError::internal("write guard missing")));
}

// The call's own retry sends what the first attempt sent, while another file's write lands
// between the attempts and moves the client's counters on (a list cut again would carry other
// values in fields 3 and 8, which the service refuses under a key it kept). The first attempt
// is answered UNAVAILABLE, with or without having applied the operation.
TEST_F(DataTest, ARetryCarriesTheSameKeyAndFieldsWhileAnotherWriteLands) {
  open();
  // In both rows the last step is the one that hangs. The second row first loses a reply after
  // applying, so the held attempt is already a repetition.
  struct Case {
    const char* name;
    json steps;  // the last one holds its attempt until the other write has landed
  };
  const Case cases[] = {
      {"not applied", json::array({{{"hang", true}}})},
      {"applied, its reply lost", json::array({{{"lose_reply", true}}, {{"hang", true}}})},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mine = "mine" + std::to_string(n) + ".txt";
    const std::string other = "other" + std::to_string(n++) + ".txt";
    clear_journal();
    auto handle = data_->writeable("acme", "widgets");
    ASSERT_TRUE(handle);
    auto ensured = WriteHandle::ensure_change(std::move(*handle));
    ASSERT_TRUE(ensured) << ensured.error().display();
    auto& [h, change] = *ensured;
    h.share();  // the other write may take the repository's next handle
    fault("ApplyOps", c.steps);
    // Starts out as an error, so the check after the join cannot pass unless the thread stored a
    // result.
    std::expected<std::uint64_t, DataError> applied = std::unexpected(DataError::internal("not run"));
    std::thread writer([&] { applied = h.apply(change, std::nullopt, write_op(mine, "mine")); });
    wait_held("ApplyOps");
    // Copied while the attempt is held, this is the request as first sent. It provides the key and
    // the counter values the later attempts are measured against.
    const json first = journal("ApplyOps")[0]["requests"][0];
    {
      auto next = data_->writeable("acme", "widgets");
      ASSERT_TRUE(next);
      auto other_change = WriteHandle::ensure_change(std::move(*next));
      ASSERT_TRUE(other_change);
      auto landed = other_change->first.apply(other_change->second, std::nullopt, write_op(other, "other"));
      ASSERT_TRUE(landed) << landed.error().display();
      // Proves that the other write did move both counters past the values in the held request. If
      // they had stood still, a rebuilt retry would look the same and the test would show nothing.
      EXPECT_GT(h.client()->last_seen_op_id(), first.value("expected_last_op_id", 0u));
      EXPECT_GT(h.client()->last_applied_op_id(), first.value("base_snapshot_op_id", 0u));
    }
    release_held("ApplyOps");
    // The writer thread stores into applied, so the result may be read only after the join.
    writer.join();
    ASSERT_TRUE(applied) << applied.error().display();

    const std::string key = first["idempotency_key"];
    std::size_t attempts = 0;
    for (const auto& entry : journal("ApplyOps")) {
      // The journal also holds the other write, which has a different key and is passed over.
      if (entry["requests"][0]["idempotency_key"] != key) continue;
      ++attempts;
      EXPECT_EQ(entry["messages"], journal("ApplyOps")[0]["messages"]) << "attempt " << attempts;
    }
    // Each step uses up one attempt and a last one goes through: one step makes two attempts, two
    // steps make three.
    EXPECT_EQ(attempts, c.steps.size() + 1);
    auto state = fake().control("repo_state", {{"repo", "acme/widgets"}});
    EXPECT_EQ(state["changes"][0]["files"][mine]["text"], "mine");
    EXPECT_EQ(state["changes"][0]["files"][other]["text"], "other");
  }
}

TEST_F(DataTest, FailedCreationLeavesNoActiveChange) {
  open(Rev::empty_root());
  // The faked reply names a commit but carries no change id, so the service call succeeds and the
  // failure arises in the data layer's own check.
  fault("CreateChange", json::array({{{"reply", {{"change", {{"current_commit_oid", {{"value", std::string(40, '1')}}}}}}}}}));
  auto handle = data_->writeable("acme", "widgets");
  ASSERT_TRUE(handle);
  auto failed = WriteHandle::ensure_change(std::move(*handle));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("internal orvix bug: change has no id (at "));
  auto record = data_->refresh_change("acme", "widgets");
  // The id is still the default one, so the half-finished creation was not stored as the active
  // change.
  EXPECT_EQ(record->change_id, vcs_proto::ChangeId{});
  auto again = data_->writeable("acme", "widgets");  // the lock was released
  ASSERT_TRUE(again);
  auto ensured = WriteHandle::ensure_change(std::move(*again));
  ASSERT_TRUE(ensured) << ensured.error().display();
  // The first call got the faked reply and the second a real one; the failed creation is not
  // reused.
  EXPECT_EQ(calls("CreateChange"), 2u);
}

TEST_F(DataTest, ChangeFromRevision) {
  open();
  // The transition guard is handed to every creation below and is held throughout the test.
  auto guard = transition();
  // With the last argument false the change is created but not checked out. The result is the
  // plain variant, and the active change stays what it was.
  auto created = data_->create_change_from_rev(guard, "acme", "widgets", Rev::bookmark("main"), std::string("next"), false);
  ASSERT_TRUE(created) << created.error().display();
  ASSERT_TRUE(std::holds_alternative<orvix_data::CreatedChange>(*created));
  EXPECT_EQ(data_->refresh_change("acme", "widgets")->change_id, head_change());

  auto checked = data_->create_change_from_rev(guard, "acme", "widgets", Rev::bookmark("main"), std::nullopt, true);
  ASSERT_TRUE(checked) << checked.error().display();
  auto& out = std::get<orvix_data::CheckedOutChange>(*checked);
  // Copied out, since out refers into checked, and the assignment further down destroys what it
  // refers to.
  const auto new_change = out.checkout.change_id;
  EXPECT_NE(new_change, head_change());
  const auto checkout = data_->repo_state("acme", "widgets").value()->checkout;
  std::atomic<bool> read{false};
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    auto record = data_->refresh_change("acme", "widgets");
    read = record && record->change_id == new_change;
    returned = true;
  });
  // Ends once the reader is counted as waiting, or has returned, which the next check reports as a
  // failure.
  eventually([&] { return checkout->waiting() == 1 || returned.load(); });
  EXPECT_FALSE(returned.load()) << "readers wait while the outcome holds the write guard";
  checked = std::unexpected(DataError(DataError::ReadOnly{}));  // drops the outcome
  reader.join();
  EXPECT_TRUE(read.load());

  // The bookmark does not exist. The error names the revision, and the check after it shows that
  // the change made active above is still in place.
  auto bad = data_->create_change_from_rev(guard, "acme", "widgets", Rev::bookmark("nope"), std::nullopt, true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("create_from_rev on Bookmark(\"nope\"): ")) << bad.error().display();
  EXPECT_EQ(data_->refresh_change("acme", "widgets")->change_id, new_change);

  data_->insert_read_only(RepoKey{RepoKey::ById{repo_id()}});
  // Taken before the refused attempt: an unchanged count shows that a read-only repository is
  // turned down before the service is called.
  const auto before = calls("CreateChange");
  auto refused = data_->create_change_from_rev(guard, "acme", "widgets", Rev::bookmark("main"), std::nullopt, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "repo is read-only");
  EXPECT_EQ(calls("CreateChange"), before);
}

TEST_F(DataTest, EditChangeSwitches) {
  open();
  auto guard = transition();
  auto handle = data_->writeable("acme", "widgets");
  ASSERT_TRUE(handle);
  auto client = handle->client();
  { auto drop = std::move(*handle); }
  // An arbitrary marker. If the switch to the empty root reset the client's counters, the 7 would
  // be gone when it is checked below.
  client->set_last_seen_op_id(7);

  auto root = data_->edit_change(guard, "acme", "widgets", Rev::empty_root());
  ASSERT_TRUE(root) << root.error().display();
  EXPECT_EQ(root->change_id, vcs_proto::ChangeId{});
  EXPECT_EQ(root->checkout.commit_oid, orvix_data::ZERO_COMMIT_OID);
  EXPECT_FALSE(root->checkout.active);
  EXPECT_EQ(root->root_tree_oid, EMPTY_TREE_OID);
  EXPECT_EQ(client->last_seen_op_id(), 7u) << "the empty root keeps the counters";
  // Readers of the checkout wait until the switch's record is dropped.
  EXPECT_FALSE(root->state->checkout->try_read().has_value());
  // The returned record owns the write guard, so the caller decides when readers may see the new
  // checkout. Unlocking it is enough; the record itself can live on.
  root->guard.unlock();
  EXPECT_TRUE(root->state->checkout->try_read().has_value());

  auto failed = data_->edit_change(guard, "acme", "widgets", Rev::bookmark("nope"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("resolve_rev on Bookmark(\"nope\") in acme/widgets: "));
  // Resolving the revision failed, so the checkout is still the empty root from before.
  EXPECT_EQ(data_->refresh_change("acme", "widgets")->change_id, vcs_proto::ChangeId{});

  auto back = data_->edit_change(guard, "acme", "widgets", Rev::change(head_change()));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(back->checkout.active);
  EXPECT_EQ(back->root_tree_oid, tree_hex(seeded_["tree_oid"].get<std::string>()));
  // Without this the read at the end of the test would wait on a guard that the test itself holds.
  back->guard.unlock();

  data_->insert_read_only(RepoKey{RepoKey::ById{repo_id()}});
  // A read-only repository can still be switched, but its checkout is not active. The recorded
  // change is the one that main's commit belongs to.
  auto ro = data_->edit_change(guard, "acme", "widgets", Rev::bookmark("main"));
  ASSERT_TRUE(ro);
  EXPECT_FALSE(ro->checkout.active);
  ro->guard.unlock();
  EXPECT_EQ(data_->refresh_change("acme", "widgets")->change_id, head_change());
}

TEST_F(DataTest, AdvanceActiveChange) {
  open();
  const auto start = data_->refresh_change("acme", "widgets");
  ASSERT_TRUE(start);
  const auto other = commit_hex(std::string(40, 'a'));
  // The steps run in order on one stored record, so each starts from what the one before left. The
  // changed flag speaks of the commit alone: p + 1 with the same commit is stored but gives false,
  // and p + 2 with a new commit gives true. Another change's p + 9 is ignored, and the record
  // stays at p + 2.
  struct Step {
    const char* name;
    vcs_proto::ChangeId change;
    std::uint64_t position;
    vcs_proto::CommitOid commit;
    bool changed;
    std::uint64_t stored_position;
    vcs_proto::CommitOid stored_commit;
  };
  const std::uint64_t p = start->evolog_id;
  const Step steps[] = {
      {"equal position", start->change_id, p, other, false, p, start->commit_oid},
      {"later, same commit", start->change_id, p + 1, start->commit_oid, false, p + 1, start->commit_oid},
      {"later, new commit", start->change_id, p + 2, other, true, p + 2, other},
      {"another change", vcs_proto::ChangeId{}, p + 9, start->commit_oid, false, p + 2, other},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto changed = data_->advance_active_change("acme", "widgets", step.change, step.position, step.commit);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, step.changed);
    // Reads the stored record back, because a false answer does not tell an ignored step from one
    // that moved only the position.
    auto snapshot = data_->checkouts().snapshot_active_change("acme", "widgets");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->second.evolog_id, step.stored_position);
    EXPECT_EQ(snapshot->second.commit_oid, step.stored_commit);
  }
}

TEST_F(DataTest, ListChanges) {
  open();
  std::string tip = seeded_["commit_oid"];
  for (int i = 0; i < 4; ++i) {
    // Each new change has the previous tip as its parent, which makes a chain of five with the
    // seeded one.
    tip = fake().control("writer_create_change", {{"repo", "acme/widgets"}, {"parent_commit_oid", tip}})["commit_oid"];
  }
  clear_journal();
  // A limit of 0 is answered as an empty list without a call.
  auto none = data_->list_changes("acme", "widgets", commit_hex(tip), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(calls("ListChanges"), 0u);

  auto three = data_->list_changes("acme", "widgets", commit_hex(tip), 3);
  ASSERT_TRUE(three) << three.error().display();
  ASSERT_EQ(three->size(), 3u);
  // The listing starts at the tip it was given and goes toward the parents. A pair holds the
  // change id, 32 characters long, and the commit in hex.
  EXPECT_EQ((*three)[0].second, tip);
  EXPECT_EQ((*three)[0].first.size(), 32u);
  EXPECT_EQ(calls("ListChanges"), 1u);

  auto all = data_->list_changes("acme", "widgets", commit_hex(tip), 100);
  ASSERT_TRUE(all);
  // The limit is larger than the history, so the listing ends with the chain: five changes, the
  // seeded one last.
  EXPECT_EQ(all->size(), 5u);
  EXPECT_EQ(all->back().second, seeded_["commit_oid"].get<std::string>());
}

TEST_F(DataTest, ListChangesStopsOnARepeatedPageToken) {
  open();
  const json change = {{"id", {{"value", seeded_["change_id_hex"]}}}, {"current_commit_oid", {{"value", seeded_["commit_oid"]}}}};
  // Every faked page carries the same token. The first reply introduces "aa" and the second
  // repeats it, which must end the listing; following it further would loop for as long as the
  // service answers so.
  const json page = {{"changes", json::array({change})}, {"next_page_token", "aa"}};
  fault("ListChanges", json::array({{{"reply", page}, {"times", 3}}}));
  auto listed = data_->list_changes("acme", "widgets", head_commit(), 100);
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().display().find("server returned a page token it returned before"), std::string::npos);
  EXPECT_TRUE(listed.error().display().starts_with("list_changes on from=" + head_commit().to_hex() + " in acme/widgets: "));
  // One faked page is left unused, so the stop came from the token check and not from the faults
  // running out.
  EXPECT_EQ(calls("ListChanges"), 2u);
}

TEST_F(DataTest, ListBookmarksAcrossPages) {
  open();
  for (const char* name : {"alpha", "beta"}) {
    fake().control("writer_move_bookmark", {{"repo", "acme/widgets"}, {"name", name}, {"commit_oid", seeded_["commit_oid"]}});
  }
  // With one bookmark to a page, the three names take three calls, and their order must hold
  // across the pages.
  fake().control("set_options", {{"max_page_size", 1}});
  auto names = data_->list_bookmarks("acme", "widgets");
  ASSERT_TRUE(names) << names.error().display();
  EXPECT_EQ(*names, (std::vector<std::string>{"alpha", "beta", "main"}));
  EXPECT_EQ(calls("ListRefs"), 3u);

  // The first page passes and the second is refused. The whole listing fails, so the caller does
  // not mistake the names read so far for the full list.
  fault("ListRefs", json::array({{{"pass", true}}, {{"status", "PERMISSION_DENIED"}}}));
  auto failed = data_->list_bookmarks("acme", "widgets");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("list_bookmarks on acme/widgets: "));
}

TEST(BookmarkGlob, Table) {
  // The rows fix the pattern language: a star matches any run of characters, even an empty one or
  // one with a slash, and a question mark matches one character, here also a two-byte one. A
  // newline is not matched. Brackets, dots, plus signs and the backslash stand for themselves, so
  // the pattern a\*b is a backslash followed by a star.
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "mainline", false},
      {"feat*", "feat", true},
      {"feat*", "feature/x", true},
      {"b?", "bz", true},
      {"b?", "bzz", false},
      {"a.b", "a.b", true},
      {"a.b", "axb", false},
      {"[x]", "[x]", true},
      {"[x]", "x", false},
      {"a+b", "a+b", true},
      {"a+b", "aab", false},
      {"a\\*b", "a\\xyzb", true},
      {"a\\*b", "a*b", false},
      {"*", "line\nfeed", false},
      {"?", "\xc3\xa9", true},
      {"a-b#c&d~e{1}", "a-b#c&d~e{1}", true},
      {"(x|y)^$", "(x|y)^$", true},
      {"(x|y)^$", "x", false},
  };
  for (const auto& c : cases) {
    auto re = orvix_data::bookmark_glob_to_regex(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    // The whole name has to match, which is why "main" does not select "mainline".
    EXPECT_EQ(re2::RE2::FullMatch(c.name, **re), c.matches) << c.pattern << " vs " << c.name;
  }
}

TEST_F(DataTest, MoveBookmarks) {
  open();
  const std::string base = seeded_["commit_oid"];
  const std::string next = fake().control("writer_create_change", {{"repo", "acme/widgets"}})["commit_oid"];
  for (const char* name : {"feat", "feature/x", "fix"}) {
    fake().control("writer_move_bookmark", {{"repo", "acme/widgets"}, {"name", name}, {"commit_oid", base}});
  }
  // Only feature/x now stands at next; feat, fix and main are still at base. The counts below
  // follow from this.
  fake().control("writer_move_bookmark", {{"repo", "acme/widgets"}, {"name", "feature/x"}, {"commit_oid", next}});
  auto handle = data_->writeable("acme", "widgets");
  ASSERT_TRUE(handle);
  const auto target = Rev::bookmark("feature/x");

  clear_journal();
  auto nothing = handle->move_bookmarks({}, {}, target, false);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, 0u) << "an empty pattern list selects no bookmark";
  EXPECT_EQ(calls("ListRefs") + calls("BatchMoveBookmarks"), 0u);

  // The pattern selects feature/x alone, which is already at the target. With nothing left to
  // move, no batch call is made.
  auto already = handle->move_bookmarks({"feature/*"}, {}, target, false);
  ASSERT_TRUE(already);
  EXPECT_EQ(*already, 0u);
  EXPECT_EQ(calls("BatchMoveBookmarks"), 0u);

  auto moved = handle->move_bookmarks({"feat*"}, {}, target, false);
  ASSERT_TRUE(moved) << moved.error().display();
  // Two bookmarks match but one of them is already in place, so the count is 1, although the
  // request sent names both.
  EXPECT_EQ(*moved, 1u);
  auto sent = journal("BatchMoveBookmarks");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["requests"][0]["bookmark_names"], json::array({"feat", "feature/x"}));
  auto state = fake().control("repo_state", {{"repo", "acme/widgets"}});
  EXPECT_EQ(state["bookmarks"]["feat"]["commit_oid"], next);
  EXPECT_EQ(state["bookmarks"]["fix"]["commit_oid"], base);

  // Expected tips: a bookmark elsewhere is skipped silently.
  auto tips = handle->move_bookmarks({"fix", "main"}, {commit_hex(next)}, target, false);
  ASSERT_TRUE(tips);
  EXPECT_EQ(*tips, 0u);

  // The bracket is a literal pattern that fits no bookmark here. The unknown target is still
  // reported, so it is resolved even when nothing would move.
  auto bad_rev = handle->move_bookmarks({"["}, {}, Rev::bookmark("nope"), false);
  ASSERT_FALSE(bad_rev);
  EXPECT_TRUE(bad_rev.error().display().starts_with("resolve_rev on Bookmark(\"nope\"): "));
}

TEST(SelectBookmarks, ARefWithoutTargetFailsOnlyWhenMatched) {
  std::vector<vcs_proto::RefInfo> refs(2);
  refs[0].ref_name = "refs/heads/lost";
  refs[1].ref_name = "refs/heads/kept";
  // The first byte is 1 and the rest are zero, so this differs from the all-zero target passed
  // below and the bookmark counts as one to move.
  refs[1].target_oid = vcs_proto::OidBytes{1};
  std::vector<std::unique_ptr<re2::RE2>> kept;
  kept.push_back(std::move(*orvix_data::bookmark_glob_to_regex("kept")));
  // The ref without a target is not matched by the pattern, so it does no harm. The empty tip list
  // places no condition on where a bookmark stands.
  auto ok = WriteHandle::select_bookmarks(refs, kept, {}, vcs_proto::CommitOid{});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->names, std::vector<std::string>{"kept"});
  EXPECT_EQ(ok->to_move, 1u);
  std::vector<std::unique_ptr<re2::RE2>> all;
  all.push_back(std::move(*orvix_data::bookmark_glob_to_regex("*")));
  // Now the star matches "lost" as well, and a selected bookmark without a target is an internal
  // error, not one that is skipped for missing the expected tip.
  auto bad = WriteHandle::select_bookmarks(refs, all, {vcs_proto::CommitOid{}}, vcs_proto::CommitOid{});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("internal orvix bug: bookmark 'lost' has no target (at "));
}

TEST_F(DataTest, BatchStatRechecksTheCheckout) {
  open();
  auto answer = data_->batch_stat("acme", "widgets", {"a.txt", "missing", "dir"});
  ASSERT_TRUE(answer);
  // The answer has layers: the outer one is the call's success, the next is empty when the
  // checkout changed meanwhile, and each path has its own optional that is empty when the path
  // does not exist.
  ASSERT_TRUE(*answer);
  ASSERT_EQ((*answer)->size(), 3u);
  EXPECT_EQ((**answer)[0].first, "a.txt");
  EXPECT_TRUE((**answer)[0].second);
  EXPECT_FALSE((**answer)[1].second);
  EXPECT_EQ((**answer)[2].second->item_class, vcs_proto::TreeItemClass::Tree);

  // A switch while the call is in flight: no answer, although the service replied.
  fault("BatchStat", json::array({{{"hang", true}}}));
  // The outermost optional belongs to the test: it is set when the call returned without an error,
  // which keeps a failed call apart from one that gave no answer.
  std::optional<std::optional<orvix_data::StatAnswer>> during;
  std::thread stat([&] {
    auto r = data_->batch_stat("acme", "widgets", {"a.txt"});
    if (r) during = std::move(*r);
  });
  wait_held("BatchStat");
  {
    auto guard = transition();
    // The switch's result is a temporary, so its write guard is released at the end of this
    // statement and the waiting call can read the checkout again.
    ASSERT_TRUE(data_->edit_change(guard, "acme", "widgets", Rev::empty_root()));
  }
  release_held("BatchStat");  // the held call fails over; its retry is answered
  stat.join();
  ASSERT_TRUE(during);
  EXPECT_FALSE(*during);
}

// A failed call is the service's error, never taken for a missing path; transient failures
// only after the client's retries.
TEST_F(DataTest, PathQueryFailuresAreErrors) {
  open();
  struct Case {
    const char* status;
    std::size_t times;
    std::size_t attempts_at_least;
  };
  // A refusal is final, so one faulty answer suffices and one attempt is enough. UNAVAILABLE is
  // repeated by the client, so the fault must outlast the retries and at least two attempts must
  // be seen.
  for (const auto& c : {Case{"PERMISSION_DENIED", 1, 1}, Case{"UNAVAILABLE", 1000, 2}}) {
    SCOPED_TRACE(c.status);
    // The lasting fault is not used up by its own case, so leftovers are removed before new ones
    // are set.
    fake().control("clear_faults");
    clear_journal();
    fault("BatchStat", json::array({{{"status", c.status}, {"times", c.times}}}));
    auto stat = data_->batch_stat("acme", "widgets", {"a.txt"});
    ASSERT_FALSE(stat);
    EXPECT_TRUE(stat.error().display().starts_with("batch_stat on acme/widgets: ")) << stat.error().display();
    EXPECT_GE(calls("BatchStat"), c.attempts_at_least);

    fault("ResolvePath", json::array({{{"status", c.status}, {"times", c.times}}}));
    auto resolved = data_->resolve_path("acme", "widgets", "a.txt");
    ASSERT_FALSE(resolved);
    EXPECT_TRUE(resolved.error().display().starts_with("resolve_path on a.txt in acme/widgets: ")) << resolved.error().display();
    EXPECT_GE(calls("ResolvePath"), c.attempts_at_least);
  }
}

TEST_F(DataTest, PathQueries) {
  open();
  auto found = data_->resolve_path("acme", "widgets", "dir/b.txt");
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->name, "b.txt");
  auto missing = data_->resolve_path("acme", "widgets", "nope");
  ASSERT_TRUE(missing) << "NOT_FOUND is no entry: " << missing.error().display();
  EXPECT_FALSE(*missing);

  auto attrs = data_->get_xattrs("acme", "widgets", "a.txt");
  ASSERT_TRUE(attrs);
  EXPECT_TRUE(*attrs);
  // This repository was not opened, so the query fails for want of its state, with an internal
  // error instead of an empty answer.
  auto closed = data_->get_xattrs("acme", "other", "a.txt");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().display().starts_with("internal orvix bug: repo state not initialized"));
}

}  // namespace
}  // namespace orvixfs_core::testing
