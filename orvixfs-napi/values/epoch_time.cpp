/*
 * Turns a double of milliseconds into whole seconds and nanoseconds with 128-bit integer
 * arithmetic, so the only floating-point rounding is the division by 1000. Range checks come
 * first, because the bit splitting needs a finite, non-negative value below 2^64; the signed
 * 64-bit limit is checked at the end.
 */
#include "orvixfs-napi/values/epoch_time.h"

#include <cmath>
#include <limits>

#include "orvixfs-core/orvix_ll/inode/inode_attr.h"
#include "orvixfs-napi/values/create_checks.h"

namespace orvixfs_napi {
namespace {

using orvixfs_core::orvix_ll::Timestamp;

constexpr const char* kNegative = "cannot convert float seconds to Duration: value is negative";
constexpr const char* kTooBig = "cannot convert float seconds to Duration: value is either too big or NaN";

}  // namespace

std::expected<Timestamp, MethodError> system_time_from_epoch_millis(double millis) {
  auto refusal = [&](const char* reason) {
    return std::unexpected(bad_input("invalid epoch_millis " + plain_decimal(millis) + ": " + reason));
  };
  const double seconds = millis / 1000.0;
  if (seconds < 0) return refusal(kNegative);
  if (std::isnan(seconds) || std::isinf(seconds) || seconds >= 18446744073709551616.0) return refusal(kTooBig);
  // Exact nanoseconds of the double, rounded to nearest with ties to even.
  int exponent = 0;
  const double fraction = std::frexp(seconds, &exponent);  // seconds = fraction * 2^exponent
  // For 1500 ms, seconds is 1.5: fraction 0.75, exponent 1 and shift -52, which ends as 1 s and
  // 500000000 ns.
  const auto mantissa = static_cast<unsigned __int128>(std::ldexp(fraction, 53));
  const int shift = exponent - 53;  // seconds = mantissa * 2^shift
  unsigned __int128 nanos = 0;
  const unsigned __int128 scaled = mantissa * 1000000000u;
  // Seconds below 2^64 keep shift at 11 or less and scaled is under 2^83, so the left shift fits
  // 128 bits. When -shift is 127 or more, the value is far below half a nanosecond and nanos stays
  // 0.
  if (shift >= 0) {
    nanos = scaled << shift;
  } else if (-shift < 127) {
    const unsigned __int128 unit = static_cast<unsigned __int128>(1) << -shift;
    nanos = scaled >> -shift;
    const unsigned __int128 rest = scaled & (unit - 1);
    const unsigned __int128 half = unit >> 1;
    if (rest > half || (rest == half && (nanos & 1) != 0)) ++nanos;
  }
  const unsigned __int128 whole = nanos / 1000000000u;
  if (whole > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(
        bad_input("invalid epoch_millis " + plain_decimal(millis) + ": the time does not fit a signed 64-bit count of seconds"));
  }
  return Timestamp{static_cast<std::int64_t>(whole), static_cast<std::uint32_t>(nanos % 1000000000u)};
}

}  // namespace orvixfs_napi
