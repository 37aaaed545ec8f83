#pragma once
// Quoting of paths in error texts, so that a path can never forge a line or hide a character.

#include <string>
#include <string_view>

namespace orvixfs_core::orvix_fs {

// `text` between `delimiter`s. A backslash or the delimiter gets a backslash before it; tab, CR,
// LF and NUL are written \t \r \n \0; other characters that are not printable, and combining
// (Grapheme_Extend) characters, as \u{hex}; every byte outside valid UTF-8 as \xNN (upper case).
//
// Printable: a character whose general category is none of Cc, Cf, Cs, Co, Cn, Zl, Zp, and not
// a space separator (Zs) other than U+0020.
[[nodiscard]] std::string quote_text(std::string_view text, char delimiter);

// The path in double quotes: quote_text(path, '"').
[[nodiscard]] inline std::string quote_path(std::string_view path) { return quote_text(path, '"'); }

}  // namespace orvixfs_core::orvix_fs
