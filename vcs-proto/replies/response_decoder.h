#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "vcs-proto/replies/responses.h"

namespace vcs_proto {

// Per-stream decode limit read by every call when it builds its decoder. Its built-in value
// refuses no reply: the running total saturates at this same value.
inline constexpr std::uint64_t MAX_STREAM_DECODE_BYTES = std::numeric_limits<std::uint64_t>::max();

inline constexpr std::uint64_t kDecoderBufferSize = 8192;
inline constexpr std::uint64_t kDecoderYieldThreshold = 32768;

inline constexpr int kStatusInvalidArgument = 3;
inline constexpr int kStatusInternal = 13;

// The gRPC status that ends a stream whose payload could not be decoded.
struct DecodeStatus {
  int code = kStatusInternal;
  std::string message;
  friend bool operator==(const DecodeStatus&, const DecodeStatus&) = default;
};

// Running byte total of one response stream against its limit.
class StreamDecodeBudget {
 public:
  explicit StreamDecodeBudget(std::uint64_t limit = MAX_STREAM_DECODE_BYTES, std::uint64_t decoded_total = 0)
      : decoded_total_(decoded_total), limit_(limit) {}

  // Adds `payload_len` (saturating); fails with InvalidArgument
  // "request stream must decode to <= <limit> bytes" once the total passes the limit.
  [[nodiscard]] std::expected<void, DecodeStatus> charge(std::uint64_t payload_len);

  [[nodiscard]] std::uint64_t decoded_total() const { return decoded_total_; }
  [[nodiscard]] std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t decoded_total_;
  std::uint64_t limit_;
};

// Status for a decode failure: Internal with the failure's full text.
[[nodiscard]] DecodeStatus decode_failure_status(const DecodeFailure& failure);

// Decoder of one response stream of reply type `Msg`, owned by the call for the stream's life.
// Used by one task at a time.
template <class Msg>
class ResponseDecoder {
 public:
  explicit ResponseDecoder(std::uint64_t buffer_size = kDecoderBufferSize, std::uint64_t yield_threshold = kDecoderYieldThreshold,
                           std::uint64_t decoded_total = 0, std::uint64_t limit = MAX_STREAM_DECODE_BYTES)
      : buffer_size_(buffer_size), yield_threshold_(yield_threshold), budget_(limit, decoded_total) {}

  // One whole frame payload (no frame header) in; the message, or the status that ends the stream.
  // Nothing of a partly decoded message is kept.
  [[nodiscard]] std::expected<Msg, DecodeStatus> decode(std::span<const std::uint8_t> payload) {
    if (auto charged = budget_.charge(payload.size()); !charged) return std::unexpected(std::move(charged.error()));
    auto message = decode_message<Msg>(payload);
    if (!message) return std::unexpected(decode_failure_status(message.error()));
    return std::move(*message);
  }

  // (buffer size, yield threshold) for the gRPC client.
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> buffer_settings() const { return {buffer_size_, yield_threshold_}; }

  [[nodiscard]] const StreamDecodeBudget& budget() const { return budget_; }

 private:
  std::uint64_t buffer_size_;
  std::uint64_t yield_threshold_;
  StreamDecodeBudget budget_;
};

}  // namespace vcs_proto
