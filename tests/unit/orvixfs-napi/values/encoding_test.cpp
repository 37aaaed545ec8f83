/*
 * Tests encoding names and the conversions that use them: string_to_bytes for writing and
 * bytes_to_string for reading. Text is held as UTF-8 on both sides, so the latin1 rows change the
 * byte count. Tables pin the accepted results and the exact refusal messages, and the last test
 * joins both directions in a round trip.
 */
#include "orvixfs-napi/values/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvixfs_napi {
namespace {

using Name = std::optional<std::string>;

// Every refusal in these tables must carry the same status and error class; only the message
// differs.
void expect_bad_input(const MethodError& error, const std::string& message) {
  EXPECT_EQ(error.message, message);
  EXPECT_EQ(error.status, napi_invalid_arg);
  EXPECT_EQ(error.error_class, ErrorClass::BadInput);
}

TEST(EncodingNames, ExactBytesOnly) {
  struct Case {
    Name name;
    bool ok;
  };
  // An absent name is accepted but an empty one is not. Upper case and a leading space are refused
  // too, since names are not folded or trimmed.
  const Case cases[] = {
      {std::nullopt, true}, {"utf8", true},   {"utf-8", true}, {"ascii", true},  {"latin1", true},
      {"binary", true},     {"base64", true}, {"hex", true},   {"UTF-8", false}, {"", false},
      {" utf8", false},     {"HEX", false},   {"ucs2", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_encoding(c.name);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.name.value_or("<absent>");
    if (!parsed) expect_bad_input(parsed.error(), "unsupported encoding: '" + *c.name + "'");
  }
}

// Writing: text to bytes.
TEST(StringToBytes, Table) {
  struct Case {
    const char* what;
    std::string text;
    const char* encoding;
    std::optional<std::string> bytes;  // none: refused with `error`
    const char* error = "";
  };
  // In latin1, C3 A9 is U+00E9 and becomes the single byte E9, while U+20AC lies above U+00FF and
  // has no byte. Base64 must be canonical: padding is required and the bits it leaves unused must
  // be zero. In "aGVsbG8=" the last digit 8 has value 60, binary 111100, whose two unused low bits
  // are clear; 9 is 61, binary 111101, and is refused. With two pads four bits are unused, so
  // "aA==" passes and "aB==" does not.
  const Case cases[] = {
      {"utf8 unchanged", "h\xC3\xA9", "utf8", std::string("h\xC3\xA9")},
      {"ascii", "abc", "ascii", std::string("abc")},
      {"ascii refuses above U+007F", "h\xC3\xA9", "ascii", std::nullopt, "invalid ascii: string contains non-ASCII characters"},
      {"latin1 one byte per character", "h\xC3\xA9llo", "latin1", std::string("h\xE9llo")},
      {"latin1 U+00FF", "\xC3\xBF", "binary", std::string("\xFF")},
      {"latin1 refuses U+20AC", "\xE2\x82\xAC", "latin1", std::nullopt,
       "invalid latin1: string contains characters outside Latin-1 range"},
      {"hex mixed case", "0aFF", "hex", std::string("\x0A\xFF")},
      {"hex empty", "", "hex", std::string()},
      {"hex odd length", "a", "hex", std::nullopt, "invalid hex: invalid hex string"},
      {"hex outside a-f", "zz", "hex", std::nullopt, "invalid hex: invalid hex string"},
      {"base64 canonical", "aGVsbG8=", "base64", std::string("hello")},
      {"base64 two pads", "aA==", "base64", std::string("h")},
      {"base64 no pad needed", "aGVs", "base64", std::string("hel")},
      {"base64 empty", "", "base64", std::string()},
      {"base64 missing pad", "aGVsbG8", "base64", std::nullopt, "invalid base64: invalid base64 string"},
      {"base64 unused bits set", "aGVsbG9=", "base64", std::nullopt, "invalid base64: invalid base64 string"},
      {"base64 unused bits set, two pads", "aB==", "base64", std::nullopt, "invalid base64: invalid base64 string"},
      {"base64 space", "aGVs bG8=", "base64", std::nullopt, "invalid base64: invalid base64 string"},
      {"base64 url-safe", "-_-_", "base64", std::nullopt, "invalid base64: invalid base64 string"},
      {"base64 pad inside", "aG=sbG8=", "base64", std::nullopt, "invalid base64: invalid base64 string"},
      {"base64 three pads", "a===", "base64", std::nullopt, "invalid base64: invalid base64 string"},
      {"base64 line break", "aGVs\nbG8=", "base64", std::nullopt, "invalid base64: invalid base64 string"},
  };
  for (const auto& c : cases) {
    auto out = string_to_bytes(c.text, Name(c.encoding));
    // The optional keeps an empty result, as for empty hex or base64 text, apart from a refusal.
    if (c.bytes) {
      ASSERT_TRUE(out.has_value()) << c.what << ": " << out.error().message;
      EXPECT_EQ(*out, *c.bytes) << c.what;
    } else {
      ASSERT_FALSE(out.has_value()) << c.what;
      expect_bad_input(out.error(), c.error);
    }
  }
}

// Reading: bytes to text.
TEST(BytesToString, Table) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* encoding;
    std::optional<std::string> text;
    const char* error = "";
  };
  // The reported count is how many bytes of the bad sequence were still well formed: in "ab" E2 82
  // 28 the first two fit and the third does not, giving 2 bytes from index 2. Surrogates, E0 80
  // and F4 90 already fail at the second byte, so they report 1. Input that ends inside a sequence
  // is called incomplete instead. The ascii rows show that UTF-8 validity is tested first: C3 28
  // gives the UTF-8 error behind an ascii prefix, while the valid C3 A9 gives the non-ASCII
  // message.
  const Case cases[] = {
      {"utf8", "h\xC3\xA9", nullptr, std::string("h\xC3\xA9")},
      {"bad continuation", "\xC3\x28", "utf8", std::nullopt, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"truncated at end", "a\xE2\x82", "utf8", std::nullopt, "incomplete utf-8 byte sequence from index 1"},
      {"third byte bad", "ab\xE2\x82\x28", "utf8", std::nullopt, "invalid utf-8 sequence of 2 bytes from index 2"},
      {"fourth byte bad", "\xF0\x9F\x98\x28", "utf8", std::nullopt, "invalid utf-8 sequence of 3 bytes from index 0"},
      {"surrogate", "\xED\xA0\x80", "utf8", std::nullopt, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong", "\xC0\xAF", "utf8", std::nullopt, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong three", "\xE0\x80\xAF", "utf8", std::nullopt, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "utf8", std::nullopt, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"lone continuation", "x\x80", "utf8", std::nullopt, "invalid utf-8 sequence of 1 bytes from index 1"},
      {"0xFF", "\xFF", "utf-8", std::nullopt, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"four-byte ok", "\xF0\x9F\x98\x80", "utf8", std::string("\xF0\x9F\x98\x80")},
      {"ascii", "abc", "ascii", std::string("abc")},
      {"ascii, bad utf-8", "\xC3\x28", "ascii", std::nullopt, "invalid ascii: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ascii, truncated", "a\xE2\x82", "ascii", std::nullopt, "invalid ascii: incomplete utf-8 byte sequence from index 1"},
      {"ascii, valid non-ascii", "h\xC3\xA9", "ascii", std::nullopt, "invalid ascii: string contains non-ASCII characters"},
      {"latin1 0xFF", "\xFF", "latin1", std::string("\xC3\xBF")},
      {"binary 0xFF", "\xFF", "binary", std::string("\xC3\xBF")},
      {"latin1 mixed", "h\xE9", "latin1", std::string("h\xC3\xA9")},
      {"hex lower case", "\x0A\xFF", "hex", std::string("0aff")},
      {"base64", "hello", "base64", std::string("aGVsbG8=")},
      {"base64 one byte", "h", "base64", std::string("aA==")},
  };
  for (const auto& c : cases) {
    // A null encoding passes an absent name, which reads as UTF-8.
    auto out = bytes_to_string(c.bytes, c.encoding ? Name(c.encoding) : Name());
    if (c.text) {
      ASSERT_TRUE(out.has_value()) << c.what << ": " << out.error().message;
      EXPECT_EQ(*out, *c.text) << c.what;
    } else {
      ASSERT_FALSE(out.has_value()) << c.what;
      expect_bad_input(out.error(), c.error);
    }
  }
}

