/*
 * Converts between JavaScript text, held as UTF-8, and raw bytes in five encodings. An encoding
 * name is parsed once into the enum; string_to_bytes then decodes text into bytes, and
 * bytes_to_string does the reverse, each choosing a helper by the enum. The helpers report plain
 * error text, and the two entry points turn it into a MethodError with the encoding's prefix.
 * Decoding is strict: malformed input is an error and is never repaired or skipped.
 */
#include "orvixfs-napi/values/encoding.h"

#include <array>

namespace orvixfs_napi {
namespace {

constexpr std::string_view kNonAscii = "string contains non-ASCII characters";
constexpr std::string_view kOutsideLatin1 = "string contains characters outside Latin-1 range";
constexpr std::string_view kInvalidHex = "invalid hex string";
constexpr std::string_view kInvalidBase64 = "invalid base64 string";
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

MethodError prefixed(std::string_view prefix, std::string_view text) {
  std::string message(prefix);
  message += text;
  return encoding_error(std::move(message));
}

bool all_ascii(std::string_view bytes) {
  // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and pass
  // the test.
  for (const unsigned char c : bytes)
    if (c >= 0x80) return false;
  return true;
}

// Returns -1 for a character that is not a hex digit, which hex_decode tests by sign.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Maps each byte to its 6-bit value, or to -1 outside the alphabet, so the decoder can index it
// with any byte without a range check. "=" is also -1.
constexpr std::array<int8_t, 256> base64_table() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (size_t i = 0; i < kBase64Alphabet.size(); ++i)
    table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kBase64Values = base64_table();

}  // namespace

// No name means UTF-8. Names are compared exactly, so "UTF8" is unsupported.
std::expected<Encoding, MethodError> parse_encoding(const std::optional<std::string>& name) {
  if (!name) return Encoding::Utf8;
  const std::string_view n = *name;
  if (n == "utf8" || n == "utf-8") return Encoding::Utf8;
  if (n == "ascii") return Encoding::Ascii;
  if (n == "latin1" || n == "binary") return Encoding::Latin1;
  if (n == "base64") return Encoding::Base64;
  if (n == "hex") return Encoding::Hex;
  return std::unexpected(encoding_error("unsupported encoding: '" + *name + "'"));
}

// Describes the first malformed sequence, or returns nullopt for valid text. The bytes 61 E2 82 41
// give "invalid utf-8 sequence of 2 bytes from index 1", because two bytes fit before 41 breaks
// the sequence; 61 E2 82 alone gives "incomplete utf-8 byte sequence from index 1".
std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t len = bytes.size();
  size_t i = 0;
  while (i < len) {
    const size_t start = i;
    const unsigned char first = s[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    auto invalid = [&](size_t n) {
      return "invalid utf-8 sequence of " + std::to_string(n) + " bytes from index " + std::to_string(start);
    };
    auto incomplete = [&] { return "incomplete utf-8 byte sequence from index " + std::to_string(start); };
    auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
    int width = 0;
    if (first >= 0xC2 && first <= 0xDF)
      width = 2;
    else if (first >= 0xE0 && first <= 0xEF)
      width = 3;
    else if (first >= 0xF0 && first <= 0xF4)
      width = 4;
    // Left at 0 for a stray continuation byte (80 to BF), for C0 and C1, which could only begin
    // overlong forms, and for F5 and up, which lie beyond U+10FFFF.
    if (width == 0) return invalid(1);
    // Second byte: its range depends on the first (no overlong forms, no surrogates, nothing
    // above U+10FFFF).
    if (i + 1 >= len) return incomplete();
    const unsigned char second = s[i + 1];
    bool second_ok = cont(second);
    // The limits cut off exactly the forbidden forms: E0 80 would be overlong, ED A0 would begin
    // the surrogate U+D800, F0 80 would be overlong and F4 90 would begin U+110000.
    if (first == 0xE0)
      second_ok = second >= 0xA0 && second <= 0xBF;
    else if (first == 0xED)
      second_ok = second >= 0x80 && second <= 0x9F;
    else if (first == 0xF0)
      second_ok = second >= 0x90 && second <= 0xBF;
    else if (first == 0xF4)
      second_ok = second >= 0x80 && second <= 0x8F;
    if (!second_ok) return invalid(1);
    for (int k = 2; k < width; ++k) {
      if (i + k >= len) return incomplete();
      // `k` bytes were good up to here, and that is the count the message reports.
      if (!cont(s[i + k])) return invalid(static_cast<size_t>(k));
    }
    i += static_cast<size_t>(width);
  }
  return std::nullopt;
}

std::expected<std::string, std::string> hex_decode(std::string_view text) {
  // Checked first, so the loop can read two characters at a time without passing the end.
  if (text.size() % 2 != 0) return std::unexpected(std::string(kInvalidHex));
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(static_cast<unsigned char>(text[i]));
    const int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (hi < 0 || lo < 0) return std::unexpected(std::string(kInvalidHex));
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

// Accepts only padded text in the standard alphabet. "TWE=" has pad 1 and three data characters
// (19, 22, 4), 18 bits in all: they give the two bytes "Ma" and leave two zero bits.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  const auto fail = [] { return std::unexpected(std::string(kInvalidBase64)); };
  if (text.size() % 4 != 0) return fail();
  size_t pad = 0;
  // At most two "=" are taken as padding; a further one counts as data and fails the table lookup.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  const size_t data_chars = text.size() - pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_chars; ++i) {
    const int v = kBase64Values[static_cast<unsigned char>(text[i])];
    if (v < 0) return fail();  // "=" inside, whitespace, URL-safe characters, anything else
    // Bytes already written are not cleared from `acc`; they shift out at the top, which is well
    // defined for an unsigned type. Only the low `bits` bits are still pending, never more than
    // 12.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // What is left over must be the unused low bits of the last character, all zero. A group of
  // one data character (pad 3) cannot occur: that is six bits, not a byte.
  if (data_chars % 4 == 1) return fail();
  // Without this, "TWF=" would decode to "Ma" just like "TWE=", and two texts would stand for the
  // same bytes.
  if ((acc & ((1u << bits) - 1)) != 0) return fail();
  return out;
}

// Gives one byte per character up to U+00FF. Expects valid UTF-8, as the byte after C2 or C3 is
// masked without being checked.
std::expected<std::string, std::string> latin1_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      // For "é", stored as C3 A9, this is (3 << 6) | 0x29 = 0xE9.
      out.push_back(static_cast<char>(((c & 0x1F) << 6) | (next & 0x3F)));
      i += 2;
    } else {
      return std::unexpected(std::string(kOutsideLatin1));
    }
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number that is cut into four 6-bit indexes, so "Man" becomes
    // "TWFu".
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  // One byte fills two characters with four zero bits at the end: "M" gives "TQ==". Two bytes give
  // three characters: "Ma" gives "TWE=". Those zero bits are what base64_decode insists on.
  if (rest == 1) {
    const uint32_t v = uint32_t{s[i]} << 16;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Cannot fail, since every byte is a Latin-1 character. 0xE9 becomes C3 A9, the reverse of
// latin1_encode; the reserve covers the worst case of two bytes for each input byte.
std::string latin1_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::expected<std::string, MethodError> string_to_bytes(std::string_view text, Encoding encoding) {
  switch (encoding) {
    // Copied without a check, so the result is valid UTF-8 only if `text` was.
    case Encoding::Utf8: return std::string(text);
    case Encoding::Ascii:
      if (!all_ascii(text)) return std::unexpected(prefixed("invalid ascii: ", kNonAscii));
      return std::string(text);
    case Encoding::Latin1: {
      auto bytes = latin1_encode(text);
      if (!bytes) return std::unexpected(prefixed("invalid latin1: ", bytes.error()));
      return std::move(*bytes);
    }
    case Encoding::Base64: {
      auto bytes = base64_decode(text);
      if (!bytes) return std::unexpected(prefixed("invalid base64: ", bytes.error()));
      return std::move(*bytes);
    }
    case Encoding::Hex: {
      auto bytes = hex_decode(text);
      if (!bytes) return std::unexpected(prefixed("invalid hex: ", bytes.error()));
      return std::move(*bytes);
    }
  }
  return std::string(text);
}

std::expected<std::string, MethodError> string_to_bytes(std::string_view text, const std::optional<std::string>& name) {
  auto encoding = parse_encoding(name);
  // An unknown name fails before the text is looked at.
  if (!encoding) return std::unexpected(std::move(encoding.error()));
  return string_to_bytes(text, *encoding);
}

// Tells whether bytes_to_string would fail, without building the string. Latin-1, base64 and hex
// can represent any bytes, so they have no error.
std::optional<MethodError> text_error(std::string_view bytes, Encoding encoding) {
  if (encoding == Encoding::Utf8) {
    if (auto error = utf8_error(bytes)) return encoding_error(std::move(*error));
  } else if (encoding == Encoding::Ascii) {
    // The UTF-8 check comes first so that broken bytes are located: FF gives "invalid ascii:
    // invalid utf-8 sequence of 1 bytes from index 0", while the well-formed C3 A9 gets the
    // general non-ASCII message.
    if (auto error = utf8_error(bytes)) return prefixed("invalid ascii: ", *error);
    if (!all_ascii(bytes)) return prefixed("invalid ascii: ", kNonAscii);
  }
  return std::nullopt;
}

// For each named encoding the result is valid UTF-8: the first two are checked, Latin-1 is
// re-encoded, and base64 and hex are plain ASCII.
std::expected<std::string, MethodError> bytes_to_string(std::string_view bytes, Encoding encoding) {
  switch (encoding) {
    case Encoding::Utf8:
    case Encoding::Ascii:
      if (auto error = text_error(bytes, encoding)) return std::unexpected(std::move(*error));
      return std::string(bytes);
    case Encoding::Latin1: return latin1_decode(bytes);
    case Encoding::Base64: return base64_encode(bytes);
    case Encoding::Hex: return hex_encode(bytes);
  }
  return std::string(bytes);
}

std::expected<std::string, MethodError> bytes_to_string(std::string_view bytes, const std::optional<std::string>& name) {
  auto encoding = parse_encoding(name);
  if (!encoding) return std::unexpected(std::move(encoding.error()));
  return bytes_to_string(bytes, *encoding);
}

}  // namespace orvixfs_napi
