#pragma once
// Shared pieces of the service-client tests: fast retry settings, clients of a base URL and a
// suite fixture of the fake service with clients of it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvix-dev/client/sdk_client.h"
#include "orvix-dev/client/transport/call/call.h"
#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvix-dev/client/transport/retry/retry_config.h"
#include "platform/tracing.h"
#include "tests/support/fake_service_suite.h"
#include "tests/support/scoped_env.h"
#include "tests/unit/platform/recording_subscriber.h"
#include "vcs-proto/ids/object_oid.h"
#include "vcs-proto/replies/response_decoder.h"
#include "vcs-proto/requests/read_requests.h"
#include "vcs-proto/wire/wire_writer.h"

namespace orvix_dev::client::testing {

namespace tracing = orvix::platform::tracing;

using orvix::testing::EnvVar;

// One GetBlob stream message: a chunk of `data`, the last when `eof`.
inline std::string blob_chunk(std::string_view data, bool eof) {
  vcs_proto::Bytes out;
  vcs_proto::BufferSink sink(out);
  vcs_proto::put_plain_bytes(sink, 1, vcs_proto::as_bytes(data));
  vcs_proto::put_plain_bool(sink, 2, eof);
  return std::string(out.begin(), out.end());
}

// `bytes` in base64 with padding, as the fake's raw and base64 fields take them.
inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto at = [&](std::size_t i) {
    return i < bytes.size() ? static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) : 0u;
  };
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// The 20 bytes of a 40-digit hex object ID; throws on another length.
inline vcs_proto::OidBytes oid_from_hex(const std::string& hex) {
  if (hex.size() != 40) throw std::runtime_error("bad oid hex: " + hex);
  vcs_proto::OidBytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return bytes;
}

inline constexpr std::string_view kGrpcRetryMessage = "retrying gRPC call after transient error";

// Millisecond delays and a two-second budget.
inline RetryConfig fast_retry(std::chrono::milliseconds budget = std::chrono::seconds(2)) {
  RetryConfig config;
  config.initial_interval = std::chrono::milliseconds(1);
  config.max_interval = std::chrono::milliseconds(5);
  config.max_elapsed_time = budget;
  return config;
}

// A client of `base_url` with `token` and a 300 ms retry budget; the build's result.
inline std::expected<SdkClient, SdkBuildError> client_for(std::string base_url, std::string token) {
  SdkClientConfig config;
  config.base_url = std::move(base_url);
  config.access_token = std::move(token);
  config.retry = fast_retry(std::chrono::milliseconds(300));
  return SdkClient::create(config);
}

// One GetApplyOpsPolicy call of `repo_id`.
inline std::expected<vcs_proto::GetApplyOpsPolicyResponse, VcsError> call_once(const SdkClient& sdk,
                                                                               const std::string& repo_id = "repo") {
  VcsClient vcs(sdk.channel(), sdk.access_token(), repo_id, sdk.retry());
  return vcs::unary_call<vcs_proto::ResponseDecoder<vcs_proto::GetApplyOpsPolicyResponse>>(
      vcs, vcs::rpc::kGetApplyOpsPolicy, [&] { return vcs_proto::GetApplyOpsPolicyRequest{vcs.repo_id()}; });
}

// The fake service's suite with clients of it.
class SdkClientSuite : public orvix::testing::FakeServiceSuite {
 protected:
  // A client of the fake with fast retries unless the config says otherwise.
  static SdkClient sdk(SdkClientConfig config = {}) {
    if (!config.base_url) config.base_url = fake().base_url() + "/v1";
    if (!config.access_token) config.access_token = fake().token();
    if (!config.retry) config.retry = fast_retry();
    auto built = SdkClient::create(std::move(config));
    if (!built) throw std::runtime_error(built.error().display());
    return std::move(*built);
  }

  static std::unique_ptr<VcsClient> vcs_client(const SdkClient& sdk, std::string repo_id) {
    return std::make_unique<VcsClient>(sdk.channel(), sdk.access_token(), std::move(repo_id), sdk.retry());
  }
};

}  // namespace orvix_dev::client::testing
