// RFC 3339 timestamps in UTC.
//
// The formatters take any system-clock time point with an integral tick
// (system_clock::time_point, sys_seconds, sys_days). system_clock::time_point
// counts nanoseconds in 64 bits and so only spans the years 1678 to 2261; use
// sys_seconds for times beyond that, such as the 9999-12-31T23:59:59Z that
// certificates use for "no expiry".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace tavik {

// Proleptic Gregorian calendar arithmetic on days since 1970-01-01; valid for
// any year an int64 day count can hold.
struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);
CivilDate CivilFromDays(std::int64_t days);

namespace time_detail {
// seconds since the epoch (floored), nanos in [0, 1e9).
std::string Format(std::int64_t seconds, std::uint32_t nanos, bool with_fraction);

// Splits t into floored seconds and the nanoseconds past them. Truncating
// toward zero first keeps the seconds within t's own range, so even the
// earliest nanosecond time point converts without overflow.
template <typename Dur>
void Split(std::chrono::sys_time<Dur> t, std::int64_t& seconds, std::uint32_t& nanos) {
  const auto d = t.time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto rest = d - s;
  if (rest < rest.zero()) {
    s -= std::chrono::seconds(1);
    rest += std::chrono::seconds(1);
  }
  seconds = s.count();
  nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(rest).count());
}
}  // namespace time_detail

// "2006-01-02T15:04:05.999999999Z": UTC, with the fraction of the second only
// when it is not zero, trailing zeros dropped.
template <typename Dur>
  requires std::is_integral_v<typename Dur::rep>
std::string FormatRFC3339(std::chrono::sys_time<Dur> t) {
  std::int64_t secs;
  std::uint32_t nanos;
  time_detail::Split(t, secs, nanos);
  return time_detail::Format(secs, nanos, true);
}

// "2006-01-02T15:04:05Z": UTC without any fraction (the second is truncated),
// the form used inside messages and audit details.
template <typename Dur>
  requires std::is_integral_v<typename Dur::rep>
std::string FormatRFC3339Seconds(std::chrono::sys_time<Dur> t) {
  std::int64_t secs;
  std::uint32_t nanos;
  time_detail::Split(t, secs, nanos);
  return time_detail::Format(secs, 0, false);
}

// ParseRFC3339 reads "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)".
// Fraction digits past the ninth are ignored. Fails with a message naming
// the text, also for a valid time the nanosecond clock cannot hold.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

// ParseRFC3339Seconds reads the same form over the full range of years
// 0000..9999 and truncates any fraction toward the earlier second.
Result<std::chrono::sys_seconds> ParseRFC3339Seconds(std::string_view text);

}  // namespace tavik
