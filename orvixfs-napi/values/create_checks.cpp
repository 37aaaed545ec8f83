/*
 * Checks single configuration values and turns them into the form used later; failures come back
 * as values, not exceptions.
 */
#include "orvixfs-napi/values/create_checks.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/debug_form.h"

namespace orvixfs_napi {

std::expected<bool, MethodError> parse_repo_mode(const std::optional<std::string>& mode) {
  // The match is exact, so "RO" and an empty string are both refused.
  if (!mode || *mode == "rw") return false;
  if (*mode == "ro") return true;
  return std::unexpected(bad_input("mode must be \"rw\" or \"ro\", got " + orvix::platform::debug_form(*mode)));
}

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Large enough for any finite double: the greatest has 309 digits, and the smallest need fewer
  // than 330 characters.
  std::array<char, 400> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buffer.data(), end);
}

std::expected<uint64_t, MethodError> disk_cache_size(double value) {
  if (std::isnan(value) || std::isinf(value) || value < 0) {
    return std::unexpected(
        bad_input("disk_cache.max_size_bytes must be a non-negative finite number, got " + plain_decimal(value)));
  }
  constexpr double kTwoTo64 = 18446744073709551616.0;
  // Must come before the cast, which is undefined for values of 2^64 and above.
  if (value >= kTwoTo64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);  // drops the fraction; -0 gives 0
}

}  // namespace orvixfs_napi
