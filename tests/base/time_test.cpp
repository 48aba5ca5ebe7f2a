/*
 * Checks civil-calendar arithmetic and RFC 3339 text at two precisions. FormatRFC3339 and
 * ParseRFC3339 work on the nanosecond system_clock, which reaches only 1677 to 2262. The Seconds
 * variants work on sys_seconds and reach year 0000 through 9999 and beyond. Day conversion is
 * checked against std::chrono day by day; formatting and parsing are pinned at the epoch, before
 * it, on leap days, at both int64 limits and at time zone offsets. Errors are matched by their
 * exact message, identical for both parsers, and a round-trip test ties format and parse together.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/format.h"

namespace tavik {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_seconds;
using std::chrono::system_clock;

// Ns makes a nanosecond time point and Secs a whole-second one; only Secs can name instants
// outside the nanosecond clock's range.
system_clock::time_point Ns(std::int64_t n) { return system_clock::time_point(nanoseconds(n)); }
sys_seconds Secs(std::int64_t s) { return sys_seconds(seconds(s)); }

// The calendar arithmetic agrees with the standard library's civil calendar
// on every day from year -800 to 9999 and a little past.
TEST(CivilTest, AgreesWithStdChronoEveryDay) {
  using namespace std::chrono;
  // About 4.2 million days; each is checked in both directions, so CivilFromDays and DaysFromCivil
  // must be inverses over the whole span.
  const std::int64_t first = DaysFromCivil(-800, 1, 1);
  const std::int64_t last = DaysFromCivil(10001, 12, 31);
  for (std::int64_t n = first; n <= last; ++n) {
    const year_month_day ymd{sys_days{days{n}}};
    const CivilDate c = CivilFromDays(n);
    ASSERT_EQ(c.year, static_cast<int>(ymd.year())) << n;
    ASSERT_EQ(c.month, static_cast<unsigned>(ymd.month())) << n;
    ASSERT_EQ(c.day, static_cast<unsigned>(ymd.day())) << n;
    ASSERT_EQ(DaysFromCivil(c.year, c.month, c.day), n);
  }
}

TEST(CivilTest, KnownDays) {
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(DaysFromCivil(1969, 12, 31), -1);
  EXPECT_EQ(DaysFromCivil(2000, 3, 1) - DaysFromCivil(2000, 2, 28), 2);  // 2000 is leap
  EXPECT_EQ(DaysFromCivil(1900, 3, 1) - DaysFromCivil(1900, 2, 28), 1);  // 1900 is not
  // Year 0 through 1969 is 1970 years with 478 leap years (493 multiples of 4, minus 20 centuries,
  // plus 5 multiples of 400): 1970 * 365 + 478 = 719528 days.
  EXPECT_EQ(DaysFromCivil(0, 1, 1), -719528);
  EXPECT_EQ(DaysFromCivil(9999, 12, 31), 2932896);
}

TEST(FormatRFC3339Test, Nanosecond) {
  struct Case {
    std::int64_t ns;
    const char* full;
    const char* secs;
  };
  // The secs column is the instant floored to whole seconds. Fractions drop trailing zeros:
  // 120'000'000 ns prints ".12", and 1'500'000'000 prints "01.5".
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:00.000000001Z", "1970-01-01T00:00:00Z"},
      {1'500'000'000, "1970-01-01T00:00:01.5Z", "1970-01-01T00:00:01Z"},
      {100'000'000, "1970-01-01T00:00:00.1Z", "1970-01-01T00:00:00Z"},
      {123'456'789, "1970-01-01T00:00:00.123456789Z", "1970-01-01T00:00:00Z"},
      {120'000'000, "1970-01-01T00:00:00.12Z", "1970-01-01T00:00:00Z"},
      {999'999'999, "1970-01-01T00:00:00.999999999Z", "1970-01-01T00:00:00Z"},
      // Before the epoch the second is floored, the fraction counts upward.
      {-1, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {-500'000'000, "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      {-1'000'000'000, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {1'136'214'245'000'000'000, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {4'107'542'400'000'000'000, "2100-03-01T00:00:00Z", "2100-03-01T00:00:00Z"},
      {-2'208'988'800'000'000'000, "1900-01-01T00:00:00Z", "1900-01-01T00:00:00Z"},
      {INT64_MIN, "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43Z"},
      {INT64_MAX, "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16Z"},
  };
  // INT64_MIN ns is -9223372036.854775808 s, so it floors to second -9223372037 with a fraction of
  // .145224192, as the table expects.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(Ns(c.ns)), c.full) << c.ns;
    EXPECT_EQ(FormatRFC3339Seconds(Ns(c.ns)), c.secs) << c.ns;
  }
}

TEST(FormatRFC3339Test, SecondsBeyondTheNanosecondClock) {
  // 253402300799 is the last second of year 9999, far beyond the nanosecond clock, yet both
  // formatters accept it.
  EXPECT_EQ(FormatRFC3339(Secs(253402300799)), "9999-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339Seconds(Secs(253402300799)), "9999-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339(Secs(-62167219200)), "0000-01-01T00:00:00Z");
  // The year is neither clamped nor padded to a fixed four digits: one second before year 0 prints
  // as "-0001" and the second after 9999 prints as "10000".
  EXPECT_EQ(FormatRFC3339(Secs(-62167219201)), "-0001-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339(Secs(253402300800)), "10000-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Secs(-11676096000)), "1600-01-01T00:00:00Z");
  using namespace std::chrono;
  // Other durations convert too: a day-precision point formats as midnight, and a millisecond
  // point keeps its fraction, ".25".
  EXPECT_EQ(FormatRFC3339(sys_days{year{2024} / February / 29}), "2024-02-29T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(time_point_cast<milliseconds>(Ns(1'250'000'000))),
            "1970-01-01T00:00:01.25Z");
}

TEST(ParseRFC3339Test, Valid) {
  struct Case {
    const char* text;
    std::int64_t ns;
  };
  // An offset is subtracted to reach UTC: +07:00 takes off 7 h, and -07:30 adds 27000 s (7.5 h).
  // 2000-02-29T00:00:00.25-01:00 is therefore 951782400 + 3600 s plus 0.25 s.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2006-01-02T15:04:05Z", 1'136'214'245'000'000'000},
      {"2006-01-02T15:04:05+07:00", 1'136'214'245'000'000'000 - 7 * 3600'000'000'000},
      {"2006-01-02T15:04:05-07:30", 1'136'214'245'000'000'000 + 27000'000'000'000},
      {"2006-01-02T15:04:05+00:00", 1'136'214'245'000'000'000},
      {"2006-01-02T15:04:05-00:00", 1'136'214'245'000'000'000},
      {"1970-01-01T00:30:00+01:00", -1800'000'000'000},  // the day before in UTC
      {"1970-01-01T00:00:00.5Z", 500'000'000},
      {"1970-01-01T00:00:00.000000001Z", 1},
      {"1970-01-01T00:00:00.123456789Z", 123'456'789},
      {"1970-01-01T00:00:00.1234567891234Z", 123'456'789},  // digits past the ninth dropped
      {"1970-01-01T00:00:00.000000000Z", 0},
      {"1969-12-31T23:59:59.5Z", -500'000'000},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2000-02-29T00:00:00Z", 951'782'400'000'000'000},
      {"2000-02-29T00:00:00.25-01:00", 951'786'000'250'000'000},
      {"1677-09-21T00:12:43.145224192Z", INT64_MIN},
      {"2262-04-11T23:47:16.854775807Z", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->time_since_epoch().count(), c.ns) << c.text;
  }
}

TEST(ParseRFC3339Test, OutsideTheNanosecondClock) {
  // The first two texts lie one nanosecond outside each end of the clock. The last two are valid
  // dates that only the seconds parser accepts.
  for (const char* text : {"1677-09-21T00:12:43.145224191Z", "2262-04-11T23:47:16.854775808Z",
                           "9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z"}) {
    auto t = ParseRFC3339(text);
    ASSERT_FALSE(t.has_value()) << text;
    // Only the prefix is matched, so text may follow the range message.
    EXPECT_EQ(t.error().message().rfind("parsing time \"" + std::string(text) +
                                            "\" as RFC 3339: outside the range of a nanosecond clock",
                                        0),
              0u)
        << t.error().message();
  }
}

TEST(ParseRFC3339Test, SecondsOverFullRange) {
  struct Case {
    const char* text;
    std::int64_t secs;
  };
  // A fraction is floored, so 23:59:59.5 just before the epoch gives -1. 1600-02-29T12:00 is
  // 1600-01-01 (-11676096000) plus 59 days (5097600 s) plus 43200 s, giving -11670955200. The
  // -23:59 case adds 86340 s past year 9999's last second.
  const Case cases[] = {
      {"9999-12-31T23:59:59Z", 253402300799},
      {"9999-12-31T23:59:59.999999999Z", 253402300799},
      {"0000-01-01T00:00:00Z", -62167219200},
      {"0000-01-01T00:00:00+00:01", -62167219260},
      {"9999-12-31T23:59:59-23:59", 253402300799 + 86340},
      {"1969-12-31T23:59:59.5Z", -1},  // the earlier second
      {"1600-02-29T12:00:00Z", -11670955200},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339Seconds(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->time_since_epoch().count(), c.secs) << c.text;
  }
  // A +00:01 offset at the first instant of year 0 lands 60 s earlier, in year -1.
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339Seconds("0000-01-01T00:00:00+00:01")), "-0001-12-31T23:59:00Z");
}

TEST(ParseRFC3339Test, Errors) {
  struct Case {
    std::string text;
    const char* why;
  };
  // Every shape error shares this message: wrong separators, wrong digit counts, a leading sign, a
  // lowercase t or a non-digit.
  const std::string kForm = "not of the form YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)";
  // The range checks are month 1-12; day by month with leap rules (2004 is leap yet still has no
  // 30 February; 1900 is not leap); hour below 24; minute below 60; second below 60, so no leap
  // second; and offset hour below 24 and minute below 60. In ".5.5Z" the second dot is read as the
  // time zone.
  const Case cases[] = {
      {"", kForm.c_str()},
      {"x", kForm.c_str()},
      {"2006-01-02", kForm.c_str()},
      {"2006-01-02 15:04:05Z", kForm.c_str()},
      {"2006-01-02t15:04:05Z", kForm.c_str()},
      {"2006/01/02T15:04:05Z", kForm.c_str()},
      {"206-01-02T15:04:05Z", kForm.c_str()},
      {"+2006-01-02T15:04:05Z", kForm.c_str()},
      {"2006-1-02T15:04:05Z", kForm.c_str()},
      {"2006-01-02T15:4:05Z", kForm.c_str()},
      {"2006-01-02T15:04:5Z", kForm.c_str()},
      {"2006-0a-02T15:04:05Z", kForm.c_str()},
      {"2006-13-01T00:00:00Z", "month out of range"},
      {"2006-00-01T00:00:00Z", "month out of range"},
      {"2006-01-00T00:00:00Z", "day out of range"},
      {"2006-01-32T00:00:00Z", "day out of range"},
      {"2006-02-29T00:00:00Z", "day out of range"},
      {"1900-02-29T00:00:00Z", "day out of range"},
      {"2004-02-30T00:00:00Z", "day out of range"},
      {"2006-04-31T00:00:00Z", "day out of range"},
      {"2006-01-02T24:00:00Z", "hour out of range"},
      {"2006-01-02T23:60:00Z", "minute out of range"},
      {"2016-12-31T23:59:60Z", "second out of range"},
      {"2006-01-02T15:04:05", "missing time zone (Z or +hh:mm)"},
      {"2006-01-02T15:04:05.123", "missing time zone (Z or +hh:mm)"},
      {"2006-01-02T15:04:05.Z", "no digits after the decimal point"},
      {"2006-01-02T15:04:05,5Z", "bad time zone (want Z, +hh:mm or -hh:mm)"},
      {"2006-01-02T15:04:05z", "bad time zone (want Z, +hh:mm or -hh:mm)"},
      {"2006-01-02T15:04:05 Z", "bad time zone (want Z, +hh:mm or -hh:mm)"},
      {"2006-01-02T15:04:05+0700", "bad time zone offset (want Z, +hh:mm or -hh:mm)"},
      {"2006-01-02T15:04:05+07:0", "bad time zone offset (want Z, +hh:mm or -hh:mm)"},
      {"2006-01-02T15:04:05+7:00", "bad time zone offset (want Z, +hh:mm or -hh:mm)"},
      {"2006-01-02T15:04:05+", "bad time zone offset (want Z, +hh:mm or -hh:mm)"},
      {"2006-01-02T15:04:05+24:00", "time zone offset out of range"},
      {"2006-01-02T15:04:05-07:60", "time zone offset out of range"},
      {"2006-01-02T15:04:05Z ", "extra text after the time zone"},
      {"2006-01-02T15:04:05ZZ", "extra text after the time zone"},
      {"2006-01-02T15:04:05+07:000", "extra text after the time zone"},
      {"2006-01-02T15:04:05.5.5Z", "bad time zone (want Z, +hh:mm or -hh:mm)"},
      {std::string("2006-01-02T15:04:05Z\0", 21), "extra text after the time zone"},
  };
  for (const auto& c : cases) {
    auto full = ParseRFC3339(c.text);
    auto secs = ParseRFC3339Seconds(c.text);
    ASSERT_FALSE(full.has_value()) << c.text;
    ASSERT_FALSE(secs.has_value()) << c.text;
    // Both parsers must fail with identical text, which embeds the input through Quote.
    EXPECT_EQ(full.error().message(), "parsing time " + Quote(c.text) + " as RFC 3339: " + c.why);
    EXPECT_EQ(secs.error().message(), full.error().message());
  }
  // Spelled out literally, this pins Quote to wrap a plain string in double quotes.
  EXPECT_EQ(ParseRFC3339("x").error().message(),
            "parsing time \"x\" as RFC 3339: not of the form "
            "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)");
}

TEST(ParseRFC3339Test, RoundTripsFormatted) {
  // Points spread over the nanosecond clock's range, with and without
  // fractions; each formats and parses back to itself.
  for (std::int64_t n = INT64_MIN; n < INT64_MAX - 7'777'777'777'777'777;
       n += 7'777'777'777'777'777) {
    for (std::int64_t frac : {std::int64_t{0}, std::int64_t{1}, std::int64_t{999'999'999},
                              std::int64_t{10'000}}) {
      // Division truncates toward zero, so negative n rounds up to a whole second. From INT64_MIN
      // this gives -9223372036000000000, leaving room for frac without leaving the clock's range.
      const auto t = Ns(n / 1'000'000'000 * 1'000'000'000 + frac);
      auto back = ParseRFC3339(FormatRFC3339(t));
      ASSERT_TRUE(back.has_value()) << FormatRFC3339(t);
      EXPECT_EQ(*back, t) << FormatRFC3339(t);
      auto secs = ParseRFC3339Seconds(FormatRFC3339Seconds(t));
      ASSERT_TRUE(secs.has_value());
      // The seconds round trip gives back the floored second, not t itself.
      EXPECT_EQ(*secs, std::chrono::floor<seconds>(t));
    }
  }
  // Covers year 0000 through the last second of 9999; the stride 86399 * 997 s is not a whole
  // number of days, so the time of day varies from point to point.
  for (std::int64_t s = -62167219200; s <= 253402300799; s += 86399 * 997) {
    EXPECT_EQ(ParseRFC3339Seconds(FormatRFC3339(Secs(s))).value(), Secs(s));
  }
}

}  // namespace
}  // namespace tavik
