#pragma once
// RFC 3339 date-times with an offset ("Z" or ±HH:MM), as the REST records carry them.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace orvix_dev::generated {

using UtcInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The instant in UTC. Failures: "premature end of input", "input contains invalid characters",
// "input is out of range" (also for dates that do not exist and instants the nanosecond clock
// cannot hold), "trailing input".
[[nodiscard]] std::expected<UtcInstant, std::string> parse_rfc3339(std::string_view text);

}  // namespace orvix_dev::generated
