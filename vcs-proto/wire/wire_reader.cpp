/*
 * Reads Protobuf wire data through a cursor, pos_, that moves forward over data_. Keys and lengths
 * are built on read_varint, and skip_field uses these readers to pass over a field whose key was
 * already read. Errors come back as DecodeFailure values, and bytes consumed before an error are
 * not given back. is_valid_utf8 is a separate check that uses no reader state.
 */
#include "vcs-proto/wire/wire_reader.h"

#include <limits>

namespace vcs_proto {

// Joins 7-bit groups, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300. Running out of data
// counts as an invalid varint, not as an underflow.
DecodeResult<std::uint64_t> WireReader::read_varint() {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (pos_ >= data_.size()) return std::unexpected(DecodeFailure::invalid_varint());
    const std::uint8_t byte = data_[pos_++];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      // Nine bytes fill 63 bits, so the tenth may add only bit 63; a larger value would lose bits
      // in the shift.
      if (i == 9 && byte > 1) return std::unexpected(DecodeFailure::invalid_varint());
      return value;
    }
  }
  return std::unexpected(DecodeFailure::invalid_varint());
}

DecodeResult<FieldKey> WireReader::read_key() {
  auto key = read_varint();
  if (!key) return std::unexpected(key.error());
  if (*key > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(DecodeFailure::invalid_key_value(*key));
  const std::uint64_t type = *key & 0x07;
  // Checked before the field number, so key 6 reports a bad wire type while key 2 reports an
  // invalid tag.
  if (type > 5) return std::unexpected(DecodeFailure::invalid_wire_type_value(type));
  if (*key < 8) return std::unexpected(DecodeFailure::invalid_tag());
  return FieldKey{static_cast<std::uint32_t>(*key >> 3), static_cast<WireType>(type)};
}

DecodeResult<std::size_t> WireReader::read_length() {
  auto len = read_varint();
  if (!len) return std::unexpected(len.error());
  // Compared in 64 bits before the cast, so a huge length cannot be narrowed into one that fits.
  if (*len > remaining()) return std::unexpected(DecodeFailure::buffer_underflow());
  return static_cast<std::size_t>(*len);
}

DecodeResult<std::span<const std::uint8_t>> WireReader::read_length_delimited() {
  auto len = read_length();
  if (!len) return std::unexpected(len.error());
  return take(*len);
}

DecodeResult<void> WireReader::advance(std::size_t n) {
  if (n > remaining()) return std::unexpected(DecodeFailure::buffer_underflow());
  pos_ += n;
  return {};
}

// Does no bounds check: callers must ensure n <= remaining(), as read_length does. The result
// views data_ without copying it.
std::span<const std::uint8_t> WireReader::take(std::size_t n) {
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

// The depth counts this field too: a lone varint needs 1, a group holding a varint needs 2.
DecodeResult<void> WireReader::skip_field(FieldKey key, int depth) {
  if (depth <= 0) return std::unexpected(DecodeFailure::recursion_limit());
  switch (key.type) {
    case WireType::Varint: {
      auto v = read_varint();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case WireType::SixtyFourBit: return advance(8);
    case WireType::ThirtyTwoBit: return advance(4);
    case WireType::LengthDelimited: {
      auto len = read_varint();
      if (!len) return std::unexpected(len.error());
      if (*len > remaining()) return std::unexpected(DecodeFailure::buffer_underflow());
      pos_ += static_cast<std::size_t>(*len);
      return {};
    }
    case WireType::StartGroup:
      // A group has no length, so its fields are skipped one by one until the end key with the
      // same number: 0x1B 0x08 0x01 0x1C is field 3 holding one varint.
      for (;;) {
        auto inner = read_key();
        if (!inner) return std::unexpected(inner.error());
        if (inner->type == WireType::EndGroup) {
          if (inner->number != key.number) return std::unexpected(DecodeFailure::unexpected_end_group());
          return {};
        }
        auto skipped = skip_field(*inner, depth - 1);
        if (!skipped) return skipped;
      }
    case WireType::EndGroup: return std::unexpected(DecodeFailure::unexpected_end_group());
  }
  return std::unexpected(DecodeFailure::invalid_wire_type_value(static_cast<std::uint64_t>(key.type)));
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // The narrowed ranges reject overlong forms (0xE0, 0xF0), surrogates (0xED) and code points
      // above U+10FFFF (0xF4).
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must come before the reads below, which would otherwise run past the end on a cut-off
    // sequence.
    if (n - i < len) return false;
    if (bytes[i + 1] < lo || bytes[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace vcs_proto
