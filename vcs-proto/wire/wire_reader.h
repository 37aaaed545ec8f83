#pragma once

// Protobuf reading primitives over one payload. Length checks are against the whole payload, so
// a nested region that is overrun shows up as "delimited length exceeded" at its end.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "vcs-proto/wire/decode_failure.h"
#include "vcs-proto/wire/wire_type.h"

namespace vcs_proto {

template <class T>
using DecodeResult = std::expected<T, DecodeFailure>;

// Depth given to a top-level message; each nested message or group takes one level off.
inline constexpr int kRecursionLimit = 100;

struct FieldKey {
  std::uint32_t number = 0;
  WireType type = WireType::Varint;
};

class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> data) : data_(data) {}

  [[nodiscard]] std::size_t pos() const { return pos_; }
  [[nodiscard]] std::size_t size() const { return data_.size(); }
  [[nodiscard]] std::size_t remaining() const { return data_.size() - pos_; }

  // At most ten bytes; the tenth may be 0 or 1. "invalid varint" otherwise or when cut off.
  [[nodiscard]] DecodeResult<std::uint64_t> read_varint();
  // Key checks: above 32 bits, wire type above 5, field number 0.
  [[nodiscard]] DecodeResult<FieldKey> read_key();
  // A length varint that must fit in the remaining bytes ("buffer underflow").
  [[nodiscard]] DecodeResult<std::size_t> read_length();
  // A length then that many bytes.
  [[nodiscard]] DecodeResult<std::span<const std::uint8_t>> read_length_delimited();
  // Drops `n` bytes ("buffer underflow" when fewer remain).
  [[nodiscard]] DecodeResult<void> advance(std::size_t n);
  // The next `n` bytes, which the caller has checked are there.
  [[nodiscard]] std::span<const std::uint8_t> take(std::size_t n);
  // Skips the value of an unknown field; groups are walked to their matching end.
  [[nodiscard]] DecodeResult<void> skip_field(FieldKey key, int depth);

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace vcs_proto
