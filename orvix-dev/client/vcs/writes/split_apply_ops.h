#pragma once
// Cutting a batch of apply operations into the messages of one ApplyOps stream within the
// service's limits (its GetApplyOpsPolicy reply), or refusing it with a text naming the first
// violated limit. The caller wraps a refusal as VcsError PayloadTooLarge and sends nothing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "vcs-proto/replies/apply_replies.h"
#include "vcs-proto/ids/change_id.h"
#include "vcs-proto/requests/mutation_requests.h"

namespace orvix_dev::client {

// The limits as the cut applies them: 0 in the reply means the default; the two inline limits
// are read as unsigned 32-bit (larger values count as 4,294,967,295).
struct ApplyOpsPolicy {
  std::uint64_t max_inline_data_bytes = 10'485'760;
  std::uint64_t max_total_inline_data_bytes = 16'777'216;
  std::uint32_t max_ops_per_message = 500;
  std::uint32_t max_messages_per_stream = 200;
  std::uint32_t max_total_ops_per_stream = 10'000;
  std::uint64_t max_request_message_bytes = 33'554'432;

  [[nodiscard]] static ApplyOpsPolicy from_reply(const vcs_proto::GetApplyOpsPolicyResponse& reply);
};

// The inline content bytes an operation carries (write_file or write_content with inline
// bytes, the target of a symlink); 0 for every other operation.
[[nodiscard]] std::uint64_t apply_op_inline_payload(const vcs_proto::ApplyOp& op);

// The per-operation step: the operation's encoded size inside a message (key byte, length
// varint, body), after adding its inline payload to `stream_total`; or the per-file text
// "inline payload of N bytes exceeds the M-byte per-file limit".
[[nodiscard]] std::expected<std::size_t, std::string> measure_apply_op(const vcs_proto::ApplyOp& op, std::uint64_t per_file_limit,
                                                                       std::uint64_t& stream_total);

// The messages of one stream, in order: the first carries the repository ID, the change ID and
// the client's `last_seen_op_id` (read once, here); the others the repository ID and change ID;
// each holds its run of the operations in batch order. Fields 5 to 8 are left for the caller.
// `policy.max_request_message_bytes` is the budget the caller leaves for these fields (the
// message limit minus its own per-message fields). Checks, in this order: per-file inline
// payload, stream inline payload, operations per stream, a single operation too large for a
// message, messages per stream. An empty batch gives one message without operations.
[[nodiscard]] std::expected<std::vector<vcs_proto::ApplyOpsRequest>, std::string> split_apply_ops(
    const VcsClient& client, const vcs_proto::ChangeId& change_id, std::vector<vcs_proto::ApplyOp> batch,
    const ApplyOpsPolicy& policy);

}  // namespace orvix_dev::client
