/*
 * Keeps the state that calls on one repository share: a mutex covers the cached policy pointer,
 * while the counters are lock-free. A returned policy stays alive for its holder even after a
 * newer one replaces it.
 */
#include "orvix-dev/client/transport/channel/vcs_client.h"

#include <utility>

namespace orvix_dev::client {

VcsClient::VcsClient(const ServiceChannel& channel, std::optional<std::string_view> access_token, std::string repo_id,
                     const RetryConfig& retry)
    : channel_(channel),
      auth_(std::make_shared<const AuthInterceptor>(access_token)),
      repo_id_(std::move(repo_id)),
      retry_(retry) {}

std::shared_ptr<const vcs_proto::GetApplyOpsPolicyResponse> VcsClient::apply_ops_policy() const {
  orvix::platform::PlainLock lock(policy_mu_);
  return apply_ops_policy_;
}

void VcsClient::store_apply_ops_policy(std::shared_ptr<const vcs_proto::GetApplyOpsPolicyResponse> policy) {
  orvix::platform::PlainLock lock(policy_mu_);
  apply_ops_policy_ = std::move(policy);
}

void VcsClient::raise(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  // A failed exchange reloads current. Raising 5 to 9 while another thread stores 12 reloads 12
  // and stops, keeping 12.
  while (current < value &&
         !counter.compare_exchange_weak(current, value, std::memory_order_acq_rel, std::memory_order_relaxed)) {}
}

}  // namespace orvix_dev::client
