/*
 * Builds the texts of a decode failure from its kind, its stored numbers or wire types, and the
 * frames pushed while the error travelled outward. kind_text words the cause alone; display puts
 * the message path before it, and debug shows kind, cause and path as a struct. The frames are
 * string views, so the names they point to must outlive the failure.
 */
#include "vcs-proto/wire/decode_failure.h"

#include "platform/debug_form.h"

namespace vcs_proto {

namespace pf = orvix::platform;

namespace {

// Bare enumerator names for debug. With no default case, compilers can warn about a kind added
// without a name.
std::string_view kind_name(DecodeFailure::Kind kind) {
  using K = DecodeFailure::Kind;
  switch (kind) {
    case K::InvalidVarint: return "InvalidVarint";
    case K::RecursionLimit: return "RecursionLimit";
    case K::InvalidWireTypeValue: return "InvalidWireTypeValue";
    case K::InvalidKeyValue: return "InvalidKeyValue";
    case K::InvalidTag: return "InvalidTag";
    case K::WireTypeMismatch: return "WireTypeMismatch";
    case K::BufferUnderflow: return "BufferUnderflow";
    case K::DelimitedLengthExceeded: return "DelimitedLengthExceeded";
    case K::UnexpectedEndGroup: return "UnexpectedEndGroup";
    case K::InvalidUtf8: return "InvalidUtf8";
    case K::OidLengthMismatch: return "OidLengthMismatch";
    case K::OidBufferUnderrun: return "OidBufferUnderrun";
  }
  return "Unknown";
}

}  // namespace

// Both parameters have the same type, so swapped arguments would compile and reverse the message.
DecodeFailure DecodeFailure::wire_type_mismatch(WireType actual, WireType expected) {
  DecodeFailure f(Kind::WireTypeMismatch);
  f.actual_ = actual;
  f.expected_type_ = expected;
  return f;
}

std::string DecodeFailure::kind_text() const {
  switch (kind_) {
    case Kind::InvalidVarint: return "invalid varint";
    case Kind::RecursionLimit: return "recursion limit reached";
    case Kind::InvalidWireTypeValue: return "invalid wire type value: " + std::to_string(value_);
    case Kind::InvalidKeyValue: return "invalid key value: " + std::to_string(value_);
    // The zero is literal because this failure stores no value; read_key raises it for field
    // number 0.
    case Kind::InvalidTag: return "invalid tag value: 0";
    case Kind::WireTypeMismatch:
      return "invalid wire type: " + std::string(wire_type_name(actual_)) + " (expected " +
             std::string(wire_type_name(expected_type_)) + ")";
    case Kind::BufferUnderflow: return "buffer underflow";
    case Kind::DelimitedLengthExceeded: return "delimited length exceeded";
    case Kind::UnexpectedEndGroup: return "unexpected end group tag";
    case Kind::InvalidUtf8: return "invalid string value: data is not UTF-8 encoded";
    case Kind::OidLengthMismatch:
      // The received length sits in value_: oid_length_mismatch(20, 19) gives "expected 20, got
      // 19".
      return "OID length mismatch: expected " + std::to_string(expected_) + ", got " + std::to_string(value_);
    case Kind::OidBufferUnderrun: return "OID: buffer underrun";
  }
  return "unknown decode failure";
}

std::string DecodeFailure::display() const {
  std::string out = "failed to decode Protobuf message: ";
  // Frames print in push order, innermost first. With an empty stack the cause directly follows
  // the prefix.
  for (const auto& [message, field] : stack_) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += kind_text();
  return out;
}

std::string DecodeFailure::debug() const {
  pf::DebugList stack;
  // The empty tuple name leaves a plain pair such as ("TreeEntry", "name").
  for (const auto& [message, field] : stack_)
    stack.entry(pf::debug_tuple("", {pf::debug_quoted(message), pf::debug_quoted(field)}));
  return pf::DebugStruct("DecodeFailure")
      .field("kind", kind_name(kind_))
      .field("description", pf::debug_quoted(kind_text()))
      .field("stack", stack.finish())
      .finish();
}

}  // namespace vcs_proto
