/*
 * Sends a batch of operations as one client stream, after working out how many bytes of each
 * message are left for operations. The policy comes from the client's cache or from a call that
 * fills it; its message limit, less the metadata size, drives the split. The resulting messages
 * are stamped with the same metadata and encoded into frames before the stream starts. The
 * client's two watermarks link successive calls: they are raised from an accepted reply, and a
 * later call with a base commit reads one of them back.
 */
#include "orvix-dev/client/vcs/writes/apply_ops.h"

#include <memory>
#include <utility>

#include "orvix-dev/client/vcs/writes/split_apply_ops.h"
#include "orvix-dev/client/vcs/call_support.h"
#include "orvix-dev/client/vcs/reads/reads.h"

namespace orvix_dev::client::vcs {

namespace {

// Length of a protobuf varint, which carries seven bits per byte: 127 takes one byte, 128 takes
// two, 16384 takes three. Zero still takes one.
std::size_t varint_len(std::uint64_t value) {
  std::size_t len = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++len;
  }
  return len;
}

// Calls that start together on an empty cache may each ask and store. The shared pointer keeps the
// policy alive for its holder even if another call replaces the cached one.
std::expected<std::shared_ptr<const vcs_proto::GetApplyOpsPolicyResponse>, VcsError> apply_ops_policy(
    VcsClient& client, const std::stop_token& stop) {
  if (auto cached = client.apply_ops_policy()) return cached;
  auto reply = call_unary<vcs_proto::GetApplyOpsPolicyResponse>(
      client, rpc::kGetApplyOpsPolicy, [&] { return vcs_proto::GetApplyOpsPolicyRequest{client.repo_id()}; }, stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto policy = std::make_shared<const vcs_proto::GetApplyOpsPolicyResponse>(std::move(*reply));
  client.store_apply_ops_policy(policy);
  return policy;
}

}  // namespace

// Example: a 36-byte key, a base commit and operation ID 300 give 2 + (1 + 1 + 36) + 24 + (1 + 2)
// = 67 bytes.
std::uint64_t apply_ops_metadata_size(std::size_t idempotency_key_len, bool has_base_commit, std::uint64_t base_op_id) {
  std::uint64_t size = 2;  // field 6, key and value byte
  if (idempotency_key_len > 0) size += 1 + varint_len(idempotency_key_len) + idempotency_key_len;
  if (has_base_commit) size += 24;
  if (base_op_id != 0) size += 1 + varint_len(base_op_id);
  return size;
}

std::expected<vcs_proto::ApplyOpsResponse, VcsError> apply_ops(VcsClient& client, std::vector<vcs_proto::ApplyOp> ops,
                                                               const vcs_proto::ChangeId& change_id, std::string idempotency_key,
                                                               bool guarded_write,
                                                               const std::optional<vcs_proto::CommitOid>& base_commit,
                                                               const std::stop_token& stop, std::optional<RetryConfig> retry) {
  // Read before the policy call, which may wait on the network, so operations that other calls get
  // applied in the meantime are not counted in.
  const std::uint64_t base_op_id = base_commit ? client.last_applied_op_id() : 0;

  auto policy = apply_ops_policy(client, stop);
  if (!policy) return std::unexpected(std::move(policy.error()));

  ApplyOpsPolicy limits = ApplyOpsPolicy::from_reply(**policy);
  const std::uint64_t metadata = apply_ops_metadata_size(idempotency_key.size(), base_commit.has_value(), base_op_id);
  // Equality is refused too, since it would leave no room for operations. The test also keeps the
  // unsigned subtraction below from wrapping: with 67 bytes of metadata, a limit of 68 leaves 1.
  if (limits.max_request_message_bytes <= metadata) {
    return std::unexpected(VcsError::payload_too_large(std::string(kMetadataTooLarge)));
  }
  limits.max_request_message_bytes -= metadata;

  auto messages = split_apply_ops(client, change_id, std::move(ops), limits);
  if (!messages) return std::unexpected(VcsError::payload_too_large(std::move(messages.error())));

  // Stamped and encoded once; every attempt sends a copy of the same frames.
  std::vector<RequestFrame> frames;
  frames.reserve(messages->size());
  // Every message gets the full metadata, not just the first, which is why the reserve was taken
  // from the per-message limit before the split.
  for (auto& message : *messages) {
    message.idempotency_key = idempotency_key;
    message.unnamed_6 = guarded_write;
    message.base_commit_oid = base_commit;
    message.base_snapshot_op_id = base_op_id;
    RequestFrame frame;
    vcs_proto::encode(message, frame.bytes);
    frames.push_back(std::move(frame));
  }
  messages->clear();

  auto reply = client_stream_call<vcs_proto::ResponseDecoder<vcs_proto::ApplyOpsResponse>>(
      client, rpc::kApplyOps, [&] { return frames; }, CallOptions{stop, std::move(retry)});
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A reply that names no change is accepted. The test must stay ahead of the watermark updates,
  // or an operation ID from another change could raise them.
  if (reply->change_id && *reply->change_id != change_id) {
    return std::unexpected(unexpected_server_state(grpc::StatusCode::INTERNAL, kOtherChange));
  }
  client.raise_last_seen_op_id(reply->last_op_id);
  // Kept apart from the line above: a reply with `last_op_id` 42 and no applied operations moves
  // the seen mark to 42 and leaves the applied mark alone.
  if (reply->applied_ops_count != 0) client.raise_last_applied_op_id(reply->last_op_id);
  return std::move(*reply);
}

}  // namespace orvix_dev::client::vcs
