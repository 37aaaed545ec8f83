// The apply-operations call: policy cache, splitting within the limits, per-message fields,
// watermarks and the stale-write refusal.

#include "orvix-dev/client/vcs/writes/apply_ops.h"
#include "tests/unit/orvix-dev/client/vcs/vcs_fixture.h"

namespace orvix_dev::client::vcs::testing {
namespace {

using ApplyOpsTest = VcsCallTest;

// Drives apply_ops against a fake service and checks both its result and what the service
// recorded. A call fetches the policy if the client has none yet, splits the batch, sends the
// messages as one stream and raises the client's two op ID watermarks from the reply; the next
// stream sends those watermarks. Tests steer the service with control() and fault(), then read
// journal() and attempts(). Because the policy is kept per client, a policy must be set before a
// client's first call, and a later change needs a new client.
vcs_proto::ApplyOp write(const std::string& path, const std::string& content) {
  return vcs_proto::ApplyOp{vcs_proto::WriteContentOp{path, vcs_proto::Bytes(content.begin(), content.end())}};
}

// Builds a raw reply with field 3 for the last op ID and field 4 for the applied count. A zero is
// left out, as proto3 does for default values, so apply_reply(0, 0) is an empty message.
std::string apply_reply(std::uint64_t last_op_id, std::uint32_t applied) {
  std::string reply;
  if (last_op_id != 0) reply += pb::field_varint(3, last_op_id);
  if (applied != 0) reply += pb::field_varint(4, applied);
  return reply;
}

TEST_F(ApplyOpsTest, BatchIsSplitWithinThePolicyAndEveryMessageCarriesTheSameFields) {
  // Set before the first call, since client_ keeps the policy it gets then.
  fake().control("set_policy", {{"max_ops_per_message", 2}});
  std::vector<vcs_proto::ApplyOp> ops;
  for (int i = 0; i < 5; ++i) ops.push_back(write("f" + std::to_string(i) + ".txt", "content"));
  auto reply = apply_ops(*client_, ops, head_, "0123456789abcdef0123456789abcdef", true, commit_);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->applied_ops_count, 5u);

