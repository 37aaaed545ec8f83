#pragma once
// The process-wide benchmark traceparent override: one optional text, set from JavaScript by
// `setBenchmarkTraceparentOverride`. Nothing reads it back yet.

#include <optional>
#include <string>

namespace orvix_dev::client {

// Replaces the stored value; an absent or empty text clears it. Thread-safe.
void set_benchmark_traceparent_override(std::optional<std::string> value);

// A copy of the stored value.
[[nodiscard]] std::optional<std::string> benchmark_traceparent_override();

}  // namespace orvix_dev::client
