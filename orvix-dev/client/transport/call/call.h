#pragma once
// The call frame of orvix.vcs.VCSService: every RPC goes through it.
//
// How to add a call (in orvix-dev/client/vcs/<operation>.h/.cpp, namespace
// orvix_dev::client::vcs):
//
//   1. Pick the method's entry of rpc.h (path, kind, transient codes).
//   2. Write a request builder that copies what the request needs out of the call's arguments
//      and the client (`client.repo_id()`); the frame calls it once per attempt, so every
//      attempt sends a request built afresh.
//   3. Unary:         unary_call<vcs_proto::ResponseDecoder<Reply>>(client, rpc::kX, build, options)
//      Client stream: client_stream_call<Decoder>(client, rpc::kApplyOps, build_all, options),
//                     where build_all returns every message of the stream (resent whole on retry)
//      Server stream: write the attempt yourself with ServerStream<Decoder> inside
//                     retry::retry_transient (see vcs/get_blob.cpp); a watch task reads a
//                     WatchStream by callback (next_async), without the retry loop.
//   4. The frame returns the decoded reply or `VcsError::Grpc` with the last attempt's status;
//      run the call's own checks and conversions afterwards (they are never retried), open the
//      call's span around it and log its failure there.
//
//   std::expected<vcs_proto::GetCommitResponse, VcsError> reply =
//       unary_call<vcs_proto::ResponseDecoder<vcs_proto::GetCommitResponse>>(
//           client, rpc::kGetCommit,
//           [&] { return vcs_proto::GetCommitRequest{client.repo_id(), commit}; }, options);
//
// What an attempt does: it takes a fresh stub (`client.clone_stub()`), passes its context
// through the AuthInterceptor ("authorization"), sends the encoded request (no deadline and no
// timer on any request or stream: a call waits as long as the service takes; a dead connection
// is found by the channel's keep-alive pings, which fail the calls on it with UNAVAILABLE), and
// decodes the reply with a new decoder. A unary or client-stream reply without a message fails with
// INTERNAL "Missing response message."; a message above 4 MiB fails with OUT_OF_RANGE; a reply
// that does not decode fails with the decoder's status. The retry loop (retry.h) repeats
// failures whose code is transient for the method.

#include <concepts>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvix-dev/client/transport/call/call_exchange.h"
#include "orvix-dev/client/transport/call/grpc_frame.h"
#include "orvix-dev/client/transport/retry/retry.h"
#include "orvix-dev/client/transport/retry/retry_config.h"
#include "orvix-dev/client/transport/call/rpc.h"
#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvix-dev/client/errors/vcs_error.h"
#include "platform/tasks/this_task.h"

namespace orvix_dev::client::vcs {

struct CallOptions {
  // Cancels the attempt in flight and the wait between attempts; the running task's token by
  // default.
  std::stop_token stop = orvix::platform::this_task::stop_token();
  // Replaces the client's RetryConfig (a multi-call operation sharing one budget).
  std::optional<RetryConfig> retry = std::nullopt;
};

// OUT_OF_RANGE "Error, decoded message length too large: found N bytes, the limit is: M bytes".
[[nodiscard]] GrpcStatus message_too_large(std::size_t size);
// INTERNAL "Missing response message.".
[[nodiscard]] GrpcStatus missing_response_message();

namespace detail {

template <class R>
struct expected_traits : std::false_type {};
template <class T, class E>
struct expected_traits<std::expected<T, E>> : std::true_type {
  using value_type = T;
  using error_type = E;
};

template <class D>
using decode_result_t = decltype(std::declval<D&>().decode(std::declval<std::span<const std::uint8_t>>()));

// A decoder's failure as the call's status: a GrpcStatus as it is, or anything with a numeric
// `code` and a text `message`.
template <class E>
[[nodiscard]] GrpcStatus decode_error_status(E&& error) {
  using Plain = std::remove_cvref_t<E>;
  if constexpr (std::same_as<Plain, GrpcStatus>) {
    return std::forward<E>(error);
  } else if constexpr (requires {
                         error.code();
                         error.message();
                       }) {
    return GrpcStatus::local(static_cast<grpc::StatusCode>(error.code()), std::string(error.message()));
  } else {
    return GrpcStatus::local(static_cast<grpc::StatusCode>(error.code), std::string(error.message));
  }
}

// A request builder's result as a frame: a ready RequestFrame, or a message that the codec
// encodes (`encode(message, bytes)`, found by argument-dependent lookup).
template <class M>
[[nodiscard]] RequestFrame to_frame(M&& message) {
  if constexpr (std::same_as<std::remove_cvref_t<M>, RequestFrame>) {
    return std::forward<M>(message);
  } else {
    RequestFrame frame;
    encode(message, frame.bytes);
    return frame;
  }
}

}  // namespace detail

// A response decoder: one per response stream, default-constructible, turning one message
// payload into the reply message or the status that ends the stream.
template <class D>
concept ResponseDecoderType = std::default_initializable<D> && requires {
  typename detail::decode_result_t<D>;
} && detail::expected_traits<detail::decode_result_t<D>>::value;

template <ResponseDecoderType D>
using DecodedMessage = typename detail::expected_traits<detail::decode_result_t<D>>::value_type;

// One received frame through the decoder.
template <ResponseDecoderType Decoder>
[[nodiscard]] std::expected<DecodedMessage<Decoder>, GrpcStatus> decode_frame(Decoder& decoder, const ResponseFrame& frame) {
  if (!frame.received()) return std::unexpected(missing_response_message());
  if (frame.too_large()) return std::unexpected(message_too_large(frame.size()));
  auto decoded = decoder.decode(frame.payload());
  if (!decoded) return std::unexpected(detail::decode_error_status(std::move(decoded).error()));
  return std::move(*decoded);
}

// One unary attempt, without retries.
template <ResponseDecoderType Decoder>
[[nodiscard]] std::expected<DecodedMessage<Decoder>, GrpcStatus> unary_attempt(const VcsStub& stub, const Rpc& rpc,
                                                                               RequestFrame request,
                                                                               const std::stop_token& stop) {
  auto frame = unary_exchange(stub, rpc, std::move(request), stop);
  if (!frame) return std::unexpected(std::move(frame).error());
  Decoder decoder;
  return decode_frame(decoder, *frame);
}

// One client-stream attempt, without retries.
template <ResponseDecoderType Decoder>
[[nodiscard]] std::expected<DecodedMessage<Decoder>, GrpcStatus> client_stream_attempt(const VcsStub& stub, const Rpc& rpc,
                                                                                       std::vector<RequestFrame> requests,
                                                                                       const std::stop_token& stop) {
  auto frame = client_stream_exchange(stub, rpc, std::move(requests), stop);
  if (!frame) return std::unexpected(std::move(frame).error());
  Decoder decoder;
  return decode_frame(decoder, *frame);
}

// A server stream decoded message by message, with one decoder for the whole stream. Dropping
// it cancels an unfinished stream.
template <ResponseDecoderType Decoder>
class ServerStream {
 public:
  using Outcome = std::expected<std::optional<DecodedMessage<Decoder>>, GrpcStatus>;
  using ReadCallback = std::move_only_function<void(Outcome)>;

