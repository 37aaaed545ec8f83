// The call frame against the fake service: headers as received, retried and permanent codes,
// replies without a message, undecodable and oversized replies, no deadline, cancellation,
// and client streams resent whole.
#include "orvix-dev/client/transport/call/call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "orvix-dev/client/sdk_client.h"
#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "tests/unit/orvix-dev/client_test_support.h"
#include "vcs-proto/ids/change_id.h"
#include "vcs-proto/requests/mutation_requests.h"
#include "vcs-proto/requests/read_requests.h"
#include "vcs-proto/replies/response_decoder.h"

namespace orvix_dev::client {
namespace {

using grpc::StatusCode;
using PolicyDecoder = vcs_proto::ResponseDecoder<vcs_proto::GetApplyOpsPolicyResponse>;
using OpenRepoDecoder = vcs_proto::ResponseDecoder<vcs_proto::OpenRepoResponse>;
using UpdateDecoder = vcs_proto::ResponseDecoder<vcs_proto::UpdateChangeMetadataResponse>;
using ApplyOpsDecoder = vcs_proto::ResponseDecoder<vcs_proto::ApplyOpsResponse>;

// Exercises the call frame that sends an RPC, retries it and decodes the reply into a message or a
// VcsError. A test scripts faults for a method, calls it through unary_call or client_stream_call,
// and then reads the journal, where each attempt that reached the service is one entry; the entry
// count therefore tells whether a call was retried. Scripted faults are used up in order, and
// "pass" hands an attempt to the normal handling. The fixture seeds the repository "web" and keeps
// the seed's answer, from which tests take the ids for their requests.
class CallFrame : public testing::SdkClientSuite {
 protected:
  void SetUp() override {
    SdkClientSuite::SetUp();
    repo_ = seed("web", {{"files", {{"a.txt", "hello"}}}});
  }
  std::string repo_id() const { return repo_["repo_id"].get<std::string>(); }

  // The request is given as a callable that the frame invokes, not as a finished message. It takes
  // the repository id from the client passed in, so a test that builds its own client needs no
  // other helper.
  std::expected<vcs_proto::GetApplyOpsPolicyResponse, VcsError> get_policy(const VcsClient& client,
                                                                           const vcs::CallOptions& options = {}) {
    return vcs::unary_call<PolicyDecoder>(
        client, vcs::rpc::kGetApplyOpsPolicy, [&] { return vcs_proto::GetApplyOpsPolicyRequest{client.repo_id()}; }, options);
  }

  // The answer to the seed; repo_id and change_id are read from it, the latter in reverse hex
  // form.
  nlohmann::json repo_;
};

TEST_F(CallFrame, RequestsCarryAuthorizationAndTheUserAgentAsReceived) {
  // A distinctive limit shows that the decoded reply carries the service's value and not a
  // default.
  fake().control("set_policy", {{"max_ops_per_message", 7}});
  SdkClientConfig config;
  config.user_agent = "test-agent/1";
  auto client = sdk(config);
  auto vcs = vcs_client(client, repo_id());
  auto reply = get_policy(*vcs);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->max_ops_per_message, 7u);

  auto entries = journal("GetApplyOpsPolicy");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["headers"]["authorization"], "Bearer " + fake().token());
  const std::string agent = entries[0]["user_agent"];
  // gRPC appends its own product name and version to the configured agent. rfind with position 0
  // is a prefix test, which leaves that version open.
  EXPECT_EQ(agent.rfind("test-agent/1 grpc-c++/", 0), 0u) << agent;
  EXPECT_EQ(entries[0]["requests"][0]["repo_id"], repo_id());
}

TEST_F(CallFrame, WithoutTokenAuthorizationIsEmpty) {
  SdkClientConfig config;
  config.access_token.reset();
  config.base_url = fake().base_url() + "/v1";
  config.retry = testing::fast_retry();
  auto built = SdkClient::create(config);
  ASSERT_TRUE(built.has_value());
  // The client is put together by hand so that its token can be std::nullopt.
  VcsClient vcs(built->channel(), std::nullopt, repo_id(), built->retry());
  auto reply = get_policy(vcs);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().status()->code, StatusCode::UNAUTHENTICATED);
  auto entries = journal("GetApplyOpsPolicy");
  ASSERT_EQ(entries.size(), 1u);
  // The fallback "<absent>" tells a missing header from an empty one: here the header is sent with
  // an empty value, whereas the REST client leaves it out.
  EXPECT_EQ(entries[0]["headers"].value("authorization", "<absent>"), "");
}

