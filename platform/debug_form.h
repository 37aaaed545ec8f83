#pragma once
// Debug forms of records, as messages and log fields show them:
//   struct   Name { field: value, other: value }   (Name when there are no fields)
//   tuple    Name(value, value)
//   option   Some(value) / None
//   list     [a, b]
//   string   "text" with \" \\ \n \r \t \0 and \u{..} escapes for other control characters
// Values are rendered by the overloads of `debug_form`; a type of its own gives a member
// `std::string debug_form() const` and is rendered by it.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvix::platform {

// A string literal with its escapes, in double quotes.
[[nodiscard]] std::string debug_quoted(std::string_view text);

// Duration as a decimal number followed by its unit (s, ms, µs or ns): "100ms", "1.5s", "0ns".
[[nodiscard]] std::string debug_duration(std::chrono::nanoseconds duration);

[[nodiscard]] std::string debug_form(bool value);
[[nodiscard]] std::string debug_form(char value);    // 'c' with escapes
[[nodiscard]] std::string debug_form(double value);  // 1.0, 0.1, 1e20, inf, NaN
[[nodiscard]] inline std::string debug_form(std::string_view value) { return debug_quoted(value); }
[[nodiscard]] inline std::string debug_form(const std::string& value) { return debug_quoted(value); }
[[nodiscard]] inline std::string debug_form(const char* value) { return debug_quoted(value); }
[[nodiscard]] inline std::string debug_form(std::chrono::nanoseconds value) { return debug_duration(value); }

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) [[nodiscard]] std::string debug_form(T value) {
  return std::to_string(value);
}

template <class T>
requires requires(const T& v) {
  { v.debug_form() } -> std::convertible_to<std::string>;
}
[[nodiscard]] std::string debug_form(const T& value) { return value.debug_form(); }

template <class T>
[[nodiscard]] std::string debug_form(const std::optional<T>& value);
template <class T>
[[nodiscard]] std::string debug_form(const std::vector<T>& value);

// Some(inner) / None from already rendered text.
[[nodiscard]] std::string debug_some(std::string_view inner);
[[nodiscard]] inline std::string debug_none() { return "None"; }

// Name(a, b): a tuple-like record from already rendered values.
[[nodiscard]] std::string debug_tuple(std::string_view name, std::initializer_list<std::string_view> values);

// The alternate (pretty) form of a compact debug text: each field and element on a line of its
// own, indented by four spaces and followed by a comma. Quoted texts are kept as they are.
[[nodiscard]] std::string debug_alternate(std::string_view compact);

// Name { a: x, b: y }, built field by field from already rendered values.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name);
  DebugStruct& field(std::string_view name, std::string_view rendered);
  // Renders `value` with debug_form.
  template <class T>
  DebugStruct& value(std::string_view name, const T& value) {
    return field(name, debug_form(value));
  }
  [[nodiscard]] std::string finish() const;

 private:
  std::string text_;
  bool has_fields_ = false;
};

// [a, b] from already rendered items.
class DebugList {
 public:
  DebugList& entry(std::string_view rendered);
  template <class T>
  DebugList& value(const T& value) {
    return entry(debug_form(value));
  }
  [[nodiscard]] std::string finish() const;

 private:
  std::string text_ = "[";
  bool has_entries_ = false;
};

template <class T>
std::string debug_form(const std::optional<T>& value) {
  return value ? debug_some(debug_form(*value)) : debug_none();
}

template <class T>
std::string debug_form(const std::vector<T>& value) {
  DebugList list;
  for (const auto& item : value) list.value(item);
  return list.finish();
}

}  // namespace orvix::platform
