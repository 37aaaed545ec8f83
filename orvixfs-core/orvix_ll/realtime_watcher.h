#pragma once

#include <cstdint>
#include <span>

#include "vcs-proto/object_oid.h"

namespace orvixfs_core::orvix_ll {

// The Git blob object ID of `bytes`: SHA-1 of "blob ", the byte count in decimal, one zero byte,
// then the bytes.
[[nodiscard]] vcs_proto::BlobOid git_blob_oid(std::span<const std::uint8_t> bytes);

}  // namespace orvixfs_core::orvix_ll
