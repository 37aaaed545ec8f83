/*
 * Cuts one batch of operations into the ordered request messages of a single stream, or refuses
 * the whole batch with a text. The limits come from `from_reply`; `split_apply_ops` then makes a
 * measuring pass through `measure_apply_op`, a packing pass over the recorded sizes, and a last
 * pass that moves the operations into messages. Every limit is checked before that last pass, so a
 * refusal never leaves a half-built stream. The client is only read, and no state is kept between
 * calls.
 */
#include "orvix-dev/client/vcs/writes/split_apply_ops.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "vcs-proto/wire/wire_writer.h"

namespace orvix_dev::client {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Both arguments must deduce the same T, so a reply field whose width differs from the policy
// field fails to compile instead of being converted.
template <class T>
T or_default(T value, T fallback) {
  return value == 0 ? fallback : value;
}

// Absent content and content held in another form than bytes count as 0, so they never use up the
// inline limits.
std::uint64_t inline_bytes(const std::optional<vcs_proto::FileContent>& content) {
  if (!content) return 0;
  if (const auto* bytes = std::get_if<vcs_proto::Bytes>(&*content)) return bytes->size();
  return 0;
}

}  // namespace

ApplyOpsPolicy ApplyOpsPolicy::from_reply(const vcs_proto::GetApplyOpsPolicyResponse& reply) {
  const ApplyOpsPolicy defaults;
  ApplyOpsPolicy policy;
  // Zero is replaced before the clamp: a reply of 0 gives 10,485,760, and a reply of 5,000,000,000
  // gives 4,294,967,295.
  policy.max_inline_data_bytes = std::min(or_default(reply.max_inline_data_bytes, defaults.max_inline_data_bytes), kU32Max);
  policy.max_total_inline_data_bytes =
      std::min(or_default(reply.max_total_inline_data_bytes, defaults.max_total_inline_data_bytes), kU32Max);
  policy.max_ops_per_message = or_default(reply.max_ops_per_message, defaults.max_ops_per_message);
  policy.max_messages_per_stream = or_default(reply.max_messages_per_stream, defaults.max_messages_per_stream);
  policy.max_total_ops_per_stream = or_default(reply.max_total_ops_per_stream, defaults.max_total_ops_per_stream);
  policy.max_request_message_bytes = or_default(reply.max_request_message_bytes, defaults.max_request_message_bytes);
  return policy;
}

std::uint64_t apply_op_inline_payload(const vcs_proto::ApplyOp& op) {
  // Must come first, because the lookups below dereference the optional.
  if (!op.kind) return 0;
  if (const auto* write = std::get_if<vcs_proto::WriteFileOp>(&*op.kind)) return inline_bytes(write->content);
  if (const auto* content = std::get_if<vcs_proto::WriteContentOp>(&*op.kind)) return inline_bytes(content->content);
  if (const auto* symlink = std::get_if<vcs_proto::SymlinkOp>(&*op.kind)) return symlink->target.size();
  return 0;
}

std::expected<std::size_t, std::string> measure_apply_op(const vcs_proto::ApplyOp& op, std::uint64_t per_file_limit,
                                                         std::uint64_t& stream_total) {
  const std::uint64_t payload = apply_op_inline_payload(op);
  if (payload > per_file_limit) {
    return std::unexpected("inline payload of " + std::to_string(payload) + " bytes exceeds the " +
                           std::to_string(per_file_limit) + "-byte per-file limit");
  }
  // Reached only when the operation passed its own limit, so after a refusal the total still
  // covers just the operations before it. A payload equal to the limit passes.
  stream_total += payload;
  return vcs_proto::apply_op_field_len(op);
}

std::expected<std::vector<vcs_proto::ApplyOpsRequest>, std::string> split_apply_ops(const VcsClient& client,
                                                                                    const vcs_proto::ChangeId& change_id,
                                                                                    std::vector<vcs_proto::ApplyOp> batch,
                                                                                    const ApplyOpsPolicy& policy) {
  vcs_proto::ApplyOpsRequest first_template;
  first_template.repo_id = client.repo_id();
  first_template.change_id = change_id;
  first_template.expected_last_op_id = client.last_seen_op_id();
  first_template.unnamed_6 = false;  // fields 5 to 8 are the caller's
  vcs_proto::ApplyOpsRequest later_template = first_template;
  // Without this field a later message can encode to another length than the first, hence the two
  // base sizes below.
  later_template.expected_last_op_id.reset();

  std::vector<vcs_proto::ApplyOpsRequest> messages;
  // Returns before any limit is looked at, so an empty batch succeeds under every policy.
  if (batch.empty()) {
    messages.push_back(std::move(first_template));
    return messages;
  }

  std::vector<std::size_t> sizes;
  sizes.reserve(batch.size());
  std::uint64_t stream_inline = 0;
  for (const auto& op : batch) {
    auto size = measure_apply_op(op, policy.max_inline_data_bytes, stream_inline);
    if (!size) return std::unexpected(std::move(size).error());
    sizes.push_back(*size);
  }
  // Compared only after the loop, so a per-file violation anywhere in the batch is reported ahead
  // of the stream total.
  if (stream_inline > policy.max_total_inline_data_bytes) {
    return std::unexpected("aggregate inline payload of " + std::to_string(stream_inline) + " bytes exceeds the " +
                           std::to_string(policy.max_total_inline_data_bytes) + "-byte stream limit");
  }
  if (batch.size() > policy.max_total_ops_per_stream) {
    return std::unexpected(std::to_string(batch.size()) + " operations exceed the " +
                           std::to_string(policy.max_total_ops_per_stream) + "-op stream limit");
  }

  // Greedy packing: runs[i] is the number of operations of message i.
  const std::uint64_t first_base = vcs_proto::encoded_len(first_template);
  const std::uint64_t later_base = vcs_proto::encoded_len(later_template);
  const std::uint64_t limit = policy.max_request_message_bytes;
  std::vector<std::size_t> runs;
  std::uint64_t base = first_base;
  std::size_t count = 0;
  std::uint64_t sum = 0;
  for (const std::size_t size : sizes) {
    // With limit 100, bases 20 and 10 and sizes 50, 40, 30: the second operation would make
    // 20+50+40=110, so the run closes at 1; the other two fit in 10+40+30=80, giving runs {1, 2}.
    // The `count > 0` test keeps an empty run from being closed.
    if (count > 0 && (count >= policy.max_ops_per_message || base + sum + size > limit)) {
      runs.push_back(count);
      count = 0;
      sum = 0;
      base = later_base;
    }
    // Comes after the possible switch to `later_base`, so the operation is tested against the
    // message it would land in.
    if (base + size > limit) return std::unexpected(std::string("a single operation exceeds the maximum request message size"));
    ++count;
    sum += size;
  }
  // The last run is still open when the loop ends. With it the runs add up to `batch.size()`,
  // which the moving loop below relies on.
  runs.push_back(count);
  if (runs.size() > policy.max_messages_per_stream) {
    return std::unexpected(std::to_string(runs.size()) + " messages exceed the " +
                           std::to_string(policy.max_messages_per_stream) + "-message stream limit");
  }

  messages.reserve(runs.size());
  auto next_op = batch.begin();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    vcs_proto::ApplyOpsRequest message = i == 0 ? first_template : later_template;
    message.ops.reserve(runs[i]);
    // `next_op` carries on from one message to the next, which keeps batch order and moves each
    // operation exactly once.
    for (std::size_t k = 0; k < runs[i]; ++k) message.ops.push_back(std::move(*next_op++));
    messages.push_back(std::move(message));
  }
  return messages;
}

}  // namespace orvix_dev::client