// One scripted failure, then normal handling: transient codes take a second attempt, every
// other code ends the call with its status after one.
TEST_F(CallFrame, TransientCodesAreRetriedOthersReturnedAtOnce) {
  auto client = sdk();
  auto vcs = vcs_client(client, repo_id());
  // 1 to 16 are the gRPC codes other than OK. The three expected to be retried are 4
  // (DEADLINE_EXCEEDED), 13 (INTERNAL) and 14 (UNAVAILABLE).
  for (int code = 1; code <= 16; ++code) {
    // Clearing the journal makes the counts below belong to this code alone.
    fake().control("clear_journal");
    fault("GetApplyOpsPolicy", {{{"status", code}}, {{"pass", true}}});
    auto reply = get_policy(*vcs);
    const bool transient = code == 4 || code == 13 || code == 14;
    EXPECT_EQ(reply.has_value(), transient) << code;
    EXPECT_EQ(journal("GetApplyOpsPolicy").size(), transient ? 2u : 1u) << code;
    if (!transient) {
      ASSERT_NE(reply.error().status(), nullptr);
      EXPECT_EQ(static_cast<int>(reply.error().status()->code), code);
      EXPECT_EQ(reply.error().status()->message, "scripted GetApplyOpsPolicy failure");
    }
    // A code that is not retried leaves its "pass" entry unused. If it stayed, the next code's
    // first attempt could succeed without ever meeting its scripted status.
    fake().control("clear_faults");
  }
}

TEST_F(CallFrame, AbortedIsRetriedForOpenRepoAndUpdateChangeMetadataOnly) {
  auto client = sdk();
  // The repository id is empty because OpenRepo is the call that finds it out, from the
  // organisation and name.
  VcsClient opener(client.channel(), client.access_token(), "", client.retry());
  fault("OpenRepo", {{{"status", "ABORTED"}}, {{"pass", true}}});
  auto opened = vcs::unary_call<OpenRepoDecoder>(opener, vcs::rpc::kOpenRepo, [] {
    vcs_proto::OpenRepoRequest request;
    request.org = "acme";
    request.repo = vcs_proto::OpenRepoRequest::RepoName{"web"};
    return request;
  });
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->repo_id, repo_id());
  EXPECT_EQ(journal("OpenRepo").size(), 2u);

  auto vcs = vcs_client(client, repo_id());
  const auto change = vcs_proto::ChangeId::from_reverse_hex(repo_["change_id"].get<std::string>());
  ASSERT_TRUE(change.has_value());
  fault("UpdateChangeMetadata", {{{"status", "ABORTED"}}, {{"pass", true}}});
  auto updated = vcs::unary_call<UpdateDecoder>(*vcs, vcs::rpc::kUpdateChangeMetadata, [&] {
    return vcs_proto::UpdateChangeMetadataRequest{vcs->repo_id(), *change, std::string("described")};
  });
  ASSERT_TRUE(updated.has_value()) << updated.error().display();
  EXPECT_EQ(journal("UpdateChangeMetadata").size(), 2u);

  // The same fault on a third method ends the call at once, so whether ABORTED is retried depends
  // on the method and not on the code alone.
  fault("GetApplyOpsPolicy", {{{"status", "ABORTED"}}, {{"pass", true}}});
  auto policy = get_policy(*vcs);
  ASSERT_FALSE(policy.has_value());
  EXPECT_EQ(policy.error().status()->code, StatusCode::ABORTED);
}

