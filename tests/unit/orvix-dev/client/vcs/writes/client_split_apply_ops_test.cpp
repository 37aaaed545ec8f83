// Cutting apply-operation batches within the stream limits: defaults, clamping, each limit at
// and past its value, the order of the checks, and the packing.
#include "orvix-dev/client/vcs/writes/split_apply_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvix-dev/client/sdk_client.h"

namespace orvix_dev::client {
namespace {

using vcs_proto::ApplyOp;

// Runs split_apply_ops on batches built in memory and compares the resulting messages, or the
// error text, with what a policy allows. Batches come from small helpers, and a table test lowers
// a limit at a time so that a short batch can reach it. The fixture supplies the client, whose
// repo ID and last seen op ID end up in the messages. The tests call the splitter directly and
// never apply a batch to a service.
ApplyOp write_inline(const std::string& path, std::size_t bytes) {
  vcs_proto::WriteFileOp op;
  op.path = path;
  op.content = vcs_proto::Bytes(bytes, 'x');
  op.mode = vcs_proto::kModeRegular;
  return ApplyOp{op};
}

ApplyOp remove_op(const std::string& path) { return ApplyOp{vcs_proto::RemoveOp{path, false}}; }

// Paths are numbered from p0, so an operation's place in the batch can be read back from its path
// after splitting: the one at index 1000 is p1000.
std::vector<ApplyOp> removes(std::size_t n) {
  std::vector<ApplyOp> ops;
  for (std::size_t i = 0; i < n; ++i) ops.push_back(remove_op("p" + std::to_string(i)));
  return ops;
}

// GoogleTest builds a new fixture object for each test, so a last seen op ID set in one test does
// not carry over to the next.
class SplitApplyOps : public ::testing::Test {
 protected:
  SplitApplyOps() {
    auto sdk = SdkClient::create(SdkClientConfig{});
    client_ = std::make_unique<VcsClient>(sdk->channel(), "t", "repo-1", sdk->retry());
  }
  std::unique_ptr<VcsClient> client_;
  vcs_proto::ChangeId change_{vcs_proto::ChangeId::Raw{1, 2, 3}};
};

TEST_F(SplitApplyOps, ZeroLimitsTakeTheDefaultsAndInlineLimitsAre32Bit) {
  // A reply with nothing set reads as 0 in each limit, and from_reply turns 0 into the default
  // instead of a limit that would refuse everything.
  const ApplyOpsPolicy defaults = ApplyOpsPolicy::from_reply(vcs_proto::GetApplyOpsPolicyResponse{});
  EXPECT_EQ(defaults.max_inline_data_bytes, 10'485'760u);
  EXPECT_EQ(defaults.max_total_inline_data_bytes, 16'777'216u);
  EXPECT_EQ(defaults.max_ops_per_message, 500u);
  // 200 messages of 500 operations would hold 100,000, so with the defaults the 10,000-operation
  // limit below is reached first, after 20 full messages.
  EXPECT_EQ(defaults.max_messages_per_stream, 200u);
  EXPECT_EQ(defaults.max_total_ops_per_stream, 10'000u);
  EXPECT_EQ(defaults.max_request_message_bytes, 33'554'432u);

  vcs_proto::GetApplyOpsPolicyResponse big;
  // Clamping differs from cutting to 32 bits: the low 32 bits of 2^40 are 0, and those of
  // 8,000,000,000 are 3,705,032,704, a believable but wrong limit. Both inline limits must come
  // out as 2^32 - 1.
  big.max_inline_data_bytes = std::uint64_t{1} << 40;
  big.max_total_inline_data_bytes = 8'000'000'000;
  big.max_request_message_bytes = std::uint64_t{1} << 40;
  const ApplyOpsPolicy clamped = ApplyOpsPolicy::from_reply(big);
  EXPECT_EQ(clamped.max_inline_data_bytes, 4'294'967'295u);
  EXPECT_EQ(clamped.max_total_inline_data_bytes, 4'294'967'295u);
  // The message size limit is not clamped and keeps its full 64-bit value.
  EXPECT_EQ(clamped.max_request_message_bytes, std::uint64_t{1} << 40);
}

// Each limit at its value passes and one past it fails with its text; the first violated
// limit in check order is the one reported.
TEST_F(SplitApplyOps, LimitsAndTheirTexts) {
  struct Case {
    const char* what;
    ApplyOpsPolicy policy;
    std::vector<ApplyOp> batch;
    const char* error;  // "" when the batch passes
  };
  // Each policy lowers one limit and leaves the rest at their defaults, so a failing case can be
  // traced to that limit.
  ApplyOpsPolicy per_file;
  per_file.max_inline_data_bytes = 10;
  ApplyOpsPolicy stream;
  stream.max_total_inline_data_bytes = 15;
  ApplyOpsPolicy one_per_message;
  one_per_message.max_ops_per_message = 1;

  std::vector<Case> cases;
  cases.push_back({"inline content at the per-file limit", per_file, {write_inline("a", 10)}, ""});
  // The text names the size of the offending operation, 11, and not the running sum of 15; the
  // 4-byte write before it passes.
  cases.push_back({"one byte over the per-file limit",
                   per_file,
                   {write_inline("a", 4), write_inline("b", 11)},
                   "inline payload of 11 bytes exceeds the 10-byte per-file limit"});
  cases.push_back({"a symlink target is inline payload",
                   per_file,
                   {ApplyOp{vcs_proto::SymlinkOp{"l", std::string(11, 't')}}},
                   "inline payload of 11 bytes exceeds the 10-byte per-file limit"});
  cases.push_back({"inline write_content bytes are inline payload",
                   per_file,
                   {ApplyOp{vcs_proto::WriteContentOp{"c", vcs_proto::Bytes(11, 'x')}}},
                   "inline payload of 11 bytes exceeds the 10-byte per-file limit"});
  // An object ID stands in for the content, so these operations add nothing to the inline count
  // even under the 10-byte limit.
  cases.push_back({"content by object ID is no inline payload",
                   per_file,
                   {ApplyOp{vcs_proto::WriteContentOp{"c", vcs_proto::BlobOid()}},
                    ApplyOp{vcs_proto::WriteFileOp{"f", vcs_proto::BlobOid(), vcs_proto::kModeRegular}}},
                   ""});
  cases.push_back({"stream payload at its limit", stream, {write_inline("a", 5), write_inline("b", 10)}, ""});
  // 5 + 11 = 16 is one past the stream limit of 15, while each write alone is far below the
  // per-file default.
  cases.push_back({"stream payload over its limit",
                   stream,
                   {write_inline("a", 5), write_inline("b", 11)},
                   "aggregate inline payload of 16 bytes exceeds the 15-byte stream limit"});
  // 10,000 operations at 500 per message make 20 messages, so the message count limit stays out of
  // play here.
  cases.push_back({"operations at the stream limit", ApplyOpsPolicy{}, removes(10'000), ""});
  cases.push_back({"one operation over the stream limit", ApplyOpsPolicy{}, removes(10'001),
                   "10001 operations exceed the 10000-op stream limit"});
  // This batch breaks two limits at once: it has 10,001 operations, and its last one carries 11
  // bytes. Getting the per-file text shows that the payload sizes are checked through to the last
  // operation before the count is looked at.
  auto per_file_first = removes(10'001);
  per_file_first.back() = write_inline("big", 11);
  cases.push_back({"per-file text before the operation count", per_file, std::move(per_file_first),
                   "inline payload of 11 bytes exceeds the 10-byte per-file limit"});
  // With one operation per message, the number of messages equals the number of operations, so 200
  // and 201 removes sit on either side of the message limit and well under the operation limit.
  cases.push_back({"messages at the stream limit", one_per_message, removes(200), ""});
  cases.push_back(
      {"one message over the stream limit", one_per_message, removes(201), "201 messages exceed the 200-message stream limit"});

  // The loop variable is not const because each batch is moved into the call; a case can be run
  // only once.
  for (auto& c : cases) {
    auto messages = split_apply_ops(*client_, change_, std::move(c.batch), c.policy);
    if (*c.error == '\0') {
      // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
      // read from a result that holds a value.
      EXPECT_TRUE(messages.has_value()) << c.what << ": " << messages.error();
    } else {
      ASSERT_FALSE(messages.has_value()) << c.what;
      EXPECT_EQ(messages.error(), c.error) << c.what;
    }
  }
}

TEST_F(SplitApplyOps, PacksGreedilyAndOnlyTheFirstMessageCarriesTheWatermark) {
  client_->set_last_seen_op_id(42);
  // 1001 operations at the default of 500 per message fill two messages and leave one operation
  // for a third.
  auto messages = split_apply_ops(*client_, change_, removes(1'001), ApplyOpsPolicy{});
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ((*messages)[0].ops.size(), 500u);
  EXPECT_EQ((*messages)[1].ops.size(), 500u);
  EXPECT_EQ((*messages)[2].ops.size(), 1u);
  EXPECT_EQ((*messages)[0].expected_last_op_id, 42u);
  EXPECT_FALSE((*messages)[1].expected_last_op_id.has_value());
  // The last operation of the input is the one in the last message, so the split keeps the input
  // order.
  EXPECT_EQ(std::get<vcs_proto::RemoveOp>(*(*messages)[2].ops[0].kind).path, "p1000");
  for (const auto& message : *messages) {
    EXPECT_EQ(message.repo_id, "repo-1");
    EXPECT_EQ(message.change_id, change_);
    // The splitter leaves the idempotency key empty; it is not among the fields it fills.
    EXPECT_TRUE(message.idempotency_key.empty());
  }

  // An empty batch still gives one message, without operations but with the watermark, so a stream
  // made from it is not empty.
  auto empty = split_apply_ops(*client_, change_, {}, ApplyOpsPolicy{});
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_TRUE((*empty)[0].ops.empty());
  EXPECT_EQ((*empty)[0].expected_last_op_id, 42u);
}

// The message size limit: an operation that fills a later message exactly fits; one byte more
// fails, also after earlier operations were packed.
TEST_F(SplitApplyOps, SingleOperationTooLargeForAnyMessage) {
  // This is a later message without operations. It has no watermark, since only the first message
  // carries one, and its encoded length is what remains taken before any operation is added.
  vcs_proto::ApplyOpsRequest later;
  later.repo_id = "repo-1";
  later.change_id = change_;
  later.unnamed_6 = false;
  const std::size_t later_base = vcs_proto::encoded_len(later);
  const ApplyOp big = write_inline("big", 1000);
  const std::size_t big_size = vcs_proto::apply_op_field_len(big);

  ApplyOpsPolicy exact;
  // The limit leaves room for the big operation and nothing else in a later message, so it cannot
  // share one with the remove before it.
  exact.max_request_message_bytes = later_base + big_size;
  auto fits = split_apply_ops(*client_, change_, {remove_op("a"), big}, exact);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  ASSERT_EQ(fits->size(), 2u);
  EXPECT_EQ((*fits)[1].ops.size(), 1u);
  EXPECT_LE(vcs_proto::encoded_len((*fits)[1]), exact.max_request_message_bytes);
  // The first message is checked too, because it carries the watermark on top of the fields
  // counted in later_base.
  EXPECT_LE(vcs_proto::encoded_len((*fits)[0]), exact.max_request_message_bytes);

  // One byte less and the big operation does not fit even alone in a message, so opening another
  // one cannot help and the whole batch is refused.
  ApplyOpsPolicy short_by_one = exact;
  short_by_one.max_request_message_bytes -= 1;
  auto refused = split_apply_ops(*client_, change_, {remove_op("a"), big}, short_by_one);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "a single operation exceeds the maximum request message size");
}

}  // namespace
}  // namespace orvix_dev::client
