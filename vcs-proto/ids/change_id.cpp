/*
 * Converts change ids between raw bytes and reverse-hex text, and renders and compares the errors
 * that parsing can give. Parsing checks length, then characters, and only then computes bytes, so
 * decoding never sees a letter outside its range.
 */
#include "vcs-proto/ids/change_id.h"

#include <algorithm>

#include "platform/debug_form.h"

namespace vcs_proto {

namespace pf = orvix::platform;

namespace {

// The character whose code point is `byte`, as UTF-8.
std::string code_point_text(std::uint8_t byte) {
  // Bytes from 80 hex up need two UTF-8 bytes: e9 becomes c3 a9.
  std::string out;
  if (byte < 0x80) {
    out.push_back(static_cast<char>(byte));
  } else {
    out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  }
  return out;
}

}  // namespace

std::string ChangeIdParseError::display() const {
  if (const auto* w = std::get_if<WrongLength>(&v_)) {
    return "expected " + std::to_string(w->expected) + " bytes, got " + std::to_string(w->got);
  }
  return "invalid character: " + code_point_text(std::get<InvalidCharacter>(v_).byte);
}

std::string ChangeIdParseError::debug() const {
  if (const auto* w = std::get_if<WrongLength>(&v_)) {
    return pf::DebugStruct("WrongLength").value("expected", w->expected).value("got", w->got).finish();
  }
  return pf::debug_tuple("InvalidCharacter", {std::to_string(std::get<InvalidCharacter>(v_).byte)});
}

bool operator==(const ChangeIdParseError& a, const ChangeIdParseError& b) {
  // The kinds must match first, since std::get throws on the wrong alternative.
  if (a.v_.index() != b.v_.index()) return false;
  if (const auto* w = std::get_if<ChangeIdParseError::WrongLength>(&a.v_)) {
    const auto& o = std::get<ChangeIdParseError::WrongLength>(b.v_);
    return w->expected == o.expected && w->got == o.got;
  }
  return std::get<ChangeIdParseError::InvalidCharacter>(a.v_).byte == std::get<ChangeIdParseError::InvalidCharacter>(b.v_).byte;
}

std::optional<ChangeId> ChangeId::from_slice(std::span<const std::uint8_t> bytes) {
  // Guards the copy below, which would otherwise overrun or only partly fill the array.
  if (bytes.size() != kChangeIdLen) return std::nullopt;
  Raw raw{};
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  return ChangeId(raw);
}

std::string ChangeId::to_reverse_hex() const {
  std::string out;
  out.reserve(2 * kChangeIdLen);
  for (std::uint8_t b : bytes_) {
    // Byte 0f gives "zk": 'z' - 0, then 'z' - 15.
    out.push_back(static_cast<char>('z' - (b >> 4)));
    out.push_back(static_cast<char>('z' - (b & 0x0F)));
  }
  return out;
}

std::expected<ChangeId, ChangeIdParseError> ChangeId::from_reverse_hex(std::string_view text) {
  if (text.size() != 2 * kChangeIdLen) {
    // The length is reported in bytes, so 31 characters read as 15. It also wins over a bad
    // character in the same text.
    return std::unexpected(ChangeIdParseError(ChangeIdParseError::WrongLength{kChangeIdLen, text.size() / 2}));
  }
  // Upper case is refused too. The range keeps each difference below within 0 to 15.
  for (char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte < 'k' || byte > 'z') return std::unexpected(ChangeIdParseError(ChangeIdParseError::InvalidCharacter{byte}));
  }
  Raw raw{};
  for (std::size_t i = 0; i < kChangeIdLen; ++i) {
    const auto hi = static_cast<std::uint8_t>('z' - text[2 * i]);
    const auto lo = static_cast<std::uint8_t>('z' - text[2 * i + 1]);
    raw[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return ChangeId(raw);
}

}  // namespace vcs_proto
