// The idle limit of stream attempts against a scripted server that stalls: a server stream
// that delivers nothing for the limit, a client stream whose reply does not come; both fail
// their attempt with DEADLINE_EXCEEDED and are retried as their method's codes say.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvix-dev/client/transport/call/call.h"
#include "orvix-dev/client/vcs/reads/get_blob.h"
#include "tests/unit/orvix-dev/client_test_support.h"
#include "tests/unit/orvix-dev/scripted_server.h"
#include "vcs-proto/replies/response_decoder.h"
#include "vcs-proto/wire/wire_writer.h"

namespace orvix_dev::client {
namespace {

using grpc::StatusCode;
using namespace std::chrono_literals;
using ChunkStream = vcs::ServerStream<vcs_proto::ResponseDecoder<vcs_proto::BlobChunk>>;
using ApplyOpsDecoder = vcs_proto::ResponseDecoder<vcs_proto::ApplyOpsResponse>;

constexpr auto kShortLimit = 200ms;
const std::string kGetBlob = "/orvix.vcs.VCSService/GetBlob";
const std::string kApplyOps = "/orvix.vcs.VCSService/ApplyOps";

using testing::blob_chunk;

// A stall that the idle limit fails to end is cut by this token after ten seconds, so that the
// test fails (CANCELLED) instead of hanging.
class Watchdog {
 public:
  Watchdog()
      : timer_([this](std::stop_token own) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          if (!cv.wait_for(lock, own, 10s, [] { return false; }) && !own.stop_requested()) cut_.request_stop();
        }) {}
  [[nodiscard]] std::stop_token token() const { return cut_.get_token(); }

 private:
  std::stop_source cut_;
  std::jthread timer_;
};

class StreamIdle : public ::testing::Test {
 protected:
  StreamIdle() {
    SdkClientConfig config;
    config.base_url = server_.base_url();
    config.access_token = "t";
    config.retry = testing::fast_retry();
    sdk_.emplace(std::move(SdkClient::create(config).value()));
    client_.emplace(sdk_->channel(), sdk_->access_token(), "repo-1", sdk_->retry());
  }

  vcs::CallOptions short_limit() const {
    vcs::CallOptions options;
    options.stop = watchdog_.token();
    options.stream_idle_limit = kShortLimit;
    return options;
  }

  Watchdog watchdog_;
  testing::ScriptedServer server_;
  std::optional<SdkClient> sdk_;
  std::optional<VcsClient> client_;
};

TEST_F(StreamIdle, ServerStreamWithoutAMessageForTheLimitFailsAndRepeatsIt) {
  server_.script(kGetBlob, {{{blob_chunk("ab", false)}, grpc::Status::OK, /*stall=*/true}});
  ChunkStream stream(client_->clone_stub(), vcs::rpc::kGetBlob, vcs::RequestFrame{}, watchdog_.token(), kShortLimit);
  ASSERT_TRUE(stream.next().has_value());
  for (int i = 0; i < 2; ++i) {
    auto idle = stream.next();
    ASSERT_FALSE(idle.has_value());
    EXPECT_EQ(idle.error().code, StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(idle.error().message, "stream idle for 200ms");
  }
}

// The limit counts while the stream is waited on, not while the caller works between messages.
TEST_F(StreamIdle, ServerStreamTimeSpentByTheCallerDoesNotCount) {
  server_.script(kGetBlob, {{{blob_chunk("ab", false), blob_chunk("cd", true)}, grpc::Status::OK}});
  ChunkStream stream(client_->clone_stub(), vcs::rpc::kGetBlob, vcs::RequestFrame{}, watchdog_.token(), kShortLimit);
  ASSERT_TRUE(stream.next().has_value());
  std::this_thread::sleep_for(2 * kShortLimit);
  auto second = stream.next();
  ASSERT_TRUE(second.has_value()) << second.error().message;
  ASSERT_TRUE(second->has_value());
  EXPECT_TRUE((*second)->eof);
}

TEST_F(StreamIdle, StalledBlobStreamIsFetchedAgain) {
  server_.script(kGetBlob, {{{blob_chunk("ab", false)}, grpc::Status::OK, /*stall=*/true},
                            {{blob_chunk("ab", false), blob_chunk("cd", true)}, grpc::Status::OK}});
  auto blob = vcs::get_blob(*client_, vcs_proto::BlobOid(), 0, 0, short_limit());
  ASSERT_TRUE(blob.has_value()) << blob.error().display();
  EXPECT_EQ(std::string(blob->begin(), blob->end()), "abcd");
  EXPECT_EQ(server_.calls(kGetBlob), 2);
}

TEST_F(StreamIdle, ClientStreamWhoseReplyDoesNotComeFailsAndIsRetried) {
  std::vector<vcs::RequestFrame> frames(3, vcs::RequestFrame{{0x0a, 0x01, 'r'}});
  server_.script(kApplyOps, {{{}, grpc::Status::OK, /*stall=*/true}});
  auto idle = vcs::client_stream_attempt<ApplyOpsDecoder>(client_->clone_stub(), vcs::rpc::kApplyOps, frames, watchdog_.token(),
                                                          kShortLimit);
  ASSERT_FALSE(idle.has_value());
  EXPECT_EQ(idle.error().code, StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(idle.error().message, "stream idle for 200ms");

  server_.script(kApplyOps, {{{}, grpc::Status::OK, /*stall=*/true}, {{""}, grpc::Status::OK}});
  auto reply = vcs::client_stream_call<ApplyOpsDecoder>(
      *client_, vcs::rpc::kApplyOps, [&] { return frames; }, short_limit());
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(server_.calls(kApplyOps), 3);
}

}  // namespace
}  // namespace orvix_dev::client
