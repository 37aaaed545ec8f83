// Every call of orvix_dev::client::vcs against scripted failures of its RPC: the codes it retries
// come back as success after a second attempt with one retry event; every other code comes back
// at once, after one attempt, unchanged.

#include <functional>
#include <string>
#include <vector>

#include "orvix-dev/client/vcs/writes/apply_ops.h"
#include "orvix-dev/client/vcs/writes/change_metadata.h"
#include "orvix-dev/client/vcs/writes/create.h"
#include "orvix-dev/client/open_repo.h"
#include "orvix-dev/client/vcs/reads/reads.h"
#include "orvix-dev/client/vcs/refs/ref_pager.h"
#include "orvix-dev/client/vcs/refs/resolve.h"
#include "orvix-dev/client/vcs/reads/resolve_path.h"
#include "orvix-dev/client/vcs/writes/xattrs.h"
#include "tests/unit/orvix-dev/client/vcs/vcs_fixture.h"

namespace orvix_dev::client::vcs::testing {
namespace {

namespace tracing = orvix::platform::tracing;

// `rpc` names the RPC that gets the fault and whose attempts are counted, which need not match the
// function run: the GetApplyOpsPolicy row calls apply_ops. `retries_aborted` marks the rows where
// ABORTED is retried too, OpenRepo and UpdateChangeMetadata.
struct CallCase {
  std::string rpc;
  bool retries_aborted;
  // Makes the call; the code it ended with.
  std::function<grpc::StatusCode(VcsCallTest&, VcsClient&)> run;
};

class RetryTableTest : public VcsCallTest {
 protected:
  std::vector<CallCase> calls() {
    // Lambdas read the fixture's head change when they run: each case seeds afresh.
    return {
        {"BatchStat", false,
         [this](VcsCallTest&, VcsClient& c) {
           // The view is built when the row runs, not with the table, so it names the head of the
           // latest seed.
           return code_of(batch_stat(c, vcs_proto::ViewSpec::for_change(head_), {"a.txt"}));
         }},
        {"GetChange", false, [this](VcsCallTest&, VcsClient& c) { return code_of(get_change(c, head_)); }},
        {"GetCommit", false, [this](VcsCallTest&, VcsClient& c) { return code_of(get_commit(c, commit_)); }},
        {"OpenRepo", true,
         [this](VcsCallTest&, VcsClient&) { return code_of(open_repo(*sdk_, "acme", "widgets", std::nullopt)); }},
        {"GetXattrs", false, [](VcsCallTest&, VcsClient& c) { return code_of(get_xattrs(c, "a.txt")); }},
        {"SetXattrs", false,
         [](VcsCallTest&, VcsClient& c) {
           return code_of(set_xattrs(c, "a.txt", {XattrWrite{"k", vcs_proto::Bytes{'v'}, 0}}));
         }},
        {"ClearXattrs", false, [](VcsCallTest&, VcsClient& c) { return code_of(clear_xattrs(c, "a.txt")); }},
        {"GetApplyOpsPolicy", false,
         [this](VcsCallTest&, VcsClient& c) { return code_of(apply_ops(c, {}, head_, "key-policy", false, std::nullopt)); }},
        {"ApplyOps", false,
         [this](VcsCallTest&, VcsClient& c) {
           // This row passes an operation and counts the ApplyOps attempts; the row above runs the
           // same function with an empty list and counts its policy request.
           vcs_proto::ApplyOp op{vcs_proto::WriteContentOp{"n.txt", vcs_proto::Bytes{'x'}}};
           return code_of(apply_ops(c, {op}, head_, "key-apply", true, std::nullopt));
         }},
        {"ResolveRef", false, [](VcsCallTest&, VcsClient& c) { return code_of(resolve_ref(c, "refs/heads/main")); }},
        {"CreateChange", false,
         [this](VcsCallTest&, VcsClient& c) { return code_of(create_from_commit(c, commit_, std::nullopt)); }},
        {"CreateBookmark", false, [this](VcsCallTest&, VcsClient& c) { return code_of(create_bookmark(c, "topic", commit_)); }},
        {"ListRefs", false, [](VcsCallTest&, VcsClient& c) { return code_of(new_paged_request(c, "refs/heads/").collect()); }},
        {"ResolvePath", false,
         [this](VcsCallTest&, VcsClient& c) {
           return code_of(resolve_path(c, vcs_proto::ViewSpec::for_change(head_), "a.txt"));
         }},
        {"UpdateChangeMetadata", true,
         [this](VcsCallTest&, VcsClient& c) { return code_of(update_change_metadata(c, head_, std::string("described"))); }},
        {"SnapshotChange", false, [this](VcsCallTest&, VcsClient& c) { return code_of(snapshot(c, head_, std::nullopt)); }},
    };
  }

