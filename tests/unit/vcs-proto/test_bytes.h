/*
 * Converts between byte vectors and hex text so that tests can state expected bytes readably.
 * Comparing through to_hex gives one spelling: lower case, single blanks between bytes.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vcs_proto::testing {

// "0a 01 72" -> bytes; blanks are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Holds the pending high digit, with -1 for none; skipped characters leave it alone, so a blank
  // may even split a pair.
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// `n` copies of `byte` as hex text.
inline std::string repeat_hex(std::string_view byte, int n) {
  // Leaves a blank after the last byte, so more hex can be appended directly.
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += byte;
    out += ' ';
  }
  return out;
}

}  // namespace vcs_proto::testing