TEST_F(CallFrame, ReplyWithoutMessageIsInternalAndRetried) {
  auto client = sdk();
  auto vcs = vcs_client(client, repo_id());
  // The first attempt ends without a message and the second passes, so success with two entries
  // means that the missing message was retried.
  fault("GetApplyOpsPolicy", {{{"no_message", true}}, {{"pass", true}}});
  EXPECT_TRUE(get_policy(*vcs).has_value());
  EXPECT_EQ(journal("GetApplyOpsPolicy").size(), 2u);

  // A thousand repeats are meant to outlast the retry budget, so the call ends by running out of
  // time and returns its last error.
  fault("GetApplyOpsPolicy", {{{"no_message", true}, {"times", 1000}}});
  // The recorder has to exist before the call, since the retry messages checked below are logged
  // while it runs.
  orvix::platform::testing::RecordingScope rec;
  auto reply = get_policy(*vcs, {.retry = testing::fast_retry(std::chrono::seconds(1))});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().display(), "code: 'Internal error', message: \"Missing response message.\"");
  EXPECT_FALSE(rec.recorder->with_message(testing::kGrpcRetryMessage).empty());
}

TEST_F(CallFrame, UndecodableReplyFailsWithTheDecoderTextAndIsRetried) {
  auto client = sdk();
  auto vcs = vcs_client(client, repo_id());
  // The channel is connected first, so the budget is spent on the faulted attempts alone; it
  // leaves room for a second attempt even when one attempt is slow.
  ASSERT_TRUE(get_policy(*vcs).has_value());
  // The warm-up call is already in the journal, so later counts are taken relative to this number.
  const auto before = journal("GetApplyOpsPolicy").size();
  // Field 3 (max_ops_per_message) as a length-delimited value.
  fault("GetApplyOpsPolicy", {{{"raw_base64", "GgA="}, {"times", 1000}}});
  auto reply = get_policy(*vcs, {.retry = testing::fast_retry(std::chrono::seconds(1))});
  ASSERT_FALSE(reply.has_value());
  const GrpcStatus& status = *reply.error().status();
  EXPECT_EQ(status.code, StatusCode::INTERNAL);
  // Only the prefix up to the message name is fixed; the decoder's detail on the field follows it.
  EXPECT_EQ(status.message.rfind("failed to decode Protobuf message: GetApplyOpsPolicyResponse.", 0), 0u) << status.message;
  // Strictly more than before + 1 means at least two faulted attempts: with one warm-up entry, at
  // least three in all. The exact number depends on timing.
  EXPECT_GT(journal("GetApplyOpsPolicy").size(), before + 1);
}

