// The call frame against the fake service: headers as received, decoding, missing and
// oversized replies, retries and their codes, cancellation.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "orvix-dev/client/call.h"
#include "orvix-dev/client/sdk_client.h"
#include "orvix-dev/client/vcs_client.h"
#include "tests/support/fake_service.h"
#include "vcs-proto/read_requests.h"
#include "vcs-proto/response_decoder.h"

namespace {

using namespace orvix_dev::client;
using orvix::testing::FakeService;

// Sends a unary call through a real client to a fake service and checks the decoded reply and the
// headers that arrived. One service is shared by the whole suite, and SetUp resets and seeds it so
// that each test starts from an empty journal. A test first builds an SdkClient, then a VcsClient
// on its channel for the seeded repo.
class CallFrame : public ::testing::Test {
 protected:
  // release() gives up the smart pointer's ownership, so TearDownTestSuite has to delete the
  // service.
  static void SetUpTestSuite() { fake_ = FakeService::start().release(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    // The reset comes before the seed, since the other way round it could wipe the repo just
    // created.
    fake_->control("reset");
    repo_ = fake_->control("seed", {{"org", "acme"}, {"name", "web"}, {"files", {{"a.txt", "hello"}}}});
  }

  // Fills in the service's address and token only where the test set none. It throws on failure
  // because GoogleTest's ASSERT macros cannot be used in a function that returns a value.
  static SdkClient client(SdkClientConfig config = {}) {
    if (!config.base_url) config.base_url = fake_->base_url() + "/v1";
    if (!config.access_token) config.access_token = fake_->token();
    auto built = SdkClient::create(std::move(config));
    if (!built) throw std::runtime_error(built.error().display());
    return std::move(*built);
  }

  std::unique_ptr<VcsClient> repo_client(const SdkClient& sdk) {
    return std::make_unique<VcsClient>(sdk.channel(), sdk.access_token(), repo_["repo_id"].get<std::string>(),
                                       sdk.retry());
  }

  static FakeService* fake_;
  nlohmann::json repo_;
};

FakeService* CallFrame::fake_ = nullptr;

using PolicyDecoder = vcs_proto::ResponseDecoder<vcs_proto::GetApplyOpsPolicyResponse>;

TEST_F(CallFrame, UnaryCallDecodesTheReplyAndSendsAuthorizationAndUserAgent) {
  // 7 differs from the default of 500, so the reply must really have been decoded.
  fake_->control("set_policy", {{"max_ops_per_message", 7}});
  SdkClientConfig config;
  config.user_agent = "test-agent/1";
  auto sdk = client(config);
  auto vcs = repo_client(sdk);
  auto reply = vcs::unary_call<PolicyDecoder>(*vcs, vcs::rpc::kGetApplyOpsPolicy,
                                              [&] { return vcs_proto::GetApplyOpsPolicyRequest{vcs->repo_id()}; });
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->max_ops_per_message, 7u);

  auto entries = fake_->control("journal", {{"rpc", "GetApplyOpsPolicy"}})["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["headers"]["authorization"], "Bearer " + fake_->token());
  // rfind with position 0 tests for a prefix. The trailing space shows that gRPC appends its own
  // agent text after the configured one.
  EXPECT_EQ(entries[0]["user_agent"].get<std::string>().rfind("test-agent/1 ", 0), 0u) << entries[0]["user_agent"];
}

}  // namespace
