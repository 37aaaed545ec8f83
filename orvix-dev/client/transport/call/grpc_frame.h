#pragma once
// The message types that gRPC carries for us. gRPC is the transport only: a request is already
// encoded by our codec when it reaches gRPC, and a received message is handed back as its raw
// payload, which the call frame then decodes with the RPC's response decoder. The
// `grpc::SerializationTraits` specialisations below are the only bridge between the two.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

namespace orvix_dev::client::vcs {

// Largest message payload the client accepts; a longer one fails the call with OUT_OF_RANGE.
inline constexpr std::size_t kMaxReceiveMessageBytes = 4 * 1024 * 1024;

// One encoded request message.
struct RequestFrame {
  std::vector<std::uint8_t> bytes;
};

// One received message: its payload, kept in gRPC's own slice (no copy when the library
// received it in one piece). A payload above `kMaxReceiveMessageBytes` is not kept, only its
// size, so that the frame can fail the call with the fixed text.
class ResponseFrame {
 public:
  [[nodiscard]] bool received() const { return received_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool too_large() const { return size_ > kMaxReceiveMessageBytes; }
  [[nodiscard]] std::span<const std::uint8_t> payload() const { return {slice_.begin(), slice_.size()}; }

  // Takes the message out of `buffer` (which is left empty).
  void assign(grpc::ByteBuffer& buffer);
  void reset();

 private:
  grpc::Slice slice_;
  std::size_t size_ = 0;
  bool received_ = false;
};

}  // namespace orvix_dev::client::vcs

namespace grpc {

template <>
class SerializationTraits<orvix_dev::client::vcs::RequestFrame, void> {
 public:
  static Status Serialize(const orvix_dev::client::vcs::RequestFrame& frame, ByteBuffer* buffer, bool* own_buffer);
  static Status Deserialize(ByteBuffer* buffer, orvix_dev::client::vcs::RequestFrame* frame);
};

template <>
class SerializationTraits<orvix_dev::client::vcs::ResponseFrame, void> {
 public:
  static Status Serialize(const orvix_dev::client::vcs::ResponseFrame& frame, ByteBuffer* buffer, bool* own_buffer);
  // Never fails: size checks and decoding happen in the call frame, where their status reaches
  // the caller (gRPC would reduce a failure here to a lost message).
  static Status Deserialize(ByteBuffer* buffer, orvix_dev::client::vcs::ResponseFrame* frame);
};

}  // namespace grpc
