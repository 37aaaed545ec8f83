#pragma once

// Protobuf encoding primitives. Every message body is written by one function template over a
// sink: `SizeSink` counts bytes, `BufferSink` appends them. A nested message is written by running
// its body once on a `SizeSink` for the length prefix and once on the real sink.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vcs-proto/wire/wire_type.h"

namespace vcs_proto {

using Bytes = std::vector<std::uint8_t>;

[[nodiscard]] constexpr std::size_t varint_len(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

class SizeSink {
 public:
  void put_byte(std::uint8_t) { ++len_; }
  void put_bytes(std::span<const std::uint8_t> bytes) { len_ += bytes.size(); }
  void put_varint(std::uint64_t value) { len_ += varint_len(value); }
  [[nodiscard]] std::size_t len() const { return len_; }

 private:
  std::size_t len_ = 0;
};

class BufferSink {
 public:
  explicit BufferSink(Bytes& out) : out_(out) {}
  void put_byte(std::uint8_t byte) { out_.push_back(byte); }
  void put_bytes(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void put_varint(std::uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(value));
  }

 private:
  Bytes& out_;
};

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

template <class S>
void put_key(S& s, std::uint32_t field, WireType type) {
  s.put_varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint8_t>(type));
}

// Unconditional writers (optional fields, repeated elements, oneof members).
template <class S>
void put_varint_field(S& s, std::uint32_t field, std::uint64_t value) {
  put_key(s, field, WireType::Varint);
  s.put_varint(value);
}

// Signed 32-bit values are sign-extended to 64 bits, so negatives take ten bytes.
template <class S>
void put_int32_field(S& s, std::uint32_t field, std::int32_t value) {
  put_varint_field(s, field, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

template <class S>
void put_bytes_field(S& s, std::uint32_t field, std::span<const std::uint8_t> bytes) {
  put_key(s, field, WireType::LengthDelimited);
  s.put_varint(bytes.size());
  s.put_bytes(bytes);
}

template <class S>
void put_string_field(S& s, std::uint32_t field, std::string_view text) {
  put_bytes_field(s, field, as_bytes(text));
}

// `body` is a generic callable taking any sink.
template <class S, class Body>
void put_message_field(S& s, std::uint32_t field, Body&& body) {
  SizeSink size;
  body(size);
  put_key(s, field, WireType::LengthDelimited);
  s.put_varint(size.len());
  body(s);
}

// Plain fields: written only when not 0 / false / empty.
template <class S>
void put_plain_varint(S& s, std::uint32_t field, std::uint64_t value) {
  if (value != 0) put_varint_field(s, field, value);
}

template <class S>
void put_plain_int32(S& s, std::uint32_t field, std::int32_t value) {
  if (value != 0) put_int32_field(s, field, value);
}

template <class S>
void put_plain_bool(S& s, std::uint32_t field, bool value) {
  if (value) put_varint_field(s, field, 1);
}

template <class S>
void put_plain_string(S& s, std::uint32_t field, std::string_view text) {
  if (!text.empty()) put_string_field(s, field, text);
}

template <class S>
void put_plain_bytes(S& s, std::uint32_t field, std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) put_bytes_field(s, field, bytes);
}

}  // namespace vcs_proto
