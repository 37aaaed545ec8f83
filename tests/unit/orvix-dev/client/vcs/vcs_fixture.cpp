/*
 * Prepares the service, client and seeded repository for the service-call tests, and builds
 * protobuf bytes for scripted replies. SetUp installs the event recorder before anything else,
 * then creates the SdkClient, seeds the repository and turns the ids in the seed's JSON into the
 * typed values the tests pass to calls. The encoding functions nest: fields are joined into a
 * string, which field_bytes then wraps as a field of the enclosing message.
 */
#include "tests/unit/orvix-dev/client/vcs/vcs_fixture.h"

#include <chrono>
#include <stdexcept>

namespace orvix_dev::client::vcs::testing {

namespace tracing = orvix::platform::tracing;

namespace pb {

// Writes seven bits per byte, lowest first, with the high bit set on all but the last byte. 300
// becomes ac 02; 0 still gives one zero byte.
std::string varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// Wire type 0 leaves the low three bits of the tag clear: field 3 with value 1 is 18 01.
std::string field_varint(std::uint32_t field, std::uint64_t value) { return varint(field << 3) + varint(value); }

// Wire type 2, length before content: field 1 holding "a" is 0a 01 61. Strings and nested messages
// are encoded alike.
std::string field_bytes(std::uint32_t field, const std::string& bytes) {
  return varint((field << 3) | 2) + varint(bytes.size()) + bytes;
}

std::string id_msg(std::uint32_t field, const std::string& raw_id) { return field_bytes(field, field_bytes(1, raw_id)); }

}  // namespace pb

std::string raw(const vcs_proto::ChangeId& id) { return std::string(id.bytes().begin(), id.bytes().end()); }
std::string raw(const vcs_proto::OidBytes& oid) { return std::string(oid.begin(), oid.end()); }

vcs_proto::CommitOid commit_from_hex(const std::string& hex) { return vcs_proto::CommitOid(client::testing::oid_from_hex(hex)); }

vcs_proto::ChangeId change_from_reverse_hex(const std::string& text) {
  auto id = vcs_proto::ChangeId::from_reverse_hex(text);
  // Throwing makes a malformed id stop the setup instead of reaching the calls as a wrong change.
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

void VcsCallTest::SetUp() {
  recorder_ = std::make_shared<orvix::platform::testing::RecordingSubscriber>(tracing::Level::Debug);
  scoped_ = std::make_unique<tracing::ScopedSubscriber>(recorder_);
  SdkClientSuite::SetUp();
  SdkClientConfig config;
  // This one second is the retry budget that AlreadyExistsCheckRunsOnceWhenTheBudgetIsSpent
  // outlasts with a delay of 1100 ms; changing it means changing that delay.
  config.retry = client::testing::fast_retry(std::chrono::seconds(1));
  sdk_ = std::make_unique<SdkClient>(sdk(std::move(config)));
  seeded_ = seed("widgets", {{"files", {{"a.txt", "alpha"}, {"dir", {{"b.txt", "beta"}}}}}});
  repo_id_ = seeded_["repo_id"].get<std::string>();
  head_ = change_from_reverse_hex(seeded_["change_id"].get<std::string>());
  commit_ = commit_from_hex(seeded_["commit_oid"].get<std::string>());
  client_ = new_client();
  // Drops what the setup itself recorded, so a test's first take holds its own events only.
  take_events();
}

void VcsCallTest::TearDown() {
  client_.reset();
  scoped_.reset();
}

std::unique_ptr<VcsClient> VcsCallTest::new_client() const { return vcs_client(*sdk_, repo_id_); }

std::size_t VcsCallTest::count_events(const std::vector<orvix::platform::testing::RecordedEvent>& events, tracing::Level level,
                                      const std::string& target) {
  std::size_t n = 0;
  for (const auto& e : events) n += (e.level == level && e.target == target) ? 1 : 0;
  return n;
}

}  // namespace orvix_dev::client::vcs::testing
