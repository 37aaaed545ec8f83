/*
 * Builds an escaped copy of a text between two delimiters. quote_text decodes one code point at a
 * time and chooses for each whether to copy it, put a backslash before it or write its number. The
 * two helpers make that choice from the Unicode tables of utf8proc. A byte that doesn't decode is
 * written by its value, so arbitrary bytes are accepted.
 */
#include "orvixfs-core/orvix_fs/path_quote.h"

#include <utf8proc.h>

#include <cstdint>

#include <fmt/format.h>

namespace orvixfs_core::orvix_fs {
namespace {

bool is_printable(utf8proc_int32_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return false;
    case UTF8PROC_CATEGORY_ZS: return c == 0x20;
    default: return true;
  }
}

// Grapheme_Extend: the grapheme-break class Extend without the emoji modifiers, which that class
// also holds.
bool is_grapheme_extend(utf8proc_int32_t c) {
  // Without this exception U+1F3FB to U+1F3FF would be escaped wherever the table puts them in
  // class Extend.
  if (c >= 0x1F3FB && c <= 0x1F3FF) return false;
  return utf8proc_get_property(c)->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

}  // namespace

std::string quote_text(std::string_view text, char delimiter) {
  std::string out;
  out.reserve(text.size() + 2);
  out += delimiter;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t c = 0;
    auto len = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &c);
    if (len <= 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(bytes[i]));
      // Skipping just one byte lets decoding resume at the next, so a valid character after a bad
      // byte is still recognised.
      ++i;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (c == static_cast<unsigned char>(delimiter)) {
          out += '\\';
          out += delimiter;
        } else if (!is_printable(c) || is_grapheme_extend(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(i, static_cast<std::size_t>(len)));
        }
    }
    i += static_cast<std::size_t>(len);
  }
  out += delimiter;
  return out;
}

}  // namespace orvixfs_core::orvix_fs
