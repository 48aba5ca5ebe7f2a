/*
 * Implements a printf-style formatter with Go-like verbs over a span of typed arguments. Format
 * scans the pattern, reads flags, width and precision after each '%', and passes the next argument
 * to Render, which chooses a text by verb and type; Pad then fills that text to the width.
 * Mismatches never throw: a wrong verb gives %!verb(type=value), and missing or extra arguments
 * and a trailing '%' are written into the output. Quote makes the escaped, double-quoted strings
 * used by %q.
 */
#include "base/format.h"

#include <cstdio>

#include "base/utf8.h"

namespace tavik {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Printable code points outside ASCII, roughly as Go's unicode.IsPrint: the
// formatting, separator, private-use and non-character points are escaped.
bool Printable(char32_t cp) {
  // ASCII controls and DEL are not printable; every other ASCII byte is.
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp >= 0x80 && cp <= 0xA0) return false;  // C1 controls and no-break space
  if (cp == 0xAD || cp == 0x061C || cp == 0x180E) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;  // spaces and direction marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // The mask matches the last two code points of every plane, for example U+FFFE, U+FFFF and
  // U+1FFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (cp >= 0xF0000) return false;            // private use planes
  return true;
}

void AppendHexByte(std::string& out, unsigned char b, const char* digits) {
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 0xF]);
}

// Each byte becomes two digits, high nibble first; for example, "A" gives "41".
std::string ToHex(std::string_view s, bool upper) {
  const char* digits = upper ? kHexUpper : kHexLower;
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) AppendHexByte(out, static_cast<unsigned char>(c), digits);
  return out;
}

// Digits are produced least significant first into buf and copied out reversed. 64 slots are
// enough even for base 2. base must not exceed 16, the size of the digit table; for example, 255
// in base 16 gives "ff".
std::string UintToString(std::uint64_t v, unsigned base, bool upper) {
  const char* digits = upper ? kHexUpper : kHexLower;
  if (v == 0) return "0";
  char buf[64];
  int n = 0;
  while (v > 0) {
    buf[n++] = digits[v % base];
    v /= base;
  }
  std::string out;
  while (n > 0) out.push_back(buf[--n]);
  return out;
}

std::string IntToString(std::int64_t v, unsigned base, bool upper) {
  if (v < 0) {
    // Negate through unsigned arithmetic so INT64_MIN works.
    std::string digits = UintToString(~static_cast<std::uint64_t>(v) + 1, base, upper);
    digits.insert(digits.begin(), '-');
    return digits;
  }
  return UintToString(static_cast<std::uint64_t>(v), base, upper);
}

// Names types as Go does, so bad-verb and extra-argument messages read like Go's; errors and kinds
// are both "error".
std::string_view TypeName(const fmt_detail::Arg& a) {
  using T = fmt_detail::Arg::Type;
  switch (a.type) {
    case T::kString: return "string";
    case T::kInt: return "int";
    case T::kUint: return "uint";
    case T::kBool: return "bool";
    case T::kDouble: return "float64";
    case T::kError:
    case T::kKind: return "error";
    case T::kBytes: return "[]uint8";
    case T::kList: return "[]string";
  }
  return "?";
}

std::string Natural(const fmt_detail::Arg& a);

// Joins the items with single spaces inside brackets and quotes each item for %q; for example,
// {"a","b"} gives [a b], or ["a" "b"] when quoted.
std::string ListForm(const fmt_detail::Arg& a, bool quoted) {
  std::string out = "[";
  for (std::size_t i = 0; i < a.list.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += quoted ? Quote(a.list[i]) : a.list[i];
  }
  out.push_back(']');
  return out;
}

std::string Natural(const fmt_detail::Arg& a) {
  using T = fmt_detail::Arg::Type;
  switch (a.type) {
    case T::kString: return std::string(a.str);
    case T::kInt: return IntToString(a.i, 10, false);
    case T::kUint: return UintToString(a.u, 10, false);
    case T::kBool: return a.b ? "true" : "false";
    case T::kDouble: {
      char buf[64];
      // %g picks the shorter of the fixed and exponent forms, with six significant digits.
      std::snprintf(buf, sizeof buf, "%g", a.d);
      return buf;
    }
    case T::kError: return a.err->message();
    case T::kKind: return std::string(a.kind->message());
    case T::kBytes: {
      std::string out = "[";
      for (std::size_t i = 0; i < a.bytes.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += UintToString(a.bytes[i], 10, false);
      }
      out.push_back(']');
      return out;
    }
    case T::kList: return ListForm(a, false);
  }
  return {};
}

// For example, %d applied to the string "x" gives %!d(string=x).
std::string BadVerb(char verb, const fmt_detail::Arg& a) {
  std::string out = "%!";
  out.push_back(verb);
  out.push_back('(');
  out += TypeName(a);
  out.push_back('=');
  out += Natural(a);
  out.push_back(')');
  return out;
}

struct VerbFlags {
  bool minus = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
};

// Width counts characters, not bytes (an invalid byte counts as one).
std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::size_t len = 1;
    // An ASCII byte counts as one; from a byte at or above 0x80 the scan advances by the len the
    // decoder leaves.
    if (static_cast<unsigned char>(s[i]) >= 0x80) utf8::Decode(s, i, len);
    i += len;
  }
  return n;
}

