/*
 * Joins the texts of context and source error, context first: one line for display, a nested
 * record for debug.
 */
#include "orvixfs-core/errors/error_with_context.h"

#include "orvix-dev/client/errors/debug_text.h"

namespace orvixfs_core::errors {

std::string ErrorWithContext::display() const { return context.display() + ": " + source.display(); }

std::string ErrorWithContext::debug() const {
  return orvix_dev::client::debug_text::DebugRecord("ErrorWithContext")
      .field("context", context.debug())
      .field("source", source.debug())
      .finish();
}

}  // namespace orvixfs_core::errors
