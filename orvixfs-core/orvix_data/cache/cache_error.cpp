/*
 * Formats a cache error for debug output and wraps one as a system fault, with its source
 * location, inside a DataError.
 */
#include "orvixfs-core/orvix_data/cache/cache_error.h"

#include "platform/debug_form.h"

namespace orvixfs_core::orvix_data::cache {

std::string CacheError::debug_form() const {
  return orvix::platform::DebugStruct("CacheError").value("message", message_).finish();
}

DataError build_failure(const CacheError& error, std::source_location loc) {
  return DataError(errors::Fault::system_error(orvix_dev::client::GeneralError::wrap(error), loc));
}

}  // namespace orvixfs_core::orvix_data::cache