  const json entries = journal("ApplyOps");
  // The journal holds one entry per stream, and the messages of that stream are under its
  // requests: one entry with three messages, not three entries.
  ASSERT_EQ(entries.size(), 1u);
  const json messages = entries[0]["requests"];
  ASSERT_EQ(messages.size(), 3u);
  // Five operations at two per message split into 2, 2 and 1.
  const std::size_t counts[] = {2, 2, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i]["ops"].size(), counts[i]);
    EXPECT_EQ(messages[i]["repo_id"], repo_id_);
    EXPECT_EQ(messages[i]["idempotency_key"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(messages[i]["unnamed_6"], true);
    EXPECT_EQ(messages[i]["base_commit_oid"]["value"], commit_.to_hex());
    // Only the first message states the expected op ID; the other fields checked here are repeated
    // in each message.
    EXPECT_EQ(messages[i].contains("expected_last_op_id"), i == 0);
    // A fresh client has applied nothing: field 8 is 0 and left out.
    EXPECT_FALSE(messages[i].contains("base_snapshot_op_id"));
  }
  // The expected op ID is sent even when it is 0, unlike field 8, which is dropped at 0.
  EXPECT_EQ(messages[0]["expected_last_op_id"], 0);

  // The policy is asked once per client.
  ASSERT_TRUE(apply_ops(*client_, {write("g.txt", "x")}, head_, "key-2", true, commit_).has_value());
  EXPECT_EQ(attempts("GetApplyOpsPolicy"), 1u);
}

TEST_F(ApplyOpsTest, WatermarksAreRaisedByMaximaAndNeverLowered) {
  // One scripted reply for each of the four calls below, in order.
  fault("ApplyOps", json::array({{{"raw_base64", pb::base64(apply_reply(10, 1))}},
                                 {{"raw_base64", pb::base64(apply_reply(42, 0))}},
                                 {{"raw_base64", pb::base64(apply_reply(7, 3))}},
                                 {{"raw_base64", pb::base64(apply_reply(0, 0))}}}));
  // The reply has op ID 10 and one applied operation, so both watermarks rise from 0 to 10.
  ASSERT_TRUE(apply_ops(*client_, {write("a", "1")}, head_, "k1", true, commit_).has_value());
  EXPECT_EQ(client_->last_seen_op_id(), 10u);
  EXPECT_EQ(client_->last_applied_op_id(), 10u);

  // Op ID 42 comes with an applied count of 0: last_seen rises to 42, but last_applied moves only
  // when something was applied and stays at 10.
  ASSERT_TRUE(apply_ops(*client_, {write("a", "2")}, head_, "k2", true, commit_).has_value());
  EXPECT_EQ(client_->last_seen_op_id(), 42u);
  EXPECT_EQ(client_->last_applied_op_id(), 10u);

  // Op ID 7 is below both watermarks, so neither moves although three operations were applied.
  ASSERT_TRUE(apply_ops(*client_, {write("a", "3")}, head_, "k3", true, commit_).has_value());
  EXPECT_EQ(client_->last_seen_op_id(), 42u);
  EXPECT_EQ(client_->last_applied_op_id(), 10u);

  // The next stream sends the raised values: field 3 from last_seen, field 8 from last_applied.
  ASSERT_TRUE(apply_ops(*client_, {write("a", "4")}, head_, "k4", true, commit_).has_value());
  const json last = journal("ApplyOps").back()["requests"][0];
  EXPECT_EQ(last["expected_last_op_id"], 42);
  EXPECT_EQ(last["base_snapshot_op_id"], 10);

  // Without a base commit field 8 is 0 and field 7 absent.
  fault("ApplyOps", json::array({{{"raw_base64", pb::base64(apply_reply(0, 0))}}}));
  // last_applied is still 10 here, yet field 8 is missing from the request: it is sent only
  // together with a base commit. The empty batch still sends one message.
  ASSERT_TRUE(apply_ops(*client_, {}, head_, "k5", true, std::nullopt).has_value());
  const json bare = journal("ApplyOps").back()["requests"][0];
  EXPECT_FALSE(bare.contains("base_snapshot_op_id"));
  EXPECT_FALSE(bare.contains("base_commit_oid"));
  EXPECT_FALSE(bare.contains("ops"));
}

TEST_F(ApplyOpsTest, StaleWriteReachesTheCallerUnchanged) {
  // Another writer moves the change on the service. The client has not seen it and still sends an
  // expected op ID of 0, which no longer matches.
  fake().control("writer_apply", {{"repo", repo_id_},
                                  {"ops", json::array({{{"write_file", {{"path", "other.txt"}, {"content", "x"}}}}})},
                                  {"snapshot", true}});
  auto reply = apply_ops(*client_, {write("a.txt", "mine")}, head_, "stale-key", true, commit_);
  EXPECT_EQ(code_of(reply), grpc::StatusCode::ABORTED);
  EXPECT_NE(message_of(reply).find("expected_last_op_id does not match current change state"), std::string::npos);
  // ABORTED is not retried: the same expected op ID would be stale again.
  EXPECT_EQ(attempts("ApplyOps"), 1u);
  // A failed stream leaves the watermark as it was.
  EXPECT_EQ(client_->last_seen_op_id(), 0u);
}

TEST_F(ApplyOpsTest, RetriedStreamResendsTheWholeListWithTheSameKey) {
  fake().control("set_policy", {{"max_ops_per_message", 1}});
  // The first attempt fails with a retryable status and the second goes through to the service.
  fault("ApplyOps", json::array({{{"status", "UNAVAILABLE"}}, {{"pass", true}}}));
  auto reply = apply_ops(*client_, {write("x", "1"), write("y", "2")}, head_, "same-key", true, commit_);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  const json entries = journal("ApplyOps");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["messages"].size(), 2u);
  // The encoded messages are compared, so key, watermark and operations must all be identical in
  // the second attempt.
  EXPECT_EQ(entries[0]["messages"], entries[1]["messages"]);
}

