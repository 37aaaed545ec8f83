#include "orvix-dev/client/debug_text.h"

#include <cstdio>

namespace orvix_dev::client::debug_text {

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_tuple(std::string_view name, std::string_view value_debug) {
  std::string out(name);
  out.push_back('(');
  out += value_debug;
  out.push_back(')');
  return out;
}

std::string byte_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += "]";
  return out;
}

DebugRecord& DebugRecord::field(std::string_view name, std::string_view value_debug) {
  out_ += any_ ? ", " : " { ";
  any_ = true;
  out_ += name;
  out_ += ": ";
  out_ += value_debug;
  return *this;
}

std::string DebugRecord::finish() {
  if (any_) out_ += " }";
  return std::move(out_);
}

}  // namespace orvix_dev::client::debug_text
