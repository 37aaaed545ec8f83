// The callback read of a server stream against a scripted server: each read's callback comes
// once, with the outcome the blocking read gives for the same stream (messages, the end, a
// failing status, an undecodable message), and a pending read ends with the stream's stop or
// drop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "orvix-dev/client/transport/call/call.h"
#include "tests/unit/orvix-dev/client_test_support.h"
#include "tests/unit/orvix-dev/scripted_server.h"
#include "vcs-proto/replies/response_decoder.h"
#include "vcs-proto/wire/wire_writer.h"

namespace orvix_dev::client {
namespace {

using namespace std::chrono_literals;
using ChunkStream = vcs::ServerStream<vcs_proto::ResponseDecoder<vcs_proto::BlobChunk>>;
using Reply = testing::ScriptedServer::Reply;

const std::string kGetBlob = "/orvix.vcs.VCSService/GetBlob";

using testing::blob_chunk;

// One read's outcome as text: "chunk <data>", "end" or "failed <code> <message>".
std::string seen(const ChunkStream::Outcome& outcome) {
  if (!outcome) return "failed " + std::to_string(static_cast<int>(outcome.error().code)) + " " + outcome.error().message;
  if (!outcome->has_value()) return "end";
  return "chunk " + std::string((*outcome)->data.begin(), (*outcome)->data.end());
}

// Collects the outcomes of callback reads.
class Reads {
 public:
  ChunkStream::ReadCallback callback() {
    return [this](ChunkStream::Outcome outcome) {
      std::lock_guard lock(mu_);
      outcomes_.push_back(seen(outcome));
      cv_.notify_all();
    };
  }
  // The n-th outcome (from 1); a callback that never comes fails the test after ten seconds.
  std::string wait(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return outcomes_.size() >= n; })) return "no callback";
    return outcomes_[n - 1];
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return outcomes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> outcomes_;
};

class StreamAsync : public ::testing::Test {
 protected:
  StreamAsync() {
    SdkClientConfig config;
    config.base_url = server_.base_url();
    config.access_token = "t";
    config.retry = testing::fast_retry();
    sdk_.emplace(std::move(SdkClient::create(config).value()));
    client_.emplace(sdk_->channel(), sdk_->access_token(), "repo-1", sdk_->retry());
  }

  ChunkStream open(std::stop_token stop) {
    return ChunkStream(client_->clone_stub(), vcs::rpc::kGetBlob, vcs::RequestFrame{}, std::move(stop));
  }

  testing::ScriptedServer server_;
  std::optional<SdkClient> sdk_;
  std::optional<VcsClient> client_;
};

TEST_F(StreamAsync, EachReadGivesWhatTheBlockingReadGives) {
  const std::string not_found = "failed " + std::to_string(static_cast<int>(grpc::StatusCode::NOT_FOUND)) + " gone";
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> reads;  // the outcomes of as many reads in a row
  };
  const Case cases[] = {
      {"messages, then the end, repeated",
       {{blob_chunk("ab", false), blob_chunk("cd", true)}, grpc::Status::OK},
       {"chunk ab", "chunk cd", "end", "end"}},
      {"a failing status in the trailers, repeated",
       {{blob_chunk("ab", false)}, grpc::Status(grpc::StatusCode::NOT_FOUND, "gone")},
       {"chunk ab", not_found, not_found}},
      {"a failure at the start", {{}, grpc::Status(grpc::StatusCode::NOT_FOUND, "gone")}, {not_found}},
      {"an undecodable message cancels the rest, repeated",
       {{std::string("\xff\xff", 2), blob_chunk("cd", true)}, grpc::Status::OK},
       {"failed 13 ", "failed 13 "}},
  };
  for (const auto& c : cases) {
    server_.script(kGetBlob, {c.reply, c.reply});
    std::vector<std::string> blocking;
    {
      ChunkStream stream = open({});
      for (std::size_t i = 0; i < c.reads.size(); ++i) blocking.push_back(seen(stream.next()));
    }
    Reads reads;
    {
      ChunkStream stream = open({});
      for (std::size_t i = 1; i <= c.reads.size(); ++i) {
        stream.next_async(reads.callback());
        ASSERT_NE(reads.wait(i), "no callback") << c.name << " read " << i;
      }
    }
    EXPECT_EQ(reads.all(), blocking) << c.name;
    ASSERT_EQ(blocking.size(), c.reads.size());
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      // A decoder's text is its own: only the start is given.
      EXPECT_EQ(blocking[i].substr(0, c.reads[i].size()), c.reads[i]) << c.name << " read " << i;
    }
  }
}

TEST_F(StreamAsync, APendingReadEndsWithTheStopOrTheDropOfItsStream) {
  const std::string cancelled = "failed " + std::to_string(static_cast<int>(grpc::StatusCode::CANCELLED)) + " ";
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop" : "stop");
    server_.script(kGetBlob, {{{}, grpc::Status::OK, /*stall=*/true}});
    std::stop_source stop;
    std::optional<ChunkStream> stream(open(stop.get_token()));
    Reads reads;
    stream->next_async(reads.callback());
    if (drop) {
      // The drop waits for the pending read's callback: it has come, once, when the drop returns.
      stream.reset();
      const auto all = reads.all();
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(all[0].substr(0, cancelled.size()), cancelled) << all[0];
    } else {
      stop.request_stop();
      EXPECT_EQ(reads.wait(1).substr(0, cancelled.size()), cancelled);
      // Later reads repeat the end at once.
      stream->next_async(reads.callback());
      EXPECT_EQ(reads.all().size(), 2u);
      EXPECT_EQ(reads.wait(2), reads.wait(1));
    }
  }
}

}  // namespace
}  // namespace orvix_dev::client
