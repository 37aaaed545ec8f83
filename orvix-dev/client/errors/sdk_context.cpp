/*
 * Formats a failed operation and its resource as a plain phrase or a debug record.
 */
#include "orvix-dev/client/errors/sdk_context.h"

#include "orvix-dev/client/errors/debug_text.h"

namespace orvix_dev::client {

std::string SdkContext::display() const {
  // op is a view, so it is copied into a string before appending.
  std::string out(op);
  out += " on ";
  out += resource;
  return out;
}

std::string SdkContext::debug() const {
  return debug_text::DebugRecord("SdkContext")
      .field("op", debug_text::quoted(op))
      .field("resource", debug_text::quoted(resource))
      .finish();
}

}  // namespace orvix_dev::client
