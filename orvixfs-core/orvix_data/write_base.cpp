/*
 * Builds the one-struct text form of a write base, nesting the commit's own debug form ahead of
 * the operation number.
 */
#include "orvixfs-core/orvix_data/write_base.h"

#include "platform/debug_form.h"

namespace orvixfs_core::orvix_data {

std::string WriteBase::debug_form() const {
  return orvix::platform::DebugStruct("WriteBase")
      .field("commit_id", commit_id.debug_form())
      .value("snapshot_op_id", snapshot_op_id)
      .finish();
}

}  // namespace orvixfs_core::orvix_data
