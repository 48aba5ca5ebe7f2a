/*
 * Checks utf8::Decode, Valid and Append. Decode returns the code point at a byte offset and sets
 * the sequence length, or returns kInvalid with length 1. Valid accepts a string only if every
 * sequence in it decodes. Valid inputs sit at each encoding-length boundary, around the surrogate
 * gap and at U+10FFFF. Overlong, surrogate, out-of-range, truncated and broken-continuation forms
 * are rejected both alone and inside ASCII text, and Append is round-tripped over every scalar
 * value.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tavik {
namespace {

TEST(Utf8Test, DecodeValid) {
  struct Case {
    std::string text;
    char32_t cp;
    std::size_t len;
  };
  // The rows give the smallest and largest value for each sequence length, plus sample values
  // within each length.
  const Case cases[] = {
      {std::string("\0", 1), 0, 1},
      {"A", 'A', 1},
      {"\x7f", 0x7f, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xc3\xa9", 0xe9, 2},
      {"\xdf\xbf", 0x7ff, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xe2\x82\xac", 0x20ac, 3},
      {"\xed\x9f\xbf", 0xd7ff, 3},  // just below the surrogates
      {"\xee\x80\x80", 0xe000, 3},  // just above them
      {"\xef\xbf\xbf", 0xffff, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf0\x9f\x98\x80", 0x1f600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
  };
  for (const auto& c : cases) {
    std::size_t len = 0;
    EXPECT_EQ(utf8::Decode(c.text, 0, len), c.cp) << c.text;
    EXPECT_EQ(len, c.len) << c.text;
    EXPECT_TRUE(utf8::Valid(c.text)) << c.text;
    // The same sequence in the middle of other text.
    const std::string framed = "ab" + c.text + "z";
    EXPECT_EQ(utf8::Decode(framed, 2, len), c.cp);
    EXPECT_EQ(len, c.len);
    EXPECT_TRUE(utf8::Valid(framed));
  }
}

TEST(Utf8Test, DecodeInvalid) {
  const std::string cases[] = {
      "\x80", "\xbf",                                // lone continuation bytes
      "\xc0\x80", "\xc1\xbf",                        // overlong two-byte forms
      "\xe0\x80\x80", "\xe0\x9f\xbf",                // overlong three-byte forms
      "\xf0\x80\x80\x80", "\xf0\x8f\xbf\xbf",        // overlong four-byte forms
      "\xed\xa0\x80", "\xed\xbf\xbf",                // UTF-16 surrogates
      "\xf4\x90\x80\x80", "\xf7\xbf\xbf\xbf",        // above U+10FFFF
      "\xf8\x88\x80\x80\x80", "\xfc\x84\x80\x80\x80\x80", "\xfe", "\xff",
      "\xc3", "\xe2\x82", "\xf0\x9f\x98",            // truncated
      "\xc3\x28", "\xe2\x28\xa1", "\xe2\x82\x28", "\xf0\x9f\x28\x80", "\xf0\x9f\x98\x28",
  };
  for (const auto& text : cases) {
    std::size_t len = 0;
    EXPECT_EQ(utf8::Decode(text, 0, len), utf8::kInvalid) << testing::PrintToString(text);
    // A length of 1 on every error lets a caller skip one byte and resynchronise.
    EXPECT_EQ(len, 1u) << testing::PrintToString(text);
    EXPECT_FALSE(utf8::Valid(text)) << testing::PrintToString(text);
    EXPECT_FALSE(utf8::Valid("ok " + text + " ok")) << testing::PrintToString(text);
  }
}

TEST(Utf8Test, DecodeStopsAtTheEndOfTheView) {
  // The bytes after the view would complete the sequence; they must not be read.
  const std::string euro = "\xe2\x82\xac";
  std::size_t len = 0;
  // The view holds only the first two of three bytes, so Decode must see a truncated sequence even
  // though the third byte sits in memory.
  EXPECT_EQ(utf8::Decode(std::string_view(euro.data(), 2), 0, len), utf8::kInvalid);
  EXPECT_EQ(len, 1u);
  EXPECT_FALSE(utf8::Valid(std::string_view(euro.data(), 2)));
  EXPECT_TRUE(utf8::Valid(std::string_view(euro.data(), 3)));
  EXPECT_TRUE(utf8::Valid(""));
  EXPECT_TRUE(utf8::Valid("plain ascii"));
}

TEST(Utf8Test, AppendRoundTripsEveryScalarValue) {
  std::string all;
  // 1,112,064 scalar values, with surrogates skipped; want is derived from the range boundaries
  // 0x80, 0x800 and 0x10000.
  for (char32_t cp = 0; cp <= 0x10ffff; ++cp) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    std::string one;
    utf8::Append(one, cp);
    const std::size_t want = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    ASSERT_EQ(one.size(), want) << std::hex << static_cast<std::uint32_t>(cp);
    std::size_t len = 0;
    ASSERT_EQ(utf8::Decode(one, 0, len), cp) << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(len, want);
    all += one;
  }
  // The concatenation of all the encodings must itself be valid as a whole.
  EXPECT_TRUE(utf8::Valid(all));
}

}  // namespace
}  // namespace tavik
