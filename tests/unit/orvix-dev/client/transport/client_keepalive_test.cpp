// No timer cuts a call: a call waits as long as its connection lives, and a connection that
// stops carrying bytes without closing is found by the keep-alive pings. A relay between the
// client and a scripted server forwards the pings while a call waits, then goes silent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "orvix-dev/client/sdk_client.h"
#include "orvix-dev/client/transport/call/call.h"
#include "orvix-dev/client/vcs/reads/get_blob.h"
#include "tests/unit/orvix-dev/client_test_support.h"
#include "tests/unit/orvix-dev/scripted_server.h"
#include "tests/unit/orvix-dev/tcp_relay.h"
#include "vcs-proto/replies/response_decoder.h"

namespace orvix_dev::client {
namespace {

using grpc::StatusCode;
using namespace std::chrono_literals;
using testing::blob_chunk;
using ChunkStream = vcs::ServerStream<vcs_proto::ResponseDecoder<vcs_proto::BlobChunk>>;
using ApplyOpsDecoder = vcs_proto::ResponseDecoder<vcs_proto::ApplyOpsResponse>;
using CommitDecoder = vcs_proto::ResponseDecoder<vcs_proto::GetCommitResponse>;

// gRPC sends no two pings closer than a second, whatever the setting.
constexpr auto kPingInterval = 1s;
// The product's own allowance for an acknowledgement: a loaded machine can delay one well past
// half a second, which must not end a connection that still carries bytes.
constexpr auto kPingTimeout = 5s;
// More acknowledged pings than the interval passes three times.
constexpr int kPings = 4;

// A call that nothing ends is cut by this token after thirty seconds, so that the test fails
// (CANCELLED) instead of hanging.
class Watchdog {
 public:
  Watchdog()
      : timer_([this](std::stop_token own) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          if (!cv.wait_for(lock, own, 30s, [] { return false; }) && !own.stop_requested()) cut_.request_stop();
        }) {}
  [[nodiscard]] std::stop_token token() const { return cut_.get_token(); }

 private:
  std::stop_source cut_;
  std::jthread timer_;
};

// A call on a thread of its own; `finished` says whether it has returned.
template <class R>
class Running {
 public:
  explicit Running(std::function<R()> call)
      : thread_([this, call = std::move(call)] {
          result_.emplace(call());
          finished_ = true;
        }) {}
  ~Running() {
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] bool finished() const { return finished_; }
  R& join() {
    thread_.join();
    return *result_;
  }

 private:
  std::optional<R> result_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// One call through a relay of its own, started at once on its own thread.
struct Probe {
  Probe(int server_port, bool while_idle, std::function<std::string(const VcsClient&)> call)
      : relay(server_port),
        sdk(client_through(relay, while_idle)),
        client(sdk.channel(), sdk.access_token(), "repo-1", sdk.retry()),
        running([this, call = std::move(call)] { return call(client); }) {}

  // A client whose channel goes through `relay`, pinging every kPingInterval.
  static SdkClient client_through(const testing::TcpRelay& relay, bool while_idle) {
    SdkClientConfig config;
    config.base_url = relay.base_url();
    config.access_token = "t";
    config.retry = testing::fast_retry();
    TransportOptions transport;
    transport.keep_alive_interval = kPingInterval;
    transport.keep_alive_timeout = kPingTimeout;
    transport.keep_alive_while_idle = while_idle;
    config.transport = transport;
    return std::move(SdkClient::create(config).value());
  }