TEST_F(ApplyOpsTest, BatchesBeyondTheLimitsAreRefusedBeforeSending) {
  struct Case {
    std::string name;
    json policy;
    std::vector<vcs_proto::ApplyOp> ops;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"metadata equal to the message limit",
       {{"max_request_message_bytes", 2 + 1 + 1 + 3 + 24}},
       {write("a", "1")},
       "ApplyOps metadata exceeds the message size limit"},
      {"inline payload over the per-file limit",
       {{"max_inline_data_bytes", 3}},
       {write("a", "123"), write("b", "1234")},
       "inline payload of 4 bytes exceeds the 3-byte per-file limit"},
      {"too many operations",
       {{"max_total_ops_per_stream", 1}},
       {write("a", "1"), write("b", "2")},
       "2 operations exceed the 1-op stream limit"},
      {"too many messages",
       {{"max_ops_per_message", 1}, {"max_messages_per_stream", 1}},
       {write("a", "1"), write("b", "2")},
       "2 messages exceed the 1-message stream limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Zeros bring back the default limits, so that the limit lowered by the previous case does not
    // decide this one.
    fake().control("set_policy", {{"max_request_message_bytes", 0},
                                  {"max_inline_data_bytes", 0},
                                  {"max_total_ops_per_stream", 0},
                                  {"max_ops_per_message", 0},
                                  {"max_messages_per_stream", 0}});
    fake().control("set_policy", c.policy);
    // A new client is needed for each case, because an earlier one would go on using the policy it
    // has kept.
    auto client = new_client();
    auto reply = apply_ops(*client, c.ops, head_, "key", true, commit_);
    ASSERT_FALSE(reply.has_value());
    ASSERT_NE(reply.error().as_payload_too_large(), nullptr) << reply.error().display();
    EXPECT_EQ(reply.error().display(), "request exceeds VCS apply-ops limits: " + c.text);
  }
  // Checked after the loop, so it covers all cases: the policy was asked for, but no stream was
  // opened.
  EXPECT_EQ(attempts("ApplyOps"), 0u);
}

TEST_F(ApplyOpsTest, EveryMessageWithItsPerMessageFieldsFitsTheSizeLimit) {
  // The metadata takes 2 + 34 for the 32-byte key + 24 for the commit + 3 for op ID 300, 63 of the
  // 220 bytes. A split that forgot these fields would produce messages over the limit.
  fake().control("set_policy", {{"max_request_message_bytes", 220}});
  auto client = new_client();
  fault("ApplyOps", json::array({{{"raw_base64", pb::base64(apply_reply(301, 12))}}}));
  std::vector<vcs_proto::ApplyOp> ops;
  for (int i = 0; i < 12; ++i) ops.push_back(write("file-" + std::to_string(i), std::string(30, 'x')));
  client->raise_last_applied_op_id(300);  // so that every per-message field is on the wire
  ASSERT_TRUE(apply_ops(*client, ops, head_, std::string(32, 'k'), true, commit_).has_value());
  const json messages = journal("ApplyOps").back()["messages"];
  // More than two messages are required so that the first message and later, fuller ones are both
  // measured.
  ASSERT_GT(messages.size(), 2u);
  std::size_t largest = 0;
  for (const auto& message : messages) {
    const std::string text = message.get<std::string>();
    // Four base64 characters stand for three bytes, less the padding. A 220-byte message is 296
    // characters ending in "==": 296 / 4 * 3 - 2 = 220.
    const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    largest = std::max(largest, text.size() / 4 * 3 - pad);
  }
  EXPECT_LE(largest, 220u);
  EXPECT_EQ(journal("ApplyOps").back()["requests"][1]["base_snapshot_op_id"], 300);
}