// Empty input must not be taken for a truncated or malformed sequence.
TEST(Encodings, EmptyInputGivesEmptyTextInEveryEncoding) {
  for (const char* name : {"utf8", "utf-8", "ascii", "latin1", "binary", "base64", "hex"}) {
    auto out = bytes_to_string("", Name(name));
    ASSERT_TRUE(out.has_value()) << name;
    EXPECT_EQ(*out, "") << name;
  }
}

TEST(Encodings, RoundTripsEveryByte) {
  std::string all;
  // Byte n stands at index n, so a prefix of length 256 covers every byte value.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // The utf8 and ascii names are left out because they refuse some of these bytes, such as 0x80
  // following 0x7F.
  for (const char* name : {"latin1", "binary", "base64", "hex"}) {
    // The short lengths walk through the base64 padding cases: 1 byte needs two pads, 2 need one
    // and 3 need none. 255 divides by three, while 256 leaves one byte over.
    for (size_t len : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
      const std::string bytes = all.substr(0, len);
      auto text = bytes_to_string(bytes, Name(name));
      ASSERT_TRUE(text.has_value()) << name;
      auto back = string_to_bytes(*text, Name(name));
      ASSERT_TRUE(back.has_value()) << name << " " << len;
      EXPECT_EQ(*back, bytes) << name << " " << len;
    }
  }
}

}  // namespace
}  // namespace orvixfs_napi
