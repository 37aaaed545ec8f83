// Batch stat, change and commit reads, and path resolution, against the fake service.

#include <chrono>
#include <stop_token>
#include <thread>

#include "orvix-dev/client/vcs/reads/reads.h"
#include "orvix-dev/client/vcs/reads/resolve_path.h"
#include "tests/unit/orvix-dev/client/vcs/vcs_fixture.h"

namespace orvix_dev::client::vcs::testing {
namespace {

namespace tracing = orvix::platform::tracing;

using ReadsTest = VcsCallTest;

TEST_F(ReadsTest, BatchStatReturnsEntriesAndNotFoundResultsInOrder) {
  // The paths are neither sorted nor all present, so the checks by index show that results keep
  // the order of the request and that a missing path keeps its place.
  auto results = batch_stat(*client_, vcs_proto::ViewSpec::for_change(head_), {"dir/b.txt", "missing", "a.txt"});
  ASSERT_TRUE(results.has_value()) << results.error().display();
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ((*results)[0].path, "dir/b.txt");
  ASSERT_TRUE((*results)[0].result.has_value());
  EXPECT_EQ(std::get<vcs_proto::TreeEntry>(*(*results)[0].result).name, "b.txt");
  // A missing path is one of the results and does not fail the batch; resolve_path, by contrast,
  // reports NOT_FOUND as the error of the call.
  EXPECT_TRUE(std::holds_alternative<vcs_proto::NotFound>(*(*results)[1].result));
  EXPECT_EQ(std::get<vcs_proto::TreeEntry>(*(*results)[2].result).size_bytes, 5u);

  const json request = journal("BatchStat")[0]["requests"][0];
  EXPECT_EQ(request["repo_id"], repo_id_);
  EXPECT_EQ(request["paths"], json::array({"dir/b.txt", "missing", "a.txt"}));
  EXPECT_FALSE(request.contains("unnamed_4"));
}

TEST_F(ReadsTest, BatchStatWithoutViewOrPathsStillSendsTheView) {
  // The fake refuses a view without a revision; the request is what matters here.
  (void)batch_stat(*client_, vcs_proto::ViewSpec{}, {});
  const json request = journal("BatchStat")[0]["requests"][0];
  // The view is a message field, which can be present and empty. An empty list of paths puts
  // nothing on the wire, so that key is missing from the journal.
  EXPECT_EQ(request["view"], json::object());
  EXPECT_FALSE(request.contains("paths"));
}

TEST_F(ReadsTest, GetChangeReturnsTheChangeWithItsConflicts) {
  auto seeded =
      seed("conflicted",
           {{"files", {{"c.txt", "x"}}},
            {"conflicts",
             json::array({{{"path", "c.txt"}, {"adds", json::array({"one", "two"})}, {"removes", json::array({"base"})}}})}});
  // The conflicted change lives in a repository of its own, so the id is switched and a new client
  // made; client_ was set up before this repository was seeded.
  repo_id_ = seeded["repo_id"].get<std::string>();
  auto client = new_client();
  // The service gives change ids in reverse hex and commit ids in plain hex, so the two need
  // different parsers.
  const auto id = change_from_reverse_hex(seeded["change_id"].get<std::string>());
  auto change = get_change(*client, id);
  ASSERT_TRUE(change.has_value()) << change.error().display();
  EXPECT_EQ(change->change.id, id);
  EXPECT_EQ(change->change.current_commit_oid, commit_from_hex(seeded["commit_oid"].get<std::string>()));
  ASSERT_EQ(change->conflicts.size(), 1u);
  EXPECT_EQ(change->conflicts[0].path, "c.txt");
  // A conflict with two adds and one remove: two sides, "one" and "two", against the common
  // "base".
  EXPECT_EQ(change->conflicts[0].adds.size(), 2u);
  EXPECT_EQ(change->conflicts[0].removes.size(), 1u);
  // Field 3 is present with false on every request.
  EXPECT_EQ(journal("GetChange")[0]["requests"][0]["unnamed_3"], false);
}

TEST_F(ReadsTest, GetCommitReturnsTheCommit) {
  auto commit = get_commit(*client_, commit_);
  ASSERT_TRUE(commit.has_value()) << commit.error().display();
  EXPECT_EQ(commit->oid, commit_);
  EXPECT_EQ(commit->tree_oid->to_hex(), seeded_["tree_oid"].get<std::string>());
}

TEST_F(ReadsTest, RepliesMissingTheirPartOrDescribingAnotherObjectAreNotRetried) {
  // Ids that differ from those of the seeded change and commit, used to build well-formed replies
  // about the wrong object.
  vcs_proto::ChangeId other;
  other = vcs_proto::ChangeId(vcs_proto::ChangeId::Raw{9, 9, 9});
  vcs_proto::OidBytes other_oid{7, 7, 7};
  struct Case {
    std::string name;
    std::string rpc;
    std::string reply;
    // Returns the code and writes the message through the reference. This hides the result type,
    // which differs between get_change and get_commit, so that one loop can run all the cases.
    std::function<grpc::StatusCode(std::string&)> run;
    std::string message;
  };
  // The replies are encoded by hand. Field 1 holds the change or the commit, and its own field 1
  // the id; the first case fills just field 2, so the reply has content but no change.
  const std::vector<Case> cases = {
      {"change without change", "GetChange", pb::field_bytes(2, "some/file"),
       [&](std::string& m) {
         auto r = get_change(*client_, head_);
         m = message_of(r);
         return code_of(r);
       },
       "server returned empty change"},
      {"another change", "GetChange", pb::field_bytes(1, pb::id_msg(1, raw(other))),
       [&](std::string& m) {
         auto r = get_change(*client_, head_);
         m = message_of(r);
         return code_of(r);
       },
       "server returned another change than the one asked for (unexpected server state)"},
      {"commit without commit", "GetCommit", "",
       [&](std::string& m) {
         auto r = get_commit(*client_, commit_);
         m = message_of(r);
         return code_of(r);
       },
       "server returned empty commit"},
      {"another commit", "GetCommit", pb::field_bytes(1, pb::id_msg(1, raw(other_oid))),
       [&](std::string& m) {
         auto r = get_commit(*client_, commit_);
         m = message_of(r);
         return code_of(r);
       },
       "server returned another commit than the one asked for (unexpected server state)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().control("clear_journal");
    // A single step, so a retry would get the service's normal answer and succeed. Both the
    // INTERNAL code and the count of one attempt rule that out.
    fault(c.rpc, json::array({{{"raw_base64", pb::base64(c.reply)}}}));
    std::string message;
    EXPECT_EQ(c.run(message), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(attempts(c.rpc), 1u);
  }
}

TEST_F(ReadsTest, ResolvePathSendsTheFlagAndReturnsTheReplyAsIs) {
  auto reply = resolve_path(*client_, vcs_proto::ViewSpec::for_commit(commit_), "dir/b.txt");
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  ASSERT_TRUE(reply->entry.has_value());
  EXPECT_EQ(reply->entry->name, "b.txt");
  EXPECT_TRUE(reply->tree_oid.has_value());
  EXPECT_EQ(journal("ResolvePath")[0]["requests"][0]["unnamed_4"], true);

  fault("ResolvePath", json::array({{{"raw_base64", ""}}}));
  auto empty = resolve_path(*client_, vcs_proto::ViewSpec{}, "");
  // A reply with neither entry nor tree is a success here, and the caller has to check both.
  // get_change and get_commit turn a missing part into INTERNAL instead.
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_FALSE(empty->entry.has_value());
  EXPECT_FALSE(empty->tree_oid.has_value());
}

TEST_F(ReadsTest, StoppingACallCancelsItsAttemptAndSendsNothingMore) {
  // The first attempt hangs until it is cancelled. The passing steps behind it would let a wrong
  // further attempt succeed and be counted.
  fault("GetChange", json::array({{{"hang", true}}, {{"pass", true}, {"times", 10}}}));
  std::stop_source stop;
  // The expected needs some value before the thread assigns it. OK is not the code checked below,
  // so a result that was not assigned cannot pass.
  std::expected<ChangeWithConflicts, VcsError> result = std::unexpected(status_error(grpc::StatusCode::OK, ""));
  std::thread caller([&] { result = get_change(*client_, head_, stop.get_token()); });
  while (attempts("GetChange") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Requested after the journal shows the attempt, so the stop meets a call in flight and not one
  // that has yet to be sent.
  stop.request_stop();
  // The join also makes it valid to read result, which the other thread writes.
  caller.join();
  EXPECT_EQ(code_of(result), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(attempts("GetChange"), 1u);
}

TEST_F(ReadsTest, FailedCallLogsOneDebugEventInsideItsSpan) {
  auto reply = resolve_path(*client_, vcs_proto::ViewSpec::for_change(head_), "no/such/path");
  EXPECT_EQ(code_of(reply), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(attempts("ResolvePath"), 1u);
  const auto events = take_events();
  std::vector<orvix::platform::testing::RecordedEvent> failures;
  for (const auto& e : events) {
    // Other events may be recorded during the call, so the count is taken over the debug events of
    // this target.
    if (e.target == "orvix_dev::client::vcs" && e.level == tracing::Level::Debug) failures.push_back(e);
  }
  ASSERT_EQ(failures.size(), 1u);
  ASSERT_EQ(failures[0].fields.size(), 1u);
  EXPECT_EQ(failures[0].fields[0].name, "error");
  // The event carries the same text as the error handed to the caller, so a log line can be
  // matched to a failure.
  EXPECT_EQ(failures[0].fields[0].value, reply.error().debug());
  ASSERT_FALSE(failures[0].span_chain.empty());
  EXPECT_EQ(failures[0].span_chain[0], "resolve_path");
}

}  // namespace
}  // namespace orvix_dev::client::vcs::testing