TEST_F(ApplyOpsTest, AMessageOfExactlyTheSizeLimitIsSentAndOneByteLessRefused) {
  client_->raise_last_applied_op_id(300);  // field 8 on the wire as well
  const vcs_proto::ApplyOp op = write("exact.txt", "fits");
  // The expected message is built by hand and measured, which gives the exact limit without
  // repeating the splitter's arithmetic.
  vcs_proto::ApplyOpsRequest whole;  // the one message the stream sends, every field present
  whole.repo_id = repo_id_;
  whole.change_id = head_;
  // Assigned although it is 0, because the first message of a stream carries this field even then.
  whole.expected_last_op_id = 0;
  whole.ops = {op};
  whole.idempotency_key = "exact-key";
  whole.unnamed_6 = true;
  whole.base_commit_oid = commit_;
  whole.base_snapshot_op_id = 300;
  const std::size_t size = vcs_proto::encoded_len(whole);

  fault("ApplyOps", json::array({{{"raw_base64", pb::base64(apply_reply(301, 1))}}}));
  fake().control("set_policy", {{"max_request_message_bytes", size}});
  ASSERT_TRUE(apply_ops(*client_, {op}, head_, "exact-key", true, commit_).has_value());
  const json sent = journal("ApplyOps").back()["messages"];
  ASSERT_EQ(sent.size(), 1u);
  const vcs_proto::Bytes expected = vcs_proto::encode_to_bytes(whole);
  // Comparing the bytes, and not only the length, shows that the measured message is the one
  // really sent.
  EXPECT_EQ(sent[0], pb::base64(std::string(expected.begin(), expected.end())));

  // client_ already holds the larger limit, so the lower one needs a new client, whose own
  // last_applied must be raised again to get the same message size.
  fake().control("set_policy", {{"max_request_message_bytes", size - 1}});
  auto client = new_client();
  client->raise_last_applied_op_id(300);
  auto refused = apply_ops(*client, {op}, head_, "exact-key", true, commit_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "request exceeds VCS apply-ops limits: a single operation exceeds the maximum request message size");
  // The one attempt is the accepted call above; the refused one sent nothing.
  EXPECT_EQ(attempts("ApplyOps"), 1u);
}

// The arguments are the key length, whether there is a base commit, and the snapshot op ID; an
// absent or zero one adds nothing to the fixed 2 bytes.
TEST_F(ApplyOpsTest, MetadataSizeCountsEachPerMessageField) {
  EXPECT_EQ(apply_ops_metadata_size(0, false, 0), 2u);
  EXPECT_EQ(apply_ops_metadata_size(32, true, 0), 2u + 34u + 24u);
  // 300 needs two varint bytes plus one for the tag, hence 3.
  EXPECT_EQ(apply_ops_metadata_size(0, true, 300), 2u + 24u + 3u);
  // A length of 200 is above 127 and takes two varint bytes, so this key costs 1 + 2 + 200, where
  // a 32-byte key costs 1 + 1 + 32.
  EXPECT_EQ(apply_ops_metadata_size(200, false, 0), 2u + 1u + 2u + 200u);
}

TEST_F(ApplyOpsTest, FailedPolicyLeavesTheCacheEmpty) {
  // Only one failure is scripted, so the second policy request gets a normal answer.
  fault("GetApplyOpsPolicy", json::array({{{"status", "PERMISSION_DENIED"}}}));
  EXPECT_EQ(code_of(apply_ops(*client_, {}, head_, "k1", true, commit_)), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(attempts("ApplyOps"), 0u);
  ASSERT_TRUE(apply_ops(*client_, {}, head_, "k2", true, commit_).has_value());
  // The second call asks again because the failed answer was not kept; from then on the client has
  // a policy.
  EXPECT_EQ(attempts("GetApplyOpsPolicy"), 2u);
}

TEST_F(ApplyOpsTest, ReplyForAnotherChangeIsAnInternalFault) {
  const vcs_proto::ChangeId other(vcs_proto::ChangeId::Raw{1, 2, 3});
  // Field 1 of the reply names a change other than head_, while the rest looks like a normal
  // success with op ID 5.
  fault("ApplyOps", json::array({{{"raw_base64", pb::base64(pb::id_msg(1, raw(other)) + apply_reply(5, 1))}}}));
  auto reply = apply_ops(*client_, {write("a", "1")}, head_, "k", true, commit_);
  EXPECT_EQ(code_of(reply), grpc::StatusCode::INTERNAL);
  // The change ID is checked before the watermark is raised, so op ID 5 of the foreign change
  // never reaches this client.
  EXPECT_EQ(client_->last_seen_op_id(), 0u);
}

}  // namespace
}  // namespace orvix_dev::client::vcs::testing
