#pragma once
// The configuration checks of the createAsync body that need no service and no core.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "orvixfs-napi/frame/method_error.h"

namespace orvixfs_napi {

// Absent or "rw": read-write (false); "ro": read-only (true). Anything else:
// `mode must be "rw" or "ro", got "{mode}"` with the value quoted and escaped.
[[nodiscard]] std::expected<bool, MethodError> parse_repo_mode(const std::optional<std::string>& mode);

// maxSizeBytes to a byte count: the fraction dropped, saturating at 2^64 - 1; -0 is 0. NaN,
// infinities and negative values: "disk_cache.max_size_bytes must be a non-negative finite
// number, got {value}" with the shortest decimal form that reads back (no exponent).
[[nodiscard]] std::expected<uint64_t, MethodError> disk_cache_size(double value);

// The shortest round-tripping decimal text of `value` without exponent; "NaN", "inf", "-inf".
[[nodiscard]] std::string plain_decimal(double value);

}  // namespace orvixfs_napi
