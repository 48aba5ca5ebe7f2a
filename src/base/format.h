// Message formatting with Go-style verbs, so that format strings of messages
// can be written once and read the same everywhere:
//
//   %s  text as is (an error as its message)
//   %d  decimal integer
//   %q  text in double quotes with backslash escapes (a list: each item quoted)
//   %v  the natural form: text as is, an error as its message, true/false,
//       a list in square brackets separated by blanks
//   %x  lower-case hexadecimal (of an integer, or of the bytes of a text)
//   %X  upper-case hexadecimal
//   %t  true or false
//   %w  a wrapped error's message (Errorf keeps its kinds)
//   %%  a literal percent sign
//
// Flags '-', '0' and a width are honoured for padding; "%.Nf" for floats.
// A verb that does not fit its argument prints as %!v(...) and a missing
// argument as %!v(MISSING), so a mistake shows in the text instead of crashing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace tavik {

namespace fmt_detail {

struct Arg {
  enum class Type { kString, kInt, kUint, kBool, kDouble, kError, kKind, kBytes, kList };
  Type type;
  std::string_view str = {};
  std::int64_t i = 0;
  std::uint64_t u = 0;
  bool b = false;
  double d = 0;
  const Error* err = nullptr;
  const ErrorKind* kind = nullptr;
  std::span<const std::uint8_t> bytes = {};
  std::span<const std::string> list = {};
};

inline Arg MakeArg(std::string_view s) { return Arg{.type = Arg::Type::kString, .str = s}; }
inline Arg MakeArg(const std::string& s) { return MakeArg(std::string_view(s)); }
inline Arg MakeArg(const char* s) { return MakeArg(std::string_view(s ? s : "")); }
inline Arg MakeArg(bool b) { return Arg{.type = Arg::Type::kBool, .b = b}; }
inline Arg MakeArg(const Error& e) { return Arg{.type = Arg::Type::kError, .err = &e}; }
inline Arg MakeArg(const ErrorKind& k) { return Arg{.type = Arg::Type::kKind, .kind = &k}; }
inline Arg MakeArg(std::span<const std::uint8_t> b) { return Arg{.type = Arg::Type::kBytes, .bytes = b}; }
inline Arg MakeArg(const std::vector<std::uint8_t>& b) {
  return MakeArg(std::span<const std::uint8_t>(b));
}
inline Arg MakeArg(const std::vector<std::string>& l) {
  return Arg{.type = Arg::Type::kList, .list = std::span<const std::string>(l)};
}
inline Arg MakeArg(std::span<const std::string> l) { return Arg{.type = Arg::Type::kList, .list = l}; }
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Arg MakeArg(T v) {
  if constexpr (std::is_signed_v<T>) {
    return Arg{.type = Arg::Type::kInt, .i = static_cast<std::int64_t>(v)};
  } else {
    return Arg{.type = Arg::Type::kUint, .u = static_cast<std::uint64_t>(v)};
  }
}
template <typename T>
  requires std::is_floating_point_v<T>
Arg MakeArg(T v) {
  return Arg{.type = Arg::Type::kDouble, .d = static_cast<double>(v)};
}

std::string Format(std::string_view fmt, std::span<const Arg> args);

}  // namespace fmt_detail

// Sprintf formats with the verbs above.
template <typename... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return fmt_detail::Format(fmt, {});
  } else {
    const fmt_detail::Arg list[] = {fmt_detail::MakeArg(args)...};
    return fmt_detail::Format(fmt, list);
  }
}

// Errorf builds an error from a format; every Error or ErrorKind argument
// given for a %w verb passes its kinds on to the result.
template <typename... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  Error out(Sprintf(fmt, args...));
  if constexpr (sizeof...(Args) > 0) {
    const fmt_detail::Arg list[] = {fmt_detail::MakeArg(args)...};
    std::size_t n = 0;
    // Walk the verbs to find which arguments sit under %w.
    for (std::size_t i = 0; i < fmt.size(); ++i) {
      if (fmt[i] != '%') continue;
      std::size_t j = i + 1;
      while (j < fmt.size() && std::string_view("-+# 0123456789.").find(fmt[j]) != std::string_view::npos) ++j;
      if (j >= fmt.size()) break;
      if (fmt[j] == '%') {
        i = j;
        continue;
      }
      if (fmt[j] == 'w' && n < std::size(list)) {
        if (list[n].type == fmt_detail::Arg::Type::kError) out.AddKindsOf(*list[n].err);
        if (list[n].type == fmt_detail::Arg::Type::kKind) out.AddKind(*list[n].kind);
      }
      ++n;
      i = j;
    }
  }
  return out;
}

// Quote returns s in double quotes with Go-style backslash escapes: \a \b \f
// \n \r \t \v \\ \", \xHH for bytes that are not valid UTF-8 and for other
// control characters, \uHHHH or \UHHHHHHHH for non-printable code points.
std::string Quote(std::string_view s);

}  // namespace tavik
