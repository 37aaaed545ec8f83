/*
 * Turns arbitrary bytes into valid UTF-8 in one forward pass, in which `sequence_length`
 * classifies the bytes at the current position and `utf8_lossy` copies them or writes one
 * replacement.
 */
#include "orvix-dev/rest_model/body_text.h"

#include <cstdint>

namespace orvix_dev::rest_model {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `s[i]`, or the length of the maximal invalid prefix
// (at least 1) negated.
int sequence_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  if (c < 0x80) return 1;
  int n;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The narrowed second-byte ranges rule out overlong forms (E0, F0), surrogates (ED) and code
    // points above U+10FFFF (F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < n; ++k) {
    if (i + k >= s.size()) return -k;
    const std::uint8_t cc = b(i + k);
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // For E2 82 41 the third byte fails at k = 2, so the result is -2: one replacement, then the
    // 41 is read afresh as "A".
    if (cc < l || cc > h) return -k;
  }
  return n;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += -n;
    }
  }
  return out;
}

}  // namespace orvix_dev::rest_model
