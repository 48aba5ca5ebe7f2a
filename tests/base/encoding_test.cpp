/*
 * Exercises the hex and base64 helpers by comparing them against known strings, round trips and
 * exact error messages. Each decoder returns a result that either holds Bytes or holds an error
 * whose message() the tests compare word for word. Standard base64 decoding expects padding, skips
 * line breaks and is otherwise strict. The URL-safe decoder takes unpadded text only and skips
 * nothing.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace tavik {
namespace {

// HexEncode accepts both Bytes and a string_view, writes two lowercase digits per byte and turns
// empty input into an empty string.
TEST(HexTest, EncodeIsLowerCase) {
  const Bytes b = {0x00, 0x0f, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(HexEncode(b), "000f7f80abff");
  EXPECT_EQ(HexEncode(Bytes{}), "");
  EXPECT_EQ(HexEncode(std::string_view("AZ")), "415a");
}

TEST(HexTest, DecodeEitherCase) {
  const Bytes want = {0x00, 0x0f, 0x7f, 0x80, 0xab, 0xff};
  // The same digits are tried in lowercase, uppercase and mixed case, and all three must decode to
  // identical bytes.
  for (const char* text : {"000f7f80abff", "000F7F80ABFF", "000f7F80aBfF"}) {
    auto b = HexDecode(text);
    ASSERT_TRUE(b.has_value()) << text;
    EXPECT_EQ(*b, want) << text;
  }
  EXPECT_EQ(HexDecode("").value(), Bytes{});
  // Every byte value survives a round trip.
  Bytes all;
  // Building every value from 0 to 255 makes the round trip decode each lowercase digit pair once.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(HexDecode(HexEncode(all)).value(), all);
}

TEST(HexTest, DecodeErrors) {
  struct Case {
    std::string text;
    const char* message;
  };
  // A message quotes the first bad character with escapes and gives its zero-based byte offset.
  // Digits are checked before length, so "00g" reports the 'g' at offset 2 rather than odd length.
  // Multi-byte input is reported one byte at a time: the last row names only its first byte, at
  // offset 0.
  const Case cases[] = {
      {"a", "odd length hex string"},
      {"abc", "odd length hex string"},
      {"0g", R"(invalid hex byte "g" at offset 1)"},
      {"g0", R"(invalid hex byte "g" at offset 0)"},
      {"00zz", R"(invalid hex byte "z" at offset 2)"},
      {"zzz", R"(invalid hex byte "z" at offset 0)"},
      {"00g", R"(invalid hex byte "g" at offset 2)"},  // a bad digit wins over odd length
      {" 00", R"(invalid hex byte " " at offset 0)"},
      {"0x00", R"(invalid hex byte "x" at offset 1)"},
      {"00\n", R"(invalid hex byte "\n" at offset 2)"},
      {"-1", R"(invalid hex byte "-" at offset 0)"},
      {std::string("0\0", 2), R"(invalid hex byte "\x00" at offset 1)"},
      {"\xc3\xa9", R"(invalid hex byte "\xc3" at offset 0)"},
  };
  for (const auto& c : cases) {
    auto b = HexDecode(c.text);
    ASSERT_FALSE(b.has_value()) << c.text;
    EXPECT_EQ(b.error().message(), c.message) << c.text;
  }
}

TEST(Base64Test, KnownVectors) {
  struct Case {
    const char* plain;
    const char* std;
    const char* url;
  };
  // Each row holds the plain input, its padded standard form and its unpadded URL form. The last
  // three rows are picked so that the output uses the two alphabet digits that differ between the
  // forms.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\xfb\xef\xbe", "++++", "----"},
      {"\xff\xff\xff", "////", "____"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(std::string_view(c.plain)), c.std) << c.std;
    EXPECT_EQ(Base64URLEncode(std::string_view(c.plain)), c.url) << c.url;
    EXPECT_EQ(Base64Decode(c.std).value(), ToBytes(c.plain)) << c.std;
    EXPECT_EQ(Base64URLDecode(c.url).value(), ToBytes(c.plain)) << c.url;
  }
}

// Lengths 0 to 10 hit every remainder modulo 3 more than once, and the three seeds vary the byte
// values.
TEST(Base64Test, RoundTripEveryLengthUpToTen) {
  for (std::size_t n = 0; n <= 10; ++n) {
    for (unsigned seed : {0u, 0xf8u, 0x5au}) {
      Bytes b;
      // The cast wraps the sum into a byte, so seed 0xf8 reaches high byte values within the first
      // few positions.
      for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(seed + i * 37));
      const std::string padded = Base64Encode(b);
      // The padded length rounds up to whole four-character groups: n = 4 gives (4 + 2) / 3 * 4 =
      // 8.
      EXPECT_EQ(padded.size(), (n + 2) / 3 * 4) << n;
      // For n = 4, 4 % 3 = 1, so there are 2 '=' characters; n = 5 gives 1; a multiple of 3 gives
      // none. The next check requires the padding to sit only at the very end.
      const std::size_t pads = n % 3 == 0 ? 0 : 3 - n % 3;
      EXPECT_EQ(padded.find('='), pads == 0 ? std::string::npos : padded.size() - pads) << padded;
      EXPECT_EQ(Base64Decode(padded).value(), b) << padded;

      const std::string url = Base64URLEncode(b);
      // The URL form must be the padded form minus its '=' characters, with neither '+' nor '/'
      // left in it.
      EXPECT_EQ(url.size(), padded.size() - pads) << n;
      EXPECT_EQ(url.find_first_of("+/="), std::string::npos) << url;
      EXPECT_EQ(Base64URLDecode(url).value(), b) << url;
      // The two alphabets differ only in the last two digits.
      std::string mapped = padded.substr(0, padded.size() - pads);
      for (char& ch : mapped) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
      EXPECT_EQ(url, mapped);
    }
  }
}

// Line breaks are dropped anywhere, even between the two '=' characters, and input made only of a
// line break decodes to no bytes.
TEST(Base64Test, StandardSkipsLineBreaks) {
  EXPECT_EQ(Base64Decode("Zm9v\nYmFy").value(), ToBytes("foobar"));
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg==\n").value(), ToBytes("foob"));
  EXPECT_EQ(Base64Decode("Zm9vYg=\n=").value(), ToBytes("foob"));
  EXPECT_EQ(Base64Decode("\n").value(), Bytes{});
}

TEST(Base64Test, StandardIsStrict) {
  struct Case {
    std::string text;
    std::size_t at;
  };
  // Offsets count raw input bytes, including any skipped line break, so the 'x' in "Zg==\nx" is at
  // 5. A missing pad is reported at the input length. "Zh==" and "Zm9=" point at the last digit,
  // whose leftover low bits are not zero. Spaces and tabs are refused, not skipped as line breaks
  // are.
  const Case cases[] = {
      {"Zg", 2},          // padding required
      {"Zm8", 3},
      {"Zg=", 3},         // padding incomplete
      {"Zg===", 4},       // too much padding
      {"Z===", 1},        // one digit cannot make a byte
      {"Z", 0},
      {"=", 0},
      {"====", 0},
      {"Zm9v=", 4},       // padding after a full quantum
      {"Zg==Zg==", 4},    // nothing may follow the padding
      {"Zg==\nx", 5},
      {"Zh==", 1},        // non-zero bits under the padding
      {"Zm9=", 2},
      {"Zm9v!", 4},       // characters outside the alphabet
      {"Zm-v", 2},
      {"Zm_v", 2},
      {" Zm9v", 0},
      {"Zm9v ", 4},
      {"Zm9v\t", 4},
      {"Zm\xc3\xa9", 2},
      {std::string("Zm9v\0", 5), 4},
  };
  for (const auto& c : cases) {
    auto b = Base64Decode(c.text);
    ASSERT_FALSE(b.has_value()) << c.text;
    EXPECT_EQ(b.error().message(), "illegal base64 data at input byte " + std::to_string(c.at))
        << c.text;
  }
}

TEST(Base64Test, URLSafeIsUnpaddedAndStrict) {
  // The URL-safe decoder refuses any '=', the standard-only digits '+' and '/', line breaks,
  // spaces, a lone trailing digit, and non-zero leftover bits as in "Zh" and "Zm9".
  for (const char* bad : {"Zg==", "Zg=", "+/8", "Zm9v/", "Z", "Zh", "Zm9", "Zm9v\n", "Zm 9v"}) {
    EXPECT_FALSE(Base64URLDecode(bad).has_value()) << bad;
  }
  EXPECT_EQ(Base64URLDecode("-_8").value(), (Bytes{0xfb, 0xff}));
  EXPECT_EQ(Base64URLDecode("").value(), Bytes{});
}

}  // namespace
}  // namespace tavik
