/*
 * Converts between RFC 3339 text and UTC seconds plus nanoseconds since the Unix epoch. Parse
 * checks the fixed-width date and time, an optional fraction and a zone. It then turns the date
 * into days with DaysFromCivil and subtracts the zone offset. ParseRFC3339 and ParseRFC3339Seconds
 * build their time points from that result. Format does the reverse: it floors seconds into days,
 * recovers the date with CivilFromDays and writes zero-padded fields ending in Z.
 */
#include "base/time.h"

#include <cstdint>

#include "base/format.h"

namespace tavik {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// C++ division truncates toward zero; this rounds down instead. Example: FloorDiv(-1, 86400) gives
// -1, the day before the epoch.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned DaysIn(unsigned month, std::int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Digits are collected least significant first, then zero-padded to width and written in reverse.
// Wider values are not cut, so year 12345 prints five digits.
void AppendPadded(std::string& out, std::uint64_t v, std::size_t width) {
  char buf[24];
  std::size_t n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (std::size_t k = n; k < width; ++k) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Reads n decimal digits at s[pos]; false when any is not a digit.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const char c = s[pos + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

struct Parsed {
  std::int64_t seconds;  // since the epoch, UTC
  std::uint32_t nanos;
};

Result<Parsed> Parse(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Fail(Errorf("parsing time %q as RFC 3339: %s", s, why));
  };
  constexpr std::string_view kForm = "not of the form YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)";
  unsigned year, month, day, hour, minute, second;
  // The Digits calls check their own bounds, and the size check comes before the separator reads
  // at positions 4 to 16.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return fail(kForm);
  }
  if (month < 1 || month > 12) return fail("month out of range");
  // DaysIn applies the leap-year rule, so 2023-02-29 fails and 2024-02-29 passes.
  if (day < 1 || day > DaysIn(month, year)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Only the first nine digits are accumulated; later digits are skipped.
      if (pos - start < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++pos;
    }
    if (pos == start) return fail("no digits after the decimal point");
    // Scales to nanoseconds: ".5" gives 5, multiplied by 10 eight times to 500000000.
    for (std::size_t k = pos - start; k < 9; ++k) nanos *= 10;
  }

  std::int64_t offset = 0;
  if (pos >= s.size()) return fail("missing time zone (Z or +hh:mm)");
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    unsigned oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return fail("bad time zone offset (want Z, +hh:mm or -hh:mm)");
    }
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    // Example: +05:30 gives 19800 seconds. Subtracting the offset from local time below yields
    // UTC.
    offset = (static_cast<std::int64_t>(oh) * 60 + om) * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return fail("bad time zone (want Z, +hh:mm or -hh:mm)");
  }
  if (pos != s.size()) return fail("extra text after the time zone");

  const std::int64_t days = DaysFromCivil(year, month, day);
  const std::int64_t local = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Parsed{local - offset, nanos};
}

}  // namespace

std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so February 29 is the last day of a year, and January and
  // February belong to the year before.
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  // Rounds toward negative infinity for negative years, so yoe stays in [0, 399].
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;                                   // [0, 399]
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;                // March = 0
  // (153*mp+2)/5 counts the days before month mp in the March-based year: 0 for March, 31 for
  // April.
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(day) - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  // Example: 1970-01-01 gives y=1969, era=4, yoe=369, doy=306 and doe=135080, so
  // 584388+135080-719468 = 0.
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;                                    // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);             // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                  // [0, 11]
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February come back into the next calendar year.
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

namespace time_detail {

std::string Format(std::int64_t seconds, std::uint32_t nanos, bool with_fraction) {
  const std::int64_t days = FloorDiv(seconds, kSecondsPerDay);
  // Flooring keeps the seconds of the day in [0, 86399], even before the epoch.
  const std::int64_t sod = seconds - days * kSecondsPerDay;
  const CivilDate date = CivilFromDays(days);
  std::string out;
  out.reserve(32);
  // A negative year is written as '-' and at least four digits.
  if (date.year < 0) {
    out.push_back('-');
    AppendPadded(out, static_cast<std::uint64_t>(-date.year), 4);
  } else {
    AppendPadded(out, static_cast<std::uint64_t>(date.year), 4);
  }
  out.push_back('-');
  AppendPadded(out, date.month, 2);
  out.push_back('-');
  AppendPadded(out, date.day, 2);
  out.push_back('T');
  AppendPadded(out, static_cast<std::uint64_t>(sod / 3600), 2);
  out.push_back(':');
  AppendPadded(out, static_cast<std::uint64_t>(sod / 60 % 60), 2);
  out.push_back(':');
  AppendPadded(out, static_cast<std::uint64_t>(sod % 60), 2);
  if (with_fraction && nanos != 0) {
    std::string frac;
    AppendPadded(frac, nanos, 9);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  out.push_back('Z');
  return out;
}

}  // namespace time_detail

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text) {
  auto p = Parse(text);
  if (!p) return Fail(std::move(p.error()));
  // Before the epoch, borrow a second for a non-zero fraction so that the
  // earliest representable instant does not overflow on the way.
  std::int64_t secs = p->seconds;
  auto frac = static_cast<std::int64_t>(p->nanos);
  if (secs < 0 && frac > 0) {
    frac -= 1'000'000'000;
    ++secs;  // years 0000..9999: far from the int64 limits
  }
  std::int64_t ns;
  // Uses GCC/Clang builtins to detect int64 overflow when scaling to nanoseconds.
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, frac, &ns)) {
    return Fail(Errorf(
        "parsing time %q as RFC 3339: outside the range of a nanosecond clock "
        "(1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z)",
        text));
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

Result<std::chrono::sys_seconds> ParseRFC3339Seconds(std::string_view text) {
  auto p = Parse(text);
  if (!p) return Fail(std::move(p.error()));
  // Keeps only the whole seconds Parse produced; the fraction is dropped, which moves the time to
  // the earlier second even before the epoch.
  return std::chrono::sys_seconds(std::chrono::seconds(p->seconds));
}

}  // namespace tavik