  // Fresh repository state, journal and faults for each case.
  void fresh() {
    // The reset has to precede the seeding, or it would wipe the new repository. Afterwards
    // repo_id_, head_ and commit_ are new while client_ still belongs to the old seed, so the
    // tests create their own client after calling this.
    fake().control("reset");
    seeded_ = seed("widgets", {{"files", {{"a.txt", "alpha"}}}});
    repo_id_ = seeded_["repo_id"].get<std::string>();
    head_ = change_from_reverse_hex(seeded_["change_id"].get<std::string>());
    commit_ = commit_from_hex(seeded_["commit_oid"].get<std::string>());
    // Comes last, so that events from the reseeding and from the previous case are not counted in
    // the next one.
    take_events();
  }
};

// Runs each call with each code. The script fails the first attempt and lets the second through,
// so a retried code ends in OK after two attempts, and any other code comes back as it was sent
// after one.
TEST_F(RetryTableTest, TransientCodesAreRetriedAndOthersReturnedAtOnce) {
  struct CodeCase {
    grpc::StatusCode code;
    // ABORTED is false here because its treatment depends on the row, not on the code alone.
    bool transient;  // for every RPC
  };
  const CodeCase codes[] = {
      {grpc::StatusCode::UNAVAILABLE, true},
      {grpc::StatusCode::DEADLINE_EXCEEDED, true},
      {grpc::StatusCode::INTERNAL, true},
      {grpc::StatusCode::ABORTED, false},
      {grpc::StatusCode::NOT_FOUND, false},
      {grpc::StatusCode::INVALID_ARGUMENT, false},
      {grpc::StatusCode::FAILED_PRECONDITION, false},
      {grpc::StatusCode::PERMISSION_DENIED, false},
      {grpc::StatusCode::UNKNOWN, false},
      {grpc::StatusCode::OUT_OF_RANGE, false},
      {grpc::StatusCode::UNIMPLEMENTED, false},
      {grpc::StatusCode::DATA_LOSS, false},
      {grpc::StatusCode::UNAUTHENTICATED, false},
  };
  for (const CallCase& call : calls()) {
    for (const CodeCase& c : codes) {
      fresh();
      // For example, ABORTED is retried for OpenRepo but returned at once for GetCommit, while
      // UNAVAILABLE is retried for both.
      const bool retried = c.transient || (c.code == grpc::StatusCode::ABORTED && call.retries_aborted);
      SCOPED_TRACE(call.rpc + " code " + std::to_string(static_cast<int>(c.code)));
      // When the code is not retried, the passing second answer stays unused; the reset in the
      // next fresh() removes it.
      fault(call.rpc, json::array({{{"status", static_cast<int>(c.code)}}, {{"pass", true}}}));
      // A new client per case is needed for two reasons: the repository id has just changed, and a
      // policy cached by an earlier case would keep the GetApplyOpsPolicy row from sending its
      // request.
      auto client = new_client();
      const grpc::StatusCode got = call.run(*this, *client);
      const auto events = take_events();
      // Counts warnings of the retry target only; the Debug failure events in the same list are
      // left out.
      const std::size_t warns = count_events(events, tracing::Level::Warn, "orvix_dev::client::retry");
      if (retried) {
        EXPECT_EQ(got, grpc::StatusCode::OK);
        // The journal is read by name, so other RPCs made by the same call do not disturb the
        // count.
        EXPECT_EQ(attempts(call.rpc), 2u);
        EXPECT_EQ(warns, 1u);
      } else {
        EXPECT_EQ(got, c.code);
        EXPECT_EQ(attempts(call.rpc), 1u);
        EXPECT_EQ(warns, 0u);
      }
    }
  }
}

TEST_F(RetryTableTest, ReplyWithoutMessageOrUndecodableIsRetriedLikeInternal) {
  // The second reply is the bytes 0a 05 61: field 1 announces five bytes and only one follows, so
  // decoding fails. The literal is split before "a" because \x05a would be read as a single hex
  // escape.
  const json bad_replies[] = {{{"no_message", true}},
                              {{"raw_base64", pb::base64("\x0a\x05"
                                                         "a")}}};
  for (const CallCase& call : calls()) {
    for (const json& bad : bad_replies) {
      fresh();
      SCOPED_TRACE(call.rpc + " " + bad.dump());
      // Expecting OK after two attempts shows that a reply which cannot be used counts as a
      // transient failure, even though the service reported no error status.
      fault(call.rpc, json::array({bad, {{"pass", true}}}));
      auto client = new_client();
      EXPECT_EQ(call.run(*this, *client), grpc::StatusCode::OK);
      EXPECT_EQ(attempts(call.rpc), 2u);
    }
  }
}

// A value generated anew for each attempt, or a header set on the first attempt only, would be
// found here.
TEST_F(RetryTableTest, RetriedAttemptSendsTheSameRequest) {
  for (const CallCase& call : calls()) {
    fresh();
    SCOPED_TRACE(call.rpc);
    fault(call.rpc, json::array({{{"status", "UNAVAILABLE"}}, {{"pass", true}}}));
    auto client = new_client();
    EXPECT_EQ(call.run(*this, *client), grpc::StatusCode::OK);
    const json entries = journal(call.rpc);
    // Must stop the test on a wrong count, because both entries are indexed below.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["messages"], entries[1]["messages"]);
    // Request messages and headers are recorded separately, so equal messages alone would not show
    // that the retried attempt was authorized.
    EXPECT_EQ(entries[1]["headers"]["authorization"], "Bearer " + fake().token());
  }
}

}  // namespace
}  // namespace orvix_dev::client::vcs::testing