void Pad(std::string& out, const std::string& body, const VerbFlags& vf) {
  // Without a width the body is appended unchanged, and a body that is already wide enough is
  // never cut.
  const std::size_t chars = vf.width < 0 ? 0 : CharCount(body);
  if (vf.width < 0 || chars >= static_cast<std::size_t>(vf.width)) {
    out += body;
    return;
  }
  const auto fill = static_cast<std::size_t>(vf.width) - chars;
  if (vf.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (vf.zero) {
    std::size_t sign = (!body.empty() && body[0] == '-') ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Returns the unpadded text for one argument; the precision is used only by %f and %g.
std::string Render(char verb, const VerbFlags& vf, const fmt_detail::Arg& a) {
  using T = fmt_detail::Arg::Type;
  switch (verb) {
    case 'v':
      return Natural(a);
    case 's':
      // %s of bytes writes the raw bytes unchanged.
      if (a.type == T::kBytes) {
        return std::string(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
      }
      if (a.type == T::kString || a.type == T::kError || a.type == T::kKind || a.type == T::kList) {
        return Natural(a);
      }
      return BadVerb(verb, a);
    case 'w':
      if (a.type == T::kError || a.type == T::kKind) return Natural(a);
      return BadVerb(verb, a);
    case 'd':
      if (a.type == T::kInt) return IntToString(a.i, 10, false);
      if (a.type == T::kUint) return UintToString(a.u, 10, false);
      return BadVerb(verb, a);
    case 't':
      if (a.type == T::kBool) return a.b ? "true" : "false";
      return BadVerb(verb, a);
    case 'q':
      if (a.type == T::kString) return Quote(a.str);
      if (a.type == T::kError) return Quote(a.err->message());
      if (a.type == T::kKind) return Quote(a.kind->message());
      if (a.type == T::kList) return ListForm(a, true);
      if (a.type == T::kBytes) {
        return Quote(std::string_view(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()));
      }
      return BadVerb(verb, a);
    case 'x':
    case 'X': {
      const bool upper = verb == 'X';
      if (a.type == T::kInt) return IntToString(a.i, 16, upper);
      if (a.type == T::kUint) return UintToString(a.u, 16, upper);
      if (a.type == T::kString) return ToHex(a.str, upper);
      if (a.type == T::kBytes) {
        return ToHex(std::string_view(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()),
                     upper);
      }
      return BadVerb(verb, a);
    }
    case 'f':
    case 'g':
      if (a.type == T::kDouble) {
        char buf[128];
        char f[16];
        if (vf.precision >= 0) {
          // Builds the snprintf pattern at run time; for example, precision 2 with 'f' gives
          // "%.2f".
          std::snprintf(f, sizeof f, "%%.%d%c", vf.precision, verb);
        } else {
          std::snprintf(f, sizeof f, "%%%c", verb);
        }
        std::snprintf(buf, sizeof buf, f, a.d);
        return buf;
      }
      return BadVerb(verb, a);
    default:
      return BadVerb(verb, a);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    // A byte below 0x80 is its own code point, and other bytes are decoded as UTF-8. An invalid
    // sequence is escaped one byte at a time as \xHH.
    char32_t cp = b < 0x80 ? b : utf8::Decode(s, i, len);
    if (cp == utf8::kInvalid) {
      out += "\\x";
      AppendHexByte(out, b, kHexLower);
      i += 1;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (Printable(cp)) {
      // A printable character is copied as its own len bytes.
      out.append(s.substr(i, len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            AppendHexByte(out, static_cast<unsigned char>(cp), kHexLower);
          } else if (cp < 0x10000) {
            out += "\\u";
            std::string h = UintToString(cp, 16, false);
            out.append(4 - h.size(), '0');
            out += h;
          } else {
            out += "\\U";
            std::string h = UintToString(cp, 16, false);
            out.append(8 - h.size(), '0');
            out += h;
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

namespace fmt_detail {

std::string Format(std::string_view fmt, std::span<const Arg> args) {
  std::string out;
  // Reserves room on a guess of about 16 characters per argument.
  out.reserve(fmt.size() + 16 * args.size());
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    // A '%' at the end of the pattern, or one whose flags run to the end, writes %!(NOVERB) and
    // stops the scan.
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    VerbFlags vf;
    // The flags '+', '#' and ' ' are read and skipped; only '-' and '0' change the output.
    while (i < fmt.size() && (fmt[i] == '-' || fmt[i] == '0' || fmt[i] == '+' || fmt[i] == '#' ||
                              fmt[i] == ' ')) {
      if (fmt[i] == '-') vf.minus = true;
      if (fmt[i] == '0') vf.zero = true;
      ++i;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      // width stays -1 when no digits follow, which tells Pad that no width was given.
      vf.width = (vf.width < 0 ? 0 : vf.width) * 10 + (fmt[i] - '0');
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A '.' with no digits sets the precision to 0; for example, %.f prints no fraction digits.
      vf.precision = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        vf.precision = vf.precision * 10 + (fmt[i] - '0');
        ++i;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = fmt[i++];
    // %% uses up no argument.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // A verb with no argument left writes, for example, %!d(MISSING), and the scan goes on.
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    Pad(out, Render(verb, vf, args[next++]), vf);
  }
  // Unused arguments are listed at the end, for example %!(EXTRA int=3, string=x).
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += TypeName(args[k]);
      out.push_back('=');
      out += Natural(args[k]);
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace fmt_detail

}  // namespace tavik