  ServerStream(const VcsStub& stub, const Rpc& rpc, RequestFrame request,
               std::stop_token stop = orvix::platform::this_task::stop_token())
      : exchange_(stub, rpc, std::move(request), std::move(stop)) {}

  // The next message; none at the end of a stream closed with OK; otherwise the failing status
  // (a decode failure cancels the rest of the stream).
  [[nodiscard]] Outcome next() {
    if (failed_) return std::unexpected(*failed_);
    return decoded(exchange_.next(), /*callback=*/false);
  }

  // The same read without waiting (ServerStreamExchange::next_async): `done` gets the outcome
  // `next` would return, on one of gRPC's callback threads or inside this call. The stream must
  // not be moved while a read is pending.
  void next_async(ReadCallback done) {
    if (failed_) return done(std::unexpected(*failed_));
    exchange_.next_async([this, done = std::move(done)](ServerStreamExchange::Outcome frame) mutable {
      done(decoded(std::move(frame), /*callback=*/true));
    });
  }

  // Stops reading (the rest of the stream is dropped) and waits for the stream's end.
  void close() { exchange_.close(); }

 private:
  // Inside a read's callback the stream is only cancelled: closing waits for that callback.
  Outcome decoded(ServerStreamExchange::Outcome frame, bool callback) {
    if (!frame) return std::unexpected(std::move(frame).error());
    if (!frame->has_value()) return std::optional<DecodedMessage<Decoder>>();
    auto decoded = decode_frame(decoder_, **frame);
    if (!decoded) {
      failed_ = decoded.error();
      if (callback) {
        exchange_.cancel();
      } else {
        exchange_.close();
      }
      return std::unexpected(std::move(decoded).error());
    }
    return std::optional<DecodedMessage<Decoder>>(std::move(*decoded));
  }

  Decoder decoder_;
  std::optional<GrpcStatus> failed_;
  // Last, so that it is dropped first: its close waits for a pending read's callback, which
  // uses the decoder.
  ServerStreamExchange exchange_;
};

// A unary call with the retry loop: `build` returns the request (a codec message or a
// RequestFrame) and is called once per attempt.
template <ResponseDecoderType Decoder, class Build>
[[nodiscard]] std::expected<DecodedMessage<Decoder>, VcsError> unary_call(const VcsClient& client, const Rpc& rpc, Build&& build,
                                                                          const CallOptions& options = {}) {
  const RetryConfig& config = options.retry ? *options.retry : client.retry();
  auto result = retry::retry_transient(
      config, rpc.transient,
      [&] { return unary_attempt<Decoder>(client.clone_stub(), rpc, detail::to_frame(build()), options.stop); }, options.stop);
  if (!result) return std::unexpected(VcsError::grpc(std::move(result).error()));
  return std::move(*result);
}

// A client-stream call with the retry loop: `build` returns every request of the stream (codec
// messages or RequestFrames) and is called once per attempt, so a retry resends the whole stream.
template <ResponseDecoderType Decoder, class Build>
[[nodiscard]] std::expected<DecodedMessage<Decoder>, VcsError> client_stream_call(const VcsClient& client, const Rpc& rpc,
                                                                                  Build&& build,
                                                                                  const CallOptions& options = {}) {
  const RetryConfig& config = options.retry ? *options.retry : client.retry();
  auto result = retry::retry_transient(
      config, rpc.transient,
      [&] {
        std::vector<RequestFrame> frames;
        for (auto&& message : build()) frames.push_back(detail::to_frame(std::move(message)));
        return client_stream_attempt<Decoder>(client.clone_stub(), rpc, std::move(frames), options.stop);
      },
      options.stop);
  if (!result) return std::unexpected(VcsError::grpc(std::move(result).error()));
  return std::move(*result);
}

}  // namespace orvix_dev::client::vcs
