#pragma once
// Text encodings of readText, writeText and appendText: names, both conversions, their errors.
//
// Names are compared byte for byte: absent, "utf8", "utf-8"; "ascii"; "latin1", "binary";
// "base64" (standard alphabet, canonical only: padding exact, unused bits zero, no whitespace);
// "hex" (two digits per byte; upper case accepted when writing, lower case when reading).
// Every failure is a MethodError with status InvalidArg and class bad-input.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orvixfs-napi/frame/method_error.h"

namespace orvixfs_napi {

enum class Encoding : uint8_t { Utf8, Ascii, Latin1, Base64, Hex };

// The encoding a name selects, or "unsupported encoding: '{name}'".
[[nodiscard]] std::expected<Encoding, MethodError> parse_encoding(const std::optional<std::string>& name);

// Text (UTF-8) to the bytes to write.
[[nodiscard]] std::expected<std::string, MethodError> string_to_bytes(std::string_view text,
                                                                      const std::optional<std::string>& name);
[[nodiscard]] std::expected<std::string, MethodError> string_to_bytes(std::string_view text, Encoding encoding);

// Bytes read to the text for JavaScript (UTF-8).
[[nodiscard]] std::expected<std::string, MethodError> bytes_to_string(std::string_view bytes,
                                                                      const std::optional<std::string>& name);
[[nodiscard]] std::expected<std::string, MethodError> bytes_to_string(std::string_view bytes, Encoding encoding);

// For the encodings whose text is the bytes themselves (UTF-8, ASCII): the refusal of `bytes`,
// or none when they are that text already (so the caller may use them without a copy).
[[nodiscard]] std::optional<MethodError> text_error(std::string_view bytes, Encoding encoding);
[[nodiscard]] inline bool text_is_bytes(Encoding encoding) { return encoding == Encoding::Utf8 || encoding == Encoding::Ascii; }

// Building blocks, each with its fixed error text.
// The UTF-8 error text for `bytes`, or none when they are valid UTF-8:
// "invalid utf-8 sequence of {n} bytes from index {i}" / "incomplete utf-8 byte sequence from index {i}".
[[nodiscard]] std::optional<std::string> utf8_error(std::string_view bytes);
[[nodiscard]] std::expected<std::string, std::string> hex_decode(std::string_view text);     // "invalid hex string"
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);  // "invalid base64 string"
[[nodiscard]] std::expected<std::string, std::string> latin1_encode(std::string_view text);
[[nodiscard]] std::string hex_encode(std::string_view bytes);
[[nodiscard]] std::string base64_encode(std::string_view bytes);
[[nodiscard]] std::string latin1_decode(std::string_view bytes);

}  // namespace orvixfs_napi
