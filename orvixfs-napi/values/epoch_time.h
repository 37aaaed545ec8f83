#pragma once
// The time conversion of utimes: JavaScript milliseconds to a time point.

#include <expected>

#include "orvixfs-napi/frame/method_error.h"
#include "orvixfs-core/orvix_ll/inode/inode_attr.h"

namespace orvixfs_napi {

// Milliseconds since the epoch as a time point: millis / 1000 split into whole seconds and
// nanoseconds (exactly, ties to even). Refuses negative values, NaN, infinities and values
// whose seconds do not fit a signed 64-bit count (InvalidArg, bad-input).
[[nodiscard]] std::expected<orvixfs_core::orvix_ll::Timestamp, MethodError> system_time_from_epoch_millis(double millis);

}  // namespace orvixfs_napi
