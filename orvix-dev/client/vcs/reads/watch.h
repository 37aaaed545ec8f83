#pragma once
// WatchEvoLog and WatchChangeOps: the two server streams that follow one change of the client's
// repository. Neither retries: the watch tasks decide what a failure means.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>

#include "orvix-dev/client/transport/call/call.h"
#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvix-dev/client/errors/vcs_error.h"
#include "vcs-proto/ids/change_id.h"
#include "vcs-proto/replies/repo_replies.h"
#include "vcs-proto/replies/response_decoder.h"
#include "platform/sync/service_call_free.h"

namespace orvix_dev::client::vcs {

// One open watch stream. The stream is opened when it is made; a failure to open arrives as the
// first error of a read. A stop request on the token cancels the stream and a pending read.
// Dropping it cancels an unfinished stream.
template <class Item>
class WatchStream {
 public:
  using Outcome = std::expected<std::optional<Item>, VcsError>;
  using ReadCallback = std::move_only_function<void(Outcome)>;

  WatchStream(const VcsClient& client, const Rpc& rpc, RequestFrame request, std::stop_token stop)
      : stream_(client.clone_stub(), rpc, std::move(request), std::move(stop)) {}

  // The next item; none when the service closed the stream with OK; else the failing status.
  [[nodiscard]] Outcome next() ORVIX_EXCLUDES(orvix::platform::service_call_free) { return converted(stream_.next()); }

  // The same read without waiting (ServerStream::next_async): `done` is called once, on one of
  // gRPC's callback threads or inside this call; it must not drop the stream. The stream must
  // not be moved while a read is pending.
  void next_async(ReadCallback done) {
    stream_.next_async([done = std::move(done)](auto item) mutable { done(converted(std::move(item))); });
  }

 private:
  template <class Read>
  static Outcome converted(Read item) {
    if (!item) return std::unexpected(VcsError::grpc(std::move(item).error()));
    return std::move(*item);
  }

  ServerStream<vcs_proto::ResponseDecoder<Item>> stream_;
};

// The evolution log of `change_id` after position `resume` (0: from its start): field 1 the
// client's repository ID (left out when empty), field 2 the change, field 3 `resume` (left out
// when 0).
[[nodiscard]] WatchStream<vcs_proto::EvoLogEvent> watch_evolog(const VcsClient& client, const vcs_proto::ChangeId& change_id,
                                                               std::uint64_t resume, std::stop_token stop)
    ORVIX_EXCLUDES(orvix::platform::service_call_free);

// The operations applied to `change_id` after op `resume`, with the same request layout.
[[nodiscard]] WatchStream<vcs_proto::OpEvent> watch_change_ops(const VcsClient& client, const vcs_proto::ChangeId& change_id,
                                                               std::uint64_t resume, std::stop_token stop)
    ORVIX_EXCLUDES(orvix::platform::service_call_free);

}  // namespace orvix_dev::client::vcs
