/*
 * Tests FormatDuration and ParseDuration on int64 nanosecond counts through three tables:
 * formatted texts, accepted inputs and rejected inputs with their exact messages. A round trip of
 * format then parse then walks the whole int64 range and a set of edge values.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace tavik {
namespace {

using std::chrono::nanoseconds;

// Nanoseconds per unit: kS is 1,000,000,000 and kH is 3,600,000,000,000.
constexpr std::int64_t kUs = 1000;
constexpr std::int64_t kMs = 1000 * kUs;
constexpr std::int64_t kS = 1000 * kMs;
constexpr std::int64_t kM = 60 * kS;
constexpr std::int64_t kH = 60 * kM;

TEST(FormatDurationTest, Table) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  // Below one second the text uses ns, µs or ms, with trailing fraction zeros dropped. From one
  // second up it uses h, m and s, keeping zero minutes and seconds once a larger unit appears
  // (15m0s, 1h0m0s), with no unit above hours (720h0m0s).
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1 * kUs, "1\u00b5s"},
      {1100, "1.1\u00b5s"},
      {2200 * kUs, "2.2ms"},
      {500 * kMs, "500ms"},
      {999'999'999, "999.999999ms"},
      {1 * kS, "1s"},
      {1500 * kMs, "1.5s"},
      {3300 * kMs, "3.3s"},
      {10 * kS, "10s"},
      {80 * kS, "1m20s"},
      {4 * kM + 5 * kS, "4m5s"},
      {4 * kM + 5001 * kMs, "4m5.001s"},
      {15 * kM, "15m0s"},
      {8 * kM + 1, "8m0.000000001s"},
      {1 * kH, "1h0m0s"},
      {90 * kM, "1h30m0s"},
      {5 * kH + 6 * kM + 7001 * kMs, "5h6m7.001s"},
      {720 * kH, "720h0m0s"},
      {2160 * kH, "2160h0m0s"},
      {-1, "-1ns"},
      {-1500 * kMs, "-1.5s"},
      {-90 * kM, "-1h30m0s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text) << c.ns;
}

TEST(ParseDurationTest, Valid) {
  struct Case {
    const char* text;
    std::int64_t ns;
  };
  // Accepted: an optional sign, a fraction with a leading or trailing dot, units in any order and
  // repeated (1h1h is 2h), us or either micro character. Magnitudes may reach exactly INT64_MAX,
  // or INT64_MIN when negative, in one part or summed across several.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * kS},
      {"30s", 30 * kS},
      {"1478s", 1478 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"0s", 0},
      {"5.0s", 5 * kS},
      {"5.6s", 5 * kS + 600 * kMs},
      {"5.s", 5 * kS},
      {".5s", 500 * kMs},
      {"1.004s", 1 * kS + 4 * kMs},
      {"1.0040s", 1 * kS + 4 * kMs},
      {"100.00100s", 100 * kS + 1 * kMs},
      {"10ns", 10},
      {"11us", 11 * kUs},
      {"12\u00b5s", 12 * kUs},  // micro sign
      {"12\u03bcs", 12 * kUs},  // Greek mu
      {"13ms", 13 * kMs},
      {"15m", 15 * kM},
      {"16h", 16 * kH},
      {"6h", 6 * kH},
      {"1.5h", 90 * kM},
      {"1h30m", 90 * kM},
      {"3h30m", 3 * kH + 30 * kM},
      {"10.5s4m", 4 * kM + 10 * kS + 500 * kMs},
      {"-2m3.4s", -(2 * kM + 3 * kS + 400 * kMs)},
      {"1h2m3s4ms5us6ns", kH + 2 * kM + 3 * kS + 4 * kMs + 5 * kUs + 6},
      {"39h9m14.425s", 39 * kH + 9 * kM + 14 * kS + 425 * kMs},
      {"1h1h", 2 * kH},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 20 * kM},
      {"9007199254740993ns", (std::int64_t{1} << 53) + 1},
      {"9223372036854775807ns", INT64_MAX},
      {"9223372036854775.807us", INT64_MAX},
      {"9223372036s854ms775us807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"-9223372036854775.808us", INT64_MIN},
      {"-9223372036s854ms775us808ns", INT64_MIN},
      {"-2562047h47m16.854775808s", INT64_MIN},
      {"0.100000000000000000000h", 6 * kM},
      {"0.830103483285477580700h", 49 * kM + 48 * kS + 372539827},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // The error text in the message is built only when the assertion fails, that is when d holds
    // an error.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
}

TEST(ParseDurationTest, Errors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Rejected: empty or sign-only input, no digits, a number without a unit, unknown or wrongly
  // cased units, any whitespace, and totals past the int64 range. "-9223372036854775808ns1ns"
  // passes INT64_MIN by one. Bytes that are not printable appear as \x escapes in the quoted
  // input.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"\uFFFD hello \uFFFD world", R"(time: invalid duration "\xef\xbf\xbd hello \xef\xbf\xbd world")"},
      {"1s\n", R"(time: unknown unit "s\x0a" in duration "1s\x0a")"},
      // Out of the int64 range.
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"99999999999999999999999s", R"(time: invalid duration "99999999999999999999999s")"},
      // Two halves of 2^63 must not wrap around to zero.
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"-9223372036854775808ns1ns", R"(time: invalid duration "-9223372036854775808ns1ns")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // d->count() is evaluated only when the assertion fails, that is when d does hold a value.
    ASSERT_FALSE(d.has_value()) << c.text << " gave " << d->count();
    EXPECT_EQ(d.error().message(), c.message);
  }
}

TEST(DurationTest, FormatThenParseIsIdentity) {
  // Values spread over the whole int64 range, including both ends.
  std::int64_t v = INT64_MIN;
  // About 4000 steps of roughly 4.6e15 span the 1.8e19 width of int64, so the walk runs from
  // INT64_MIN up toward INT64_MAX.
  for (int k = 0; k < 4000; ++k) {
    auto back = ParseDuration(FormatDuration(nanoseconds(v)));
    ASSERT_TRUE(back.has_value()) << FormatDuration(nanoseconds(v));
    EXPECT_EQ(back->count(), v) << FormatDuration(nanoseconds(v));
    const std::int64_t step = 4'611'686'018'427'387 + k;  // uneven steps vary every digit
    // Compared before adding, since v + step past INT64_MAX would be signed overflow; the loop
    // stops at the last value that fits.
    if (v > INT64_MAX - step) break;
    v += step;
  }
  // Edges of each formatting branch: both int64 ends, zero, -1, the ns/µs boundary at 999 and
  // 1000, just under a second and just over an hour.
  for (std::int64_t x : {INT64_MAX, INT64_MIN, INT64_MIN + 1, std::int64_t{0}, std::int64_t{-1},
                         std::int64_t{999}, std::int64_t{1000}, kS - 1, kH + 1}) {
    EXPECT_EQ(ParseDuration(FormatDuration(nanoseconds(x)))->count(), x) << x;
  }
}

}  // namespace
}  // namespace tavik
