// Minimal UTF-8 decoding shared by the formatter and the JSON layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavik::utf8 {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decode reads one code point at s[pos]. It sets len to the bytes consumed
// (1 for an invalid byte) and returns kInvalid for a byte that does not start
// a valid, shortest-form, non-surrogate sequence.
char32_t Decode(std::string_view s, std::size_t pos, std::size_t& len);

// Valid reports whether s is entirely valid UTF-8.
bool Valid(std::string_view s);

// Append writes the UTF-8 encoding of cp to out.
void Append(std::string& out, char32_t cp);

}  // namespace tavik::utf8
