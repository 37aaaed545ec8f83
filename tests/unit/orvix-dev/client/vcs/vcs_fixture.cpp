#include "tests/unit/orvix-dev/client/vcs/vcs_fixture.h"

#include <chrono>
#include <stdexcept>

namespace orvix_dev::client::vcs::testing {

namespace tracing = orvix::platform::tracing;

namespace pb {

std::string varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

std::string field_varint(std::uint32_t field, std::uint64_t value) { return varint(field << 3) + varint(value); }

std::string field_bytes(std::uint32_t field, const std::string& bytes) {
  return varint((field << 3) | 2) + varint(bytes.size()) + bytes;
}

std::string id_msg(std::uint32_t field, const std::string& raw_id) { return field_bytes(field, field_bytes(1, raw_id)); }

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                   std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  if (i + 1 == bytes.size()) {
    const auto n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

}  // namespace pb

std::string raw(const vcs_proto::ChangeId& id) { return std::string(id.bytes().begin(), id.bytes().end()); }
std::string raw(const vcs_proto::OidBytes& oid) { return std::string(oid.begin(), oid.end()); }

vcs_proto::CommitOid commit_from_hex(const std::string& hex) {
  vcs_proto::OidBytes bytes{};
  if (hex.size() != 40) throw std::runtime_error("bad commit hex: " + hex);
  for (std::size_t i = 0; i < 20; ++i) bytes[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return vcs_proto::CommitOid(bytes);
}

vcs_proto::ChangeId change_from_reverse_hex(const std::string& text) {
  auto id = vcs_proto::ChangeId::from_reverse_hex(text);
  if (!id) throw std::runtime_error("bad change id: " + text);
  return *id;
}

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

void VcsCallTest::SetUpTestSuite() {
  if (!fake_) fake_ = orvix::testing::FakeService::start();
}

void VcsCallTest::TearDownTestSuite() { fake_.reset(); }

void VcsCallTest::SetUp() {
  recorder_ = std::make_shared<orvix::platform::testing::RecordingSubscriber>(tracing::Level::Debug);
  scoped_ = std::make_unique<tracing::ScopedSubscriber>(recorder_);
  fake().control("reset");
  SdkClientConfig config;
  config.base_url = fake().base_url() + "/v1";
  config.access_token = fake().token();
  RetryConfig fast;
  fast.initial_interval = std::chrono::milliseconds(1);
  fast.max_interval = std::chrono::milliseconds(4);
  fast.max_elapsed_time = std::chrono::seconds(1);
  config.retry = fast;
  auto sdk = SdkClient::create(std::move(config));
  ASSERT_TRUE(sdk.has_value()) << sdk.error().display();
  sdk_ = std::make_unique<SdkClient>(std::move(*sdk));
  seeded_ = seed("widgets", {{"files", {{"a.txt", "alpha"}, {"dir", {{"b.txt", "beta"}}}}}});
  repo_id_ = seeded_["repo_id"].get<std::string>();
  head_ = change_from_reverse_hex(seeded_["change_id"].get<std::string>());
  commit_ = commit_from_hex(seeded_["commit_oid"].get<std::string>());
  client_ = new_client();
  take_events();
}

void VcsCallTest::TearDown() {
  client_.reset();
  scoped_.reset();
}

json VcsCallTest::seed(const std::string& name, json extra) {
  extra["org"] = "acme";
  extra["name"] = name;
  return fake().control("seed", extra);
}

std::unique_ptr<VcsClient> VcsCallTest::new_client() const {
  return std::make_unique<VcsClient>(sdk_->channel(), sdk_->access_token(), repo_id_, sdk_->retry());
}

void VcsCallTest::fault(const std::string& rpc, json steps) {
  fake().control("fault", {{"rpc", rpc}, {"steps", std::move(steps)}});
}

json VcsCallTest::journal(const std::string& rpc) { return fake().control("journal", {{"rpc", rpc}})["entries"]; }

std::size_t VcsCallTest::count_events(const std::vector<orvix::platform::testing::RecordedEvent>& events, tracing::Level level,
                                      const std::string& target) {
  std::size_t n = 0;
  for (const auto& e : events) n += (e.level == level && e.target == target) ? 1 : 0;
  return n;
}

}  // namespace orvix_dev::client::vcs::testing
