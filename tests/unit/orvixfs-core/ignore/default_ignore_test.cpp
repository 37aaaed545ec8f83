/*
 * Pins the built-in ignore text byte for byte through its size and SHA-256 digest. A second test
 * checks line ends, first and last lines and a few special characters, which helps to locate a
 * change that the digest only reveals.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "orvixfs-core/ignore/default_ignore.h"

namespace orvixfs_core::ignore {
namespace {

// Returns the digest in lower-case hex, two digits per byte with the high half first, so the byte
// 0x0f becomes "0f". SHA-256 fills 32 bytes of the larger buffer, and len limits the loop to
// those.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr), 1);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

TEST(DefaultIgnoreText, IsByteExact) {
  const std::string_view text = default_ignore_text();
  // Any edit of the text has to update this size and the digest together.
  EXPECT_EQ(text.size(), 1155u);
  EXPECT_EQ(sha256_hex(text), "a85634c5b7f7abd402e42e3449c9bc63175348a319068c36ff143a979b3019f2");
}

TEST(DefaultIgnoreText, ShapeOfTheText) {
  const std::string_view text = default_ignore_text();
  // The text ends in a newline, so this is also its number of lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 67);
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_TRUE(text.starts_with("# Orvix ignore rules."));
  EXPECT_TRUE(text.ends_with("\ncore\ncore.[0-9]*\n"));
  // In the text these two lines read \#*# and .\#*; the backslash keeps the first from being taken
  // as a comment.
  EXPECT_NE(text.find("\n\\#*#\n.\\#*\n"), std::string_view::npos);
  // Two em dashes (U+2014), in the JetBrains and VS Code headings.
  const std::string_view em_dash = "\xE2\x80\x94";
  const size_t first = text.find(em_dash);
  ASSERT_NE(first, std::string_view::npos);
  const size_t second = text.find(em_dash, first + 1);
  ASSERT_NE(second, std::string_view::npos);
  EXPECT_EQ(text.find(em_dash, second + 1), std::string_view::npos);
}

}  // namespace
}  // namespace orvixfs_core::ignore
