/*
 * Parses an RFC 3339 date-time in one left-to-right pass over a Cursor, then checks the ranges and
 * converts the local time and offset to whole UTC seconds plus nanoseconds. The first failure ends
 * the parse with one of four fixed texts. The UtcInstant conversions bridge to the nanosecond
 * clock, whose range is narrower.
 */
#include "orvix-dev/rest_model/rfc3339.h"

#include <cstdint>
#include <limits>

namespace orvix_dev::rest_model {

namespace {

constexpr const char* kTooShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTrailing = "trailing input";

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool at_end() const { return pos_ >= s_.size(); }
  // Call at_end() first: there is no bounds check here.
  char peek() const { return s_[pos_]; }
  void skip() { ++pos_; }

  // Exactly `n` digits.
  std::expected<int, const char*> digits(int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (at_end()) return std::unexpected(kTooShort);
      const char c = peek();
      if (c < '0' || c > '9') return std::unexpected(kInvalid);
      v = v * 10 + (c - '0');
      skip();
    }
    return v;
  }
  std::expected<void, const char*> expect(std::string_view any_of) {
    if (at_end()) return std::unexpected(kTooShort);
    // any_of is a set of accepted characters, of which one is consumed.
    if (any_of.find(peek()) == std::string_view::npos) return std::unexpected(kInvalid);
    skip();
    return {};
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the year's end. 1970-01-01 becomes year
  // 1969 with era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Subtracting 399 makes the division round down: year -1 gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(int y, int m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

std::expected<UtcInstant, std::string> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  auto fail = [](const char* why) { return std::unexpected(std::string(why)); };
// Expands to several statements and declares var in the enclosing scope, so it cannot be the
// unbraced body of an if.
#define RFC_TRY(var, expr)                    \
  auto var##_r = (expr);                      \
  if (!var##_r) return fail(var##_r.error()); \
  auto var = *var##_r
#define RFC_TRY_VOID(expr) \
  if (auto r = (expr); !r) return fail(r.error())

  RFC_TRY(year, c.digits(4));
  RFC_TRY_VOID(c.expect("-"));
  RFC_TRY(month, c.digits(2));
  RFC_TRY_VOID(c.expect("-"));
  RFC_TRY(day, c.digits(2));
  RFC_TRY_VOID(c.expect("Tt "));
  RFC_TRY(hour, c.digits(2));
  RFC_TRY_VOID(c.expect(":"));
  RFC_TRY(minute, c.digits(2));
  RFC_TRY_VOID(c.expect(":"));
  RFC_TRY(second, c.digits(2));
  std::int64_t nanos = 0;
  if (!c.at_end() && c.peek() == '.') {
    c.skip();
    int count = 0;
    while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is truncated. Shorter
      // ones are scaled below: .5 gives 5, then eight multiplications make 500,000,000.
      if (count < 9) nanos = nanos * 10 + (c.peek() - '0');
      ++count;
      c.skip();
    }
    if (count == 0) return fail(c.at_end() ? kTooShort : kInvalid);
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  if (c.at_end()) return fail(kTooShort);
  int offset_seconds = 0;
  if (c.peek() == 'Z' || c.peek() == 'z') {
    c.skip();
  } else {
    const char sign = c.peek();
    if (sign != '+' && sign != '-') return fail(kInvalid);
    c.skip();
    RFC_TRY(oh, c.digits(2));
    RFC_TRY_VOID(c.expect(":"));
    RFC_TRY(om, c.digits(2));
    if (oh > 23 || om > 59) return fail(kOutOfRange);
    offset_seconds = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  }
  // Tested before the date and time ranges, so month 13 with extra text after the offset reports
  // trailing input.
  if (!c.at_end()) return fail(kTrailing);
#undef RFC_TRY
#undef RFC_TRY_VOID

  // Second 60 is accepted for leap seconds and carries over: 23:59:60 equals 00:00:00 of the next
  // day. The month must be checked before it indexes the table in days_in_month.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return fail(kOutOfRange);
  }
  if (static_cast<unsigned>(day) > days_in_month(year, month)) return fail(kOutOfRange);

  // The offset is subtracted to reach UTC: 01:00:00+01:00 on 1970-01-01 gives 3600 - 3600 = 0.
  const std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  return UtcInstant{std::chrono::sys_seconds(std::chrono::seconds(seconds)), static_cast<std::uint32_t>(nanos)};
}

UtcInstant UtcInstant::from(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  // floor keeps nanos non-negative before the epoch: -1 ns becomes second -1 with nanos
  // 999,999,999.
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  return UtcInstant{whole, static_cast<std::uint32_t>((t - whole).count())};
}

std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> UtcInstant::to_sys_nanos() const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t s = seconds.time_since_epoch().count();
  // Tested by division before multiplying, because the product itself could overflow; taking nanos
  // off kMax leaves room for the addition.
  if (s > (kMax - nanos) / 1'000'000'000 || s < kMin / 1'000'000'000) return std::nullopt;
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(s * 1'000'000'000 + nanos));
}

}  // namespace orvix_dev::rest_model
