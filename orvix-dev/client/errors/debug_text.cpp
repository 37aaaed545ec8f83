/*
 * Forwards the client errors' debug formatting to the platform's debug-form helpers, so quoting,
 * records and the pretty layout follow the platform's rules.
 */
#include "orvix-dev/client/errors/debug_text.h"

#include "platform/debug_form.h"

namespace orvix_dev::client::debug_text {

std::string quoted(std::string_view text) { return orvix::platform::debug_quoted(text); }

std::string debug_tuple(std::string_view name, std::string_view value_debug) {
  return orvix::platform::debug_tuple(name, {value_debug});
}

std::string pretty(std::string_view compact) { return orvix::platform::debug_alternate(compact); }

// Returns the record itself so that calls can be chained up to finish().
DebugRecord& DebugRecord::field(std::string_view name, std::string_view value_debug) {
  record_.field(name, value_debug);
  return *this;
}

std::string DebugRecord::finish() { return record_.finish(); }

}  // namespace orvix_dev::client::debug_text
