#pragma once
// VcsClient: the gRPC client of one opened repository, shared by reference between tasks.
//
// Holds the stub (the SdkClient's channel with this client's AuthInterceptor), the text
// repository ID sent in every request (empty on the client OpenRepo runs on), a copy of the
// RetryConfig, the operation-ID counters and the cached apply-ops policy.
//
// Counters (atomics, 0 at construction): `last_seen_op_id` (field 3 of the first ApplyOps
// message and of SnapshotChange), `last_applied_op_id` (field 8 of ApplyOps) and
// `snapshot_op_id`. The apply call raises them with an atomic maximum; the write handle sets
// them with plain stores when it creates or adopts a change.
//
// Lock: `policy_mu_` guards `apply_ops_policy_` only, held just to copy the pointer in or out.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvix-dev/client/transport/channel/auth_interceptor.h"
#include "orvix-dev/client/transport/retry/retry_config.h"
#include "orvix-dev/client/transport/channel/service_channel.h"
#include "orvix-dev/client/transport/channel/vcs_stub.h"
#include "vcs-proto/replies/apply_replies.h"
#include "platform/sync/plain_mutex.h"

namespace orvix_dev::client {

class VcsClient {
 public:
  // Cannot fail: an unusable token gives an empty authorization value.
  VcsClient(const ServiceChannel& channel, std::optional<std::string_view> access_token, std::string repo_id,
            const RetryConfig& retry);

  VcsClient(const VcsClient&) = delete;
  VcsClient& operator=(const VcsClient&) = delete;

  // An independent stub over the same channel.
  [[nodiscard]] VcsStub clone_stub() const { return VcsStub(channel_, auth_); }

  [[nodiscard]] const std::string& repo_id() const { return repo_id_; }
  [[nodiscard]] const RetryConfig& retry() const { return retry_; }

  [[nodiscard]] std::uint64_t last_seen_op_id() const { return last_seen_op_id_.load(std::memory_order_acquire); }
  [[nodiscard]] std::uint64_t last_applied_op_id() const { return last_applied_op_id_.load(std::memory_order_acquire); }
  [[nodiscard]] std::uint64_t snapshot_op_id() const { return snapshot_op_id_.load(std::memory_order_acquire); }

  // Atomic maxima: a lower value never lowers a counter.
  void raise_last_seen_op_id(std::uint64_t value) { raise(last_seen_op_id_, value); }
  void raise_last_applied_op_id(std::uint64_t value) { raise(last_applied_op_id_, value); }
  void raise_snapshot_op_id(std::uint64_t value) { raise(snapshot_op_id_, value); }

  // Plain stores, for a change that is created, adopted or switched to.
  void set_last_seen_op_id(std::uint64_t value) { last_seen_op_id_.store(value, std::memory_order_release); }
  void set_last_applied_op_id(std::uint64_t value) { last_applied_op_id_.store(value, std::memory_order_release); }
  void set_snapshot_op_id(std::uint64_t value) { snapshot_op_id_.store(value, std::memory_order_release); }

  // The cached GetApplyOpsPolicy reply, or null before the first one was stored.
  [[nodiscard]] std::shared_ptr<const vcs_proto::GetApplyOpsPolicyResponse> apply_ops_policy() const;
  // Stores a reply, replacing whatever another call stored meanwhile.
  void store_apply_ops_policy(std::shared_ptr<const vcs_proto::GetApplyOpsPolicyResponse> policy);

 private:
  static void raise(std::atomic<std::uint64_t>& counter, std::uint64_t value);

  ServiceChannel channel_;
  std::shared_ptr<const AuthInterceptor> auth_;
  std::string repo_id_;
  RetryConfig retry_;
  std::atomic<std::uint64_t> last_seen_op_id_{0};
  std::atomic<std::uint64_t> last_applied_op_id_{0};
  std::atomic<std::uint64_t> snapshot_op_id_{0};
  mutable orvix::platform::PlainMutex policy_mu_;
  std::shared_ptr<const vcs_proto::GetApplyOpsPolicyResponse> apply_ops_policy_ ORVIX_GUARDED_BY(policy_mu_);
};

}  // namespace orvix_dev::client
