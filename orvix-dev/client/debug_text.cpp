/*
 * Builds compact debug texts through the platform's debug-form helpers and re-lays such a text
 * over indented lines. The re-layout reads the text once from left to right, and its only state is
 * the nesting depth.
 */
#include "orvix-dev/client/debug_text.h"

#include "platform/debug_form.h"

namespace orvix_dev::client::debug_text {

std::string quoted(std::string_view text) { return orvix::platform::debug_quoted(text); }

std::string debug_tuple(std::string_view name, std::string_view value_debug) {
  return orvix::platform::debug_tuple(name, {value_debug});
}

// Brackets outside quotes must balance, since the depth is cast to an unsigned count. For example,
// "N { a: 1 }" becomes "N {", then "a: 1," indented by four spaces, then "}".
std::string pretty(std::string_view compact) {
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
      // Brackets and commas inside quotes must not change the layout. A backslash skips two
      // characters, so an escaped quote does not end the text; if the closing quote is missing,
      // substr stops at the end.
      const std::size_t start = i++;
      while (i < compact.size() && compact[i] != '"') i += compact[i] == '\\' ? 2 : 1;
      out.append(compact.substr(start, i - start + 1));
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      std::size_t next = i + 1;
      if (c == '{' && next < compact.size() && compact[next] == ' ') ++next;
      // An empty pair stays on one line and leaves the depth alone, so "{ }" comes out as "{}".
      if (next < compact.size() && closes(c, compact[next])) {  // empty
        out += c;
        out += compact[next];
        i = next;
        continue;
      }
      out += c;
      ++depth;
      newline();
      // The loop's own increment then lands on the first character of the content, past the space
      // after "{".
      i = next - 1;
      continue;
    }
    if (c == ' ' && i + 1 < compact.size() && compact[i + 1] == '}') continue;
    if (c == ')' || c == ']' || c == '}') {
      out += ',';
      // Lowered before the line break, so the closer lines up with the line that opened it.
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

DebugRecord& DebugRecord::field(std::string_view name, std::string_view value_debug) {
  record_.field(name, value_debug);
  return *this;
}

std::string DebugRecord::finish() { return record_.finish(); }

}  // namespace orvix_dev::client::debug_text
