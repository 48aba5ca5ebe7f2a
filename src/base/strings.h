// Small text helpers shared by the subsystems.
#pragma once

#include <string_view>

namespace tavik {

// EqualFold compares two texts ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// IsSpace is true for Unicode white space (ASCII blanks, tabs and line
// breaks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool IsSpace(char32_t c);

// TrimSpace removes leading and trailing white space (Unicode white space
// included); bytes that are not valid UTF-8 are never trimmed.
std::string_view TrimSpace(std::string_view s);

}  // namespace tavik