TEST_F(CallFrame, ReplyAboveFourMebibytesIsOutOfRangeAndNotRetried) {
  auto client = sdk();
  auto vcs = vcs_client(client, repo_id());
  // 4 * 1024 * 1024 + 1 is 4194305, one byte over the limit. The "pass" behind it would let a
  // second attempt succeed, so the failure itself shows that there was none.
  fault("GetApplyOpsPolicy", {{{"oversize_bytes", 4 * 1024 * 1024 + 1}}, {{"pass", true}}});
  auto reply = get_policy(*vcs);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().status()->code, StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(reply.error().status()->message,
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
  EXPECT_EQ(journal("GetApplyOpsPolicy").size(), 1u);

  // A reply of exactly 4194304 bytes is still accepted, so the limit is inclusive.
  fault("GetApplyOpsPolicy", {{{"oversize_bytes", 4 * 1024 * 1024}}});
  EXPECT_TRUE(get_policy(*vcs).has_value());
}

// No request carries a deadline, unary or stream: a slow answer is waited for, and a dead
// connection is the keep-alive's to find.
TEST_F(CallFrame, NoRequestCarriesADeadline) {
  auto client = sdk();
  auto vcs = vcs_client(client, repo_id());
  ASSERT_TRUE(get_policy(*vcs).has_value());
  const auto change = vcs_proto::ChangeId::from_reverse_hex(repo_["change_id"].get<std::string>());
  ASSERT_TRUE(change.has_value());
  // A client stream takes a callable that returns the whole list of messages; a single message
  // without operations is enough to see the call's headers.
  auto one_message = [&] {
    vcs_proto::ApplyOpsRequest message;
    message.repo_id = vcs->repo_id();
    message.change_id = *change;
    message.expected_last_op_id = 0;
    message.unnamed_6 = false;
    return std::vector<vcs_proto::ApplyOpsRequest>{message};
  };
  auto applied = vcs::client_stream_call<ApplyOpsDecoder>(*vcs, vcs::rpc::kApplyOps, one_message);
  ASSERT_TRUE(applied.has_value()) << applied.error().display();
  for (const char* rpc : {"GetApplyOpsPolicy", "ApplyOps"}) {
    const nlohmann::json calls = journal(rpc);
    // Also guards the access to calls[0] below.
    ASSERT_EQ(calls.size(), 1u) << rpc;
    EXPECT_EQ(calls[0]["has_deadline"], false) << rpc << ": " << calls[0].dump();
  }
}

TEST_F(CallFrame, StopCancelsTheAttemptInFlight) {
  auto client = sdk();
  auto vcs = vcs_client(client, repo_id());
  // The first attempt hangs until it is cancelled. A second one would be answered, so CANCELLED
  // with a single entry shows that a stop is not followed by a retry.
  fault("GetApplyOpsPolicy", {{{"hang", true}}, {{"pass", true}}});
  std::stop_source stop;
  // The thread waits until the journal shows the attempt, so the stop meets a call in flight and
  // not one that has yet to start. It is declared after stop, and a jthread joins when destroyed,
  // so the source outlives the thread that uses it.
  std::jthread stopper([&] {
    while (journal("GetApplyOpsPolicy").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  auto reply = get_policy(*vcs, {.stop = stop.get_token()});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().status()->code, StatusCode::CANCELLED);
  EXPECT_EQ(journal("GetApplyOpsPolicy").size(), 1u);
}

TEST_F(CallFrame, ClientStreamIsResentWholeOnRetry) {
  auto client = sdk();
  auto vcs = vcs_client(client, repo_id());
  const auto change = vcs_proto::ChangeId::from_reverse_hex(repo_["change_id"].get<std::string>());
  ASSERT_TRUE(change.has_value());
  // Each invocation yields an equal list, so it does not matter whether a retry builds the
  // messages again or reuses them.
  auto build = [&] {
    std::vector<vcs_proto::ApplyOpsRequest> messages;
    for (int i = 0; i < 3; ++i) {
      vcs_proto::ApplyOpsRequest message;
      message.repo_id = vcs->repo_id();
      message.change_id = *change;
      // Only the opening message states the expected last operation; the checks on the journal
      // below confirm that the others leave the field out.
      if (i == 0) message.expected_last_op_id = 0;
      message.idempotency_key = "key-1";
      message.unnamed_6 = false;
      vcs_proto::WriteFileOp op;
      op.path = "f" + std::to_string(i);
      op.content = vcs_proto::Bytes{'x'};
      op.mode = vcs_proto::kModeRegular;
      message.ops.push_back(vcs_proto::ApplyOp{op});
      messages.push_back(std::move(message));
    }
    return messages;
  };
  fault("ApplyOps", {{{"status", "UNAVAILABLE"}}, {{"pass", true}}});
  auto reply = vcs::client_stream_call<ApplyOpsDecoder>(*vcs, vcs::rpc::kApplyOps, build);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  // Three messages with one write each, f0 to f2, give 3 and not 6: the attempt that failed adds
  // nothing to the count.
  EXPECT_EQ(reply->applied_ops_count, 3u);
  auto entries = journal("ApplyOps");
  // The failed attempt is recorded too, with all three of its requests, which makes the comparison
  // of both attempts possible.
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& entry : entries) {
    ASSERT_EQ(entry["requests"].size(), 3u);
    EXPECT_EQ(entry["requests"][0]["expected_last_op_id"], 0);
    EXPECT_FALSE(entry["requests"][1].contains("expected_last_op_id"));
  }
  // Equal lists show that the retry starts again from the first message instead of resuming part
  // way through.
  EXPECT_EQ(entries[0]["messages"], entries[1]["messages"]);
}

}  // namespace
}  // namespace orvix_dev::client
