#pragma once
// The JSON reader of the REST bodies: reads the first complete JSON value of a text into a
// tree that keeps every object member in order (repeated keys included), so that the record
// readers can report repeated fields, and tracks the path of the value being read.
//
// Objects and arrays nest at most kMaxJsonDepth levels; the next level fails with
// "recursion limit exceeded". Text after the first value is not examined.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvix_dev::rest_model {

inline constexpr std::size_t kMaxJsonDepth = 127;

// The reader's error: its message, and the line and column (from 1) where it knows them.
struct JsonReaderError {
  std::string message;
  std::size_t line = 0;  // 0: position unknown
  std::size_t column = 0;

  // "{message} at line {L} column {C}", or the message alone.
  [[nodiscard]] std::string display() const;
};

// One step of a path: an object member's key or an array element's index.
using PathStep = std::variant<std::string, std::size_t>;

// "." for no steps; keys unquoted, "." between steps except before an index: error[0].code
[[nodiscard]] std::string render_path(const std::vector<PathStep>& steps);

struct JsonNode {
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double number = 0;
  std::string text;               // String
  std::vector<JsonNode> items;    // Array elements; Object member values
  std::vector<std::string> keys;  // Object member keys, parallel to items
  std::size_t end = 0;            // byte offset just after the value; set by read_json_positioned

  // How a type error names this value: null, boolean `true`, integer `5`,
  // floating point `1.5`, string "x", sequence, map.
  [[nodiscard]] std::string unexpected() const;
  // The value as free-form JSON; a repeated key keeps the later value.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

struct JsonReadFailure {
  std::vector<PathStep> path;
  JsonReaderError error;
};

[[nodiscard]] std::expected<JsonNode, JsonReadFailure> read_json(std::string_view text);

// Line and column (from 1) of the point just after the first `offset` bytes of `text`: lines
// are counted by line feeds, and the column is the number of bytes of that line before the
// point, so the point just after a value is reported at the column of the value's last byte.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};
[[nodiscard]] TextPosition position_after(std::string_view text, std::size_t offset);

// As read_json, and every node's `end` is set, so that callers can position their own errors
// on a value. Text after the first value is not examined.
[[nodiscard]] std::expected<JsonNode, JsonReadFailure> read_json_positioned(std::string_view text);

// Fails with "trailing characters", at the column of the first such byte, when anything but
// JSON white space follows `end` in `text`.
[[nodiscard]] std::expected<void, JsonReaderError> expect_only_space_after(std::string_view text, std::size_t end);

}  // namespace orvix_dev::rest_model
