#pragma once
// Fixture of the service-call tests: one fake service per test suite, reset and seeded with one
// repository per test, an SdkClient with fast retry settings and the repository's VcsClient.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvix-dev/client/sdk_client.h"
#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvix-dev/client/errors/vcs_error.h"
#include "platform/tracing.h"
#include "tests/unit/orvix-dev/client_test_support.h"
#include "tests/unit/platform/recording_subscriber.h"
#include "vcs-proto/ids/ids.h"

namespace orvix_dev::client::vcs::testing {

using nlohmann::json;

// Protobuf bytes built by hand for scripted replies.
namespace pb {
std::string varint(std::uint64_t value);
std::string field_varint(std::uint32_t field, std::uint64_t value);
std::string field_bytes(std::uint32_t field, const std::string& bytes);
std::string id_msg(std::uint32_t field, const std::string& raw_id);  // {1: raw bytes} as field
using client::testing::base64;
}  // namespace pb

std::string raw(const vcs_proto::ChangeId& id);
std::string raw(const vcs_proto::OidBytes& oid);
vcs_proto::CommitOid commit_from_hex(const std::string& hex);
vcs_proto::ChangeId change_from_reverse_hex(const std::string& text);
std::string hex_of(const std::vector<std::uint8_t>& bytes);

class VcsCallTest : public client::testing::SdkClientSuite {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new VcsClient for the seeded repository (fresh counters and policy cache).
  std::unique_ptr<VcsClient> new_client() const;

  std::size_t attempts(const std::string& rpc) { return journal(rpc).size(); }
  // Retry WARN events and the DEBUG failure events of orvix_dev::client::vcs since the last take.
  std::vector<orvix::platform::testing::RecordedEvent> take_events() { return recorder_->take_events(); }
  std::size_t count_events(const std::vector<orvix::platform::testing::RecordedEvent>& events,
                           orvix::platform::tracing::Level level, const std::string& target);

  std::unique_ptr<SdkClient> sdk_;
  std::unique_ptr<VcsClient> client_;
  json seeded_;
  std::string repo_id_;
  vcs_proto::ChangeId head_;
  vcs_proto::CommitOid commit_;

 private:
  std::shared_ptr<orvix::platform::testing::RecordingSubscriber> recorder_;
  std::unique_ptr<orvix::platform::tracing::ScopedSubscriber> scoped_;
};

// The code of a failed call (OK on success).
template <class T>
grpc::StatusCode code_of(const std::expected<T, VcsError>& result) {
  if (result) return grpc::StatusCode::OK;
  const GrpcStatus* status = result.error().status();
  return status != nullptr ? status->code : grpc::StatusCode::UNKNOWN;
}

template <class T>
std::string message_of(const std::expected<T, VcsError>& result) {
  if (result) return "";
  const GrpcStatus* status = result.error().status();
  return status != nullptr ? status->message : result.error().display();
}

}  // namespace orvix_dev::client::vcs::testing
