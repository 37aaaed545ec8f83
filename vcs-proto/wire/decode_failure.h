#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vcs-proto/wire/wire_type.h"

namespace vcs_proto {

// Why a reply failed to decode, with the (message, field) pairs it passed through, innermost
// first. Its display is the text of the status that ends the call.
class DecodeFailure {
 public:
  enum class Kind : std::uint8_t {
    InvalidVarint,            // "invalid varint"
    RecursionLimit,           // "recursion limit reached"
    InvalidWireTypeValue,     // "invalid wire type value: " + value
    InvalidKeyValue,          // "invalid key value: " + key
    InvalidTag,               // "invalid tag value: 0"
    WireTypeMismatch,         // "invalid wire type: " + actual + " (expected " + expected + ")"
    BufferUnderflow,          // "buffer underflow"
    DelimitedLengthExceeded,  // "delimited length exceeded"
    UnexpectedEndGroup,       // "unexpected end group tag"
    InvalidUtf8,              // "invalid string value: data is not UTF-8 encoded"
    OidLengthMismatch,        // "OID length mismatch: expected " + 20 or 16 + ", got " + length
    OidBufferUnderrun,        // "OID: buffer underrun"
  };

  using Frame = std::pair<std::string_view, std::string_view>;  // (message, field)

  static DecodeFailure invalid_varint() { return DecodeFailure(Kind::InvalidVarint); }
  static DecodeFailure recursion_limit() { return DecodeFailure(Kind::RecursionLimit); }
  static DecodeFailure invalid_wire_type_value(std::uint64_t value) { return DecodeFailure(Kind::InvalidWireTypeValue, value); }
  static DecodeFailure invalid_key_value(std::uint64_t key) { return DecodeFailure(Kind::InvalidKeyValue, key); }
  static DecodeFailure invalid_tag() { return DecodeFailure(Kind::InvalidTag); }
  static DecodeFailure wire_type_mismatch(WireType actual, WireType expected);
  static DecodeFailure buffer_underflow() { return DecodeFailure(Kind::BufferUnderflow); }
  static DecodeFailure delimited_length_exceeded() { return DecodeFailure(Kind::DelimitedLengthExceeded); }
  static DecodeFailure unexpected_end_group() { return DecodeFailure(Kind::UnexpectedEndGroup); }
  static DecodeFailure invalid_utf8() { return DecodeFailure(Kind::InvalidUtf8); }
  static DecodeFailure oid_length_mismatch(std::uint64_t expected, std::uint64_t got) {
    return DecodeFailure(Kind::OidLengthMismatch, got, expected);
  }
  static DecodeFailure oid_buffer_underrun() { return DecodeFailure(Kind::OidBufferUnderrun); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::vector<Frame>& stack() const { return stack_; }

  // Appends the next enclosing (message, field) pair.
  void push(std::string_view message, std::string_view field) { stack_.emplace_back(message, field); }

  // The kind's own text, e.g. "invalid varint".
  [[nodiscard]] std::string kind_text() const;
  // "failed to decode Protobuf message: TreeEntry.name: ListTreeResponse.entries: invalid varint"
  [[nodiscard]] std::string display() const;
  // DecodeFailure { kind: InvalidVarint, stack: [("TreeEntry", "name")] }
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }

 private:
  explicit DecodeFailure(Kind kind, std::uint64_t value = 0, std::uint64_t expected = 0)
      : kind_(kind), value_(value), expected_(expected) {}

  Kind kind_;
  std::uint64_t value_ = 0;     // wire type value, key, or received length
  std::uint64_t expected_ = 0;  // expected ID length
  WireType actual_ = WireType::Varint;
  WireType expected_type_ = WireType::Varint;
  std::vector<Frame> stack_;
};

}  // namespace vcs_proto
