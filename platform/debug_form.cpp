/*
 * Turns values into compact one-line debug text and can spread such text over several lines. The
 * tuple, struct and list builders join pieces without escaping them, so callers pass text that is
 * already rendered. debug_alternate sees only the finished text: it finds the structure from
 * brackets, commas and double quotes, and relies on the spacing the builders write.
 */
#include "platform/debug_form.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace orvix::platform {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when the bytes there are not one.
size_t utf8_sequence_length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t len = 0;
  uint32_t cp = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    len = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the reads below in
  // bounds.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Indexed by length: the smallest code point that needs that many bytes. It rejects overlong
  // forms: C0 80 decodes to 0, which is below 0x80. Surrogates and values past U+10FFFF are
  // refused as well.
  static constexpr uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append_hex_escape(std::string& out, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", value);
  out += buf;
}

// Appends `text` escaped; `quote` is the delimiter that needs a backslash.
void append_escaped(std::string& out, std::string_view text, char quote) {
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto uc = static_cast<unsigned char>(c);
    if (uc >= 0x80) {
      const size_t len = utf8_sequence_length(text, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
        // Moves on by one byte only, so a valid character right after a bad byte is still kept.
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c == quote) {
          out += '\\';
          out += c;
        } else if (uc < 0x20 || uc == 0x7F) {
          append_hex_escape(out, uc);
        } else {
          out += c;
        }
    }
    ++i;
  }
}

// Decimal digits of `value` with trailing zeros removed; `width` digits, zero padded.
std::string fraction_digits(uint64_t value, int width) {
  // Filling from the right keeps leading zeros: value 50 with width 3 gives 050, trimmed to 05.
  // Zero gives an empty string, and debug_duration then leaves out the point.
  std::string digits(static_cast<size_t>(width), '0');
  for (int k = width - 1; k >= 0; --k) {
    digits[static_cast<size_t>(k)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, '"');
  out += '"';
  return out;
}

std::string debug_form(bool value) { return value ? "true" : "false"; }

std::string debug_form(char value) {
  std::string out = "'";
  append_escaped(out, std::string_view(&value, 1), '\'');
  out += '\'';
  return out;
}

std::string debug_form(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const double magnitude = std::fabs(value);
  char buf[64];
  // Zero is below 1e-4 too, but is kept out of this branch so that it prints as 0.0.
  if (magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    // Shortest digits in scientific form, written as 1e20 / 1.5e-7.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string text(buf, end);
    const size_t e = text.find('e');
    std::string mantissa = text.substr(0, e);
    // to_chars writes a sign and at least two exponent digits. Going through int drops the plus
    // and the padding: 1e+20 becomes 1e20, and 1.5e-07 becomes 1.5e-7.
    int exponent = std::stoi(text.substr(e + 1));
    return mantissa + "e" + std::to_string(exponent);
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string text(buf, end);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Takes the largest unit that fits at least once and writes the remainder as its fraction.
// 1,500,000,000 ns is 1 s with 500,000,000 left, whose nine digits trim to 5, giving 1.5s.
// Negative durations show as 0ns.
std::string debug_duration(std::chrono::nanoseconds duration) {
  const auto total = static_cast<uint64_t>(duration.count() < 0 ? 0 : duration.count());
  struct Unit {
    uint64_t per;
    int digits;
    const char* name;
  };
  static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\xC2\xB5s"}};
  for (const auto& unit : units) {
    if (total >= unit.per) {
      std::string text = std::to_string(total / unit.per);
      const std::string frac = fraction_digits(total % unit.per, unit.digits);
      if (!frac.empty()) text += "." + frac;
      return text + unit.name;
    }
  }
  return std::to_string(total) + "ns";
}

std::string debug_some(std::string_view inner) {
  std::string out = "Some(";
  out += inner;
  out += ')';
  return out;
}

std::string debug_tuple(std::string_view name, std::initializer_list<std::string_view> values) {
  std::string out(name);
  out += '(';
  bool first = true;
  for (auto v : values) {
    if (!first) out += ", ";
    out += v;
    first = false;
  }
  out += ')';
  return out;
}

DebugStruct::DebugStruct(std::string_view name) : text_(name) {}

DebugStruct& DebugStruct::field(std::string_view name, std::string_view rendered) {
  text_ += has_fields_ ? ", " : " { ";
  text_ += name;
  text_ += ": ";
  text_ += rendered;
  has_fields_ = true;
  return *this;
}

std::string DebugStruct::finish() const { return has_fields_ ? text_ + " }" : text_; }

DebugList& DebugList::entry(std::string_view rendered) {
  if (has_entries_) text_ += ", ";
  text_ += rendered;
  has_entries_ = true;
  return *this;
}

std::string DebugList::finish() const { return text_ + "]"; }

std::string debug_alternate(std::string_view compact) {
  std::string out;
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 4, ' ');
  };
  auto closes = [](char open, char c) {
    return (open == '(' && c == ')') || (open == '[' && c == ']') || (open == '{' && c == '}');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (c == '"') {  // copy the quoted text whole
      // A backslash skips two characters, so an escaped quote does not end the text. i stops on
      // the closing quote, and substr clamps the length if the text ends first.
      const std::size_t start = i++;
      while (i < compact.size() && compact[i] != '"') i += compact[i] == '\\' ? 2 : 1;
      out.append(compact.substr(start, i - start + 1));
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      std::size_t next = i + 1;
      if (c == '{' && next < compact.size() && compact[next] == ' ') ++next;
      if (next < compact.size() && closes(c, compact[next])) {  // empty
        out += c;
        out += compact[next];
        i = next;
        continue;
      }
      out += c;
      ++depth;
      newline();
      // The loop's increment then lands on next, so the space after an opening brace is dropped.
      i = next - 1;
      continue;
    }
    if (c == ' ' && i + 1 < compact.size() && compact[i + 1] == '}') continue;
    if (c == ')' || c == ']' || c == '}') {
      // The last element has no separator in the compact text, so its comma is added here. depth
      // falls before the newline, which lines the bracket up with the line that opened it.
      out += ',';
      --depth;
      newline();
      out += c;
      continue;
    }
    if (c == ',' && i + 1 < compact.size() && compact[i + 1] == ' ') {
      out += ',';
      newline();
      ++i;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace orvix::platform
