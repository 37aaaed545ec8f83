#pragma once
// The byte level of the call frame: one attempt of a unary, client-streaming or
// server-streaming call over gRPC's callback API, with a blocking adaptor for the calling task
// (and a callback read for a server stream).
// Requests arrive encoded; replies leave as raw frames (decoding is in call.h).
//
// Each attempt is one reactor that owns its ClientContext, its request and its response
// buffers; its OnDone is the single exit. A stop request cancels the attempt with
// ClientContext::TryCancel.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "orvix-dev/client/transport/call/grpc_frame.h"
#include "orvix-dev/client/transport/call/rpc.h"
#include "orvix-dev/client/errors/vcs_error.h"
#include "orvix-dev/client/transport/channel/vcs_stub.h"

namespace orvix_dev::client::vcs {

// Sends one request and waits for the call to end; the reply frame may be empty (the frame
// decides what a missing message means). No deadline.
[[nodiscard]] std::expected<ResponseFrame, GrpcStatus> unary_exchange(const VcsStub& stub, const Rpc& rpc, RequestFrame request,
                                                                      const std::stop_token& stop);

// Sends the requests in order, half-closes, and waits for the call to end. No deadline and no
// timer: the reply may take as long as the service needs; a dead connection is the channel's
// keep-alive's to find.
[[nodiscard]] std::expected<ResponseFrame, GrpcStatus> client_stream_exchange(const VcsStub& stub, const Rpc& rpc,
                                                                              std::vector<RequestFrame> requests,
                                                                              const std::stop_token& stop);

// A server stream, read message by message: blocking (`next`) or by a callback (`next_async`),
// one read at a time. The next message is asked for only when a read is made. No deadline and no
// timer: a read waits until a message, the end or a failure comes. A stop request on the token
// cancels the stream and a pending read. Dropping it (or `close`) cancels an unfinished stream
// and waits until gRPC is done with it and a pending read's callback has returned; never drop
// or close it from inside its own read callback.
class ServerStreamExchange {
 public:
  // The outcome of one read: the next message; none when the stream ended with status OK; the
  // status when it failed (at the start, in the middle or in the trailers).
  using Outcome = std::expected<std::optional<ResponseFrame>, GrpcStatus>;
  using ReadCallback = std::move_only_function<void(Outcome)>;

  ServerStreamExchange(const VcsStub& stub, const Rpc& rpc, RequestFrame request, std::stop_token stop);
  ~ServerStreamExchange();
  ServerStreamExchange(ServerStreamExchange&&) noexcept;
  ServerStreamExchange& operator=(ServerStreamExchange&&) noexcept;

  // Waits for the next read's outcome. After the end every read repeats it.
  [[nodiscard]] Outcome next();

  // The same read without waiting: `done` is called exactly once with the outcome `next` would
  // return, on one of gRPC's callback threads, or inside this call when the outcome is known
  // already (the stream has ended or was closed). `done` may call `cancel`, nothing else of the
  // exchange; the exchange must not be
  // moved while a read is pending.
  void next_async(ReadCallback done);

  // Cancels the stream without waiting (also from a read's callback); the reads then fail with
  // CANCELLED.
  void cancel();

  // Stops reading: cancels the stream unless it has ended and waits for its end. Reads then
  // repeat the stream's final status (CANCELLED when this cut it).
  void close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvix_dev::client::vcs
