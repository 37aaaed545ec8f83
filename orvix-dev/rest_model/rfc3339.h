#pragma once
// RFC 3339 date-times with an offset ("Z" or ±HH:MM), as the REST records carry them.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvix_dev::rest_model {

// An instant in UTC with nanosecond precision over every year RFC 3339 can write (0000 to
// 9999, and an hour or so either side through the offset), wider than the nanosecond clock.
struct UtcInstant {
  std::chrono::sys_seconds seconds{};  // whole seconds since the Unix epoch, rounded down
  std::uint32_t nanos = 0;             // 0 to 999,999,999 after `seconds`

  [[nodiscard]] static UtcInstant from(std::chrono::sys_time<std::chrono::nanoseconds> t);
  // The instant on the nanosecond clock; none outside its range (about 1677 to 2262).
  [[nodiscard]] std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> to_sys_nanos() const;

  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

// The instant in UTC. Failures: "premature end of input", "input contains invalid characters",
// "input is out of range" (also for dates that do not exist), "trailing input".
[[nodiscard]] std::expected<UtcInstant, std::string> parse_rfc3339(std::string_view text);

}  // namespace orvix_dev::rest_model
