#pragma once
// Small builders for the debug forms of the client's error values:
//   quoted("a\"b")                      -> "a\"b"   (escapes \" \\ \n \r \t \0, \u{..})
//   DebugRecord("Name").field("a", v)   -> Name { a: v }      (no fields: Name)
//   debug_tuple("Name", v)              -> Name(v)

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvix_dev::client::debug_text {

[[nodiscard]] std::string quoted(std::string_view text);
[[nodiscard]] std::string debug_tuple(std::string_view name, std::string_view value_debug);
// "[0, 1, 255]"
[[nodiscard]] std::string byte_list(std::span<const std::uint8_t> bytes);

class DebugRecord {
 public:
  explicit DebugRecord(std::string_view name) : out_(name) {}
  DebugRecord& field(std::string_view name, std::string_view value_debug);
  [[nodiscard]] std::string finish();

 private:
  std::string out_;
  bool any_ = false;
};

}  // namespace orvix_dev::client::debug_text
