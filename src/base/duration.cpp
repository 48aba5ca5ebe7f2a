#include "base/duration.h"

#include <cstdint>

namespace tavik {

namespace {

constexpr std::uint64_t kMicrosecond = 1000;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

// Writes the fraction v / 10^prec (".25") in front of end, dropping trailing
// zeros and the point itself when the fraction is zero; returns v / 10^prec.
std::uint64_t PutFrac(char* buf, std::size_t& w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void PutInt(char* buf, std::size_t& w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Quotes a text for a duration message: bytes outside printable ASCII as
// \xHH, quote and backslash escaped.
std::string QuoteDuration(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

Error Invalid(std::string_view orig) {
  return Error("time: invalid duration " + QuoteDuration(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits of a fraction; stops gaining precision instead of
// overflowing.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

bool UnitValue(std::string_view u, std::uint64_t& out) {
  if (u == "ns") {
    out = 1;
  } else if (u == "us" || u == "\u00b5s" || u == "\u03bcs") {
    out = kMicrosecond;
  } else if (u == "ms") {
    out = kMillisecond;
  } else if (u == "s") {
    out = kSecond;
  } else if (u == "m") {
    out = kMinute;
  } else if (u == "h") {
    out = kHour;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Longest text: "-2562047h47m16.854775808s".
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (neg) u = 0 - u;

  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN in UTF-8: C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = PutFrac(buf, w, u, prec);
    PutInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = PutFrac(buf, w, u, 9);
    PutInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      PutInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days vary in length.
      if (u > 0) {
        buf[--w] = 'h';
        PutInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(Invalid(text));
  while (!s.empty()) {
    std::uint64_t v = 0;
    std::uint64_t f = 0;
    double scale = 1;
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(text));
    const std::size_t before = s.size();
    if (!LeadingInt(s, v)) return Fail(Invalid(text));
    const bool pre = s.size() != before;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = s.size() != at;
    }
    if (!pre && !post) return Fail(Invalid(text));  // ".s", "-.s"

    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Fail(Error("time: missing unit in duration " + QuoteDuration(text)));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = 0;
    if (!UnitValue(u, unit)) {
      return Fail(Error("time: unknown unit " + QuoteDuration(u) + " in duration " + QuoteDuration(text)));
    }
    if (v > kTwo63 / unit) return Fail(Invalid(text));
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond; the
      // added part never exceeds one unit (3.6e12 ns for an hour).
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(unit) / scale));
      if (v > kTwo63) return Fail(Invalid(text));
    }
    // Both d and v are at most 2^63 here: test before adding, since their
    // sum can wrap around to a small number.
    if (v > kTwo63 - d) return Fail(Invalid(text));
    d += v;
  }
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - d));
  if (d > kTwo63 - 1) return Fail(Invalid(text));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

}  // namespace tavik
