/*
 * Renders a body error as text by branching on which alternative the variant holds: a Read failure
 * is delegated to its HTTP error, a Decode failure is composed from its path and reader error.
 */
#include "orvix-dev/rest_model/rest_body_error.h"

#include "platform/debug_form.h"

namespace orvix_dev::rest_model {

std::string RestBodyError::display() const {
  if (const auto* r = get<Read>()) return r->error.display();
  // Read was handled above, so Decode is the alternative left.
  const auto& d = std::get<Decode>(value_);
  return "JSON deserialization error at path '" + d.path + "': " + d.error.display();
}

std::vector<std::string> RestBodyError::cause_texts() const {
  if (const auto* r = get<Read>()) return r->error.cause_texts();
  // A Decode error has no causes; its reader error is already part of display().
  return {};
}

std::string RestBodyError::debug() const {
  if (const auto* r = get<Read>()) return orvix::platform::debug_tuple("Read", {r->error.debug()});
  const auto& d = std::get<Decode>(value_);
  return orvix::platform::DebugStruct("Decode")
      .field("path", orvix::platform::debug_quoted(d.path))
      .field("error", orvix::platform::debug_quoted(d.error.display()))
      .finish();
}

}  // namespace orvix_dev::rest_model