  testing::TcpRelay relay;
  SdkClient sdk;
  VcsClient client;
  Running<std::string> running;
};

class KeepAlive : public ::testing::Test {
 protected:
  Watchdog watchdog_;
  testing::ScriptedServer server_;
};
std::string outcome(const std::expected<std::optional<vcs_proto::BlobChunk>, GrpcStatus>& read) {
  if (read) return "message";
  return std::string(grpc_code_name(read.error().code)) + " " + read.error().message;
}
template <class T>
std::string outcome(const std::expected<T, GrpcStatus>& reply) {
  if (reply) return "message";
  return std::string(grpc_code_name(reply.error().code)) + " " + reply.error().message;
}

// A call waits while the pings pass; when the connection stops carrying bytes, the first ping
// without acknowledgement closes it and the call fails with UNAVAILABLE. Pinging goes on
// through a wait without data also when the channel does not ping while idle. The cases run
// side by side, each on a connection of its own.
TEST_F(KeepAlive, AConnectionThatGoesSilentEndsTheWaitingCallThroughTheKeepAlive) {
  const std::stop_token stop = watchdog_.token();
  using Attempt = std::function<std::string(const VcsClient&)>;
  const Attempt client_stream = [stop](const VcsClient& client) {
    std::vector<vcs::RequestFrame> frames(2, vcs::RequestFrame{{0x0a, 0x01, 'r'}});
    return outcome(vcs::client_stream_attempt<ApplyOpsDecoder>(client.clone_stub(), vcs::rpc::kApplyOps, frames, stop));
  };
  struct Case {
    const char* name;
    std::string path;
    bool while_idle;
    Attempt attempt;
  };
  const Case cases[] = {
      {"unary", "/orvix.vcs.VCSService/GetCommit", true,
       [stop](const VcsClient& client) {
         return outcome(vcs::unary_attempt<CommitDecoder>(client.clone_stub(), vcs::rpc::kGetCommit, vcs::RequestFrame{}, stop));
       }},
      {"client stream", "/orvix.vcs.VCSService/ApplyOps", true, client_stream},
      {"client stream, pinging with calls only", "/orvix.vcs.VCSService/ApplyOps", false, client_stream},
      {"server stream", "/orvix.vcs.VCSService/GetBlob", true,
       [stop](const VcsClient& client) {
         ChunkStream stream(client.clone_stub(), vcs::rpc::kGetBlob, vcs::RequestFrame{}, stop);
         return outcome(stream.next());
       }},
  };
  std::vector<std::unique_ptr<Probe>> probes;
  for (const Case& c : cases) {
    server_.script(c.path, {{{}, grpc::Status::OK, /*stall=*/true}});
    probes.push_back(std::make_unique<Probe>(server_.port(), c.while_idle, c.attempt));
  }
  for (std::size_t i = 0; i < probes.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(probes[i]->relay.wait_for_acked_pings(kPings, stop));
    ASSERT_FALSE(probes[i]->running.finished()) << probes[i]->running.join();
  }
  for (auto& probe : probes) probe->relay.stall();
  for (std::size_t i = 0; i < probes.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string ended = probes[i]->running.join();
    EXPECT_EQ(ended.substr(0, ended.find(' ')), "UNAVAILABLE") << ended;
  }
}

// A reply held for many ping intervals is taken when it comes: no timer of the client cuts the
// wait, and the call is sent once.
TEST_F(KeepAlive, AReplyHeldForManyPingIntervalsIsTaken) {
  const std::stop_token stop = watchdog_.token();
  struct Case {
    const char* name;
    std::string path;
    std::string reply;
    std::function<std::string(const VcsClient&)> call;
    std::string expected;
  };
  const Case cases[] = {
      {"GetBlob", "/orvix.vcs.VCSService/GetBlob", blob_chunk("abcd", true),
       [stop](const VcsClient& client) {
         auto blob = vcs::get_blob(client, vcs_proto::BlobOid(), 0, 0, vcs::CallOptions{stop});
         return blob ? std::string(blob->begin(), blob->end()) : blob.error().display();
       },
       "abcd"},
      {"ApplyOps", "/orvix.vcs.VCSService/ApplyOps", "",
       [stop](const VcsClient& client) {
         std::vector<vcs::RequestFrame> frames(2, vcs::RequestFrame{{0x0a, 0x01, 'r'}});
         auto reply = vcs::client_stream_call<ApplyOpsDecoder>(
             client, vcs::rpc::kApplyOps, [&] { return frames; }, vcs::CallOptions{stop});
         return reply ? std::string("applied") : reply.error().display();
       },
       "applied"},
  };
  auto gate = std::make_shared<testing::Gate>();
  std::vector<std::unique_ptr<Probe>> probes;
  for (const Case& c : cases) {
    server_.script(c.path, {{{c.reply}, grpc::Status::OK, /*stall=*/false, gate}});
    probes.push_back(std::make_unique<Probe>(server_.port(), /*while_idle=*/true, c.call));
  }
  for (std::size_t i = 0; i < probes.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(probes[i]->relay.wait_for_acked_pings(kPings, stop));
    EXPECT_FALSE(probes[i]->running.finished());
  }
  gate->open();
  for (std::size_t i = 0; i < probes.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(probes[i]->running.join(), cases[i].expected);
    EXPECT_EQ(server_.calls(cases[i].path), 1);
  }
}

}  // namespace
}  // namespace orvix_dev::client
