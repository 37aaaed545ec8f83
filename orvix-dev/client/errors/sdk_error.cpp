/*
 * Renders a service error by delegating to whichever of the two errors it holds.
 */
#include "orvix-dev/client/errors/sdk_error.h"

#include "orvix-dev/client/errors/debug_text.h"

namespace orvix_dev::client {

std::string SdkError::display() const {
  return std::visit([](const auto& e) { return e.display(); }, value_);
}

std::string SdkError::debug() const {
  if (const auto* v = vcs()) return debug_text::debug_tuple("Vcs", v->debug());
  // With two alternatives, a null vcs() means rest() is set.
  return debug_text::debug_tuple("Rest", rest()->debug());
}

}  // namespace orvix_dev::client
