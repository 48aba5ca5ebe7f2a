/*
 * Compares texts ignoring ASCII case and trims Unicode white space. TrimSpace decodes UTF-8 code
 * points with utf8::Decode and tests each one with IsSpace.
 */
#include "base/strings.h"

#include "base/utf8.h"

namespace tavik {

bool EqualFold(std::string_view a, std::string_view b) {
  // Works byte by byte, so non-ASCII bytes must match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 1;
    const char32_t c = utf8::Decode(s, begin, len);
    // An invalid sequence stops the leading trim, so it is kept along with everything after it.
    if (c == utf8::kInvalid || !IsSpace(c)) break;
    begin += len;
  }
  s.remove_prefix(begin);
  // Walk forward, remembering where the last non-space code point ends.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t c = utf8::Decode(s, i, len);
    i += len;
    // Invalid bytes count as non-space, so the end never moves before them.
    if (c == utf8::kInvalid || !IsSpace(c)) end = i;
  }
  return s.substr(0, end);
}

}  // namespace tavik
