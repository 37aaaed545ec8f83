#pragma once

#include <cstdint>
#include <string>

#include "vcs-proto/ids/object_oid.h"

namespace orvixfs_core::orvix_data {

// The base a write is prepared against.
struct WriteBase {
  vcs_proto::CommitOid commit_id;
  std::uint64_t snapshot_op_id = 0;

  bool operator==(const WriteBase&) const = default;
  // WriteBase { commit_id: ObjectOid { ... }, snapshot_op_id: 7 }
  [[nodiscard]] std::string debug_form() const;
};

}  // namespace orvixfs_core::orvix_data
