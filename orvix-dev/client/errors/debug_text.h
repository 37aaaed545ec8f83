#pragma once
// The debug-form helpers of platform/debug_form.h in the shape the error types use them:
//   quoted("a\"b")                      -> "a\"b"
//   DebugRecord("Name").field("a", v)   -> Name { a: v }      (no fields: Name)
//   debug_tuple("Name", v)              -> Name(v)

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/debug_form.h"

namespace orvix_dev::client::debug_text {

[[nodiscard]] std::string quoted(std::string_view text);
[[nodiscard]] std::string debug_tuple(std::string_view name, std::string_view value_debug);

// The alternate (pretty) form of a compact debug text: each field and element on a line of its
// own, indented by four spaces and followed by a comma. Quoted texts are kept as they are.
[[nodiscard]] std::string pretty(std::string_view compact);

class DebugRecord {
 public:
  explicit DebugRecord(std::string_view name) : record_(name) {}
  DebugRecord& field(std::string_view name, std::string_view value_debug);
  [[nodiscard]] std::string finish();

 private:
  orvix::platform::DebugStruct record_;
};

}  // namespace orvix_dev::client::debug_text
