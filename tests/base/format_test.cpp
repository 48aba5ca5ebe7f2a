/*
 * Checks Quote, the printf-like Sprintf and Errorf, and the kinds carried by Error, Result and
 * Status. Sprintf never throws on a mismatch: an argument of the wrong type comes out as
 * "%!verb(type=value)", a missing one as "%!verb(MISSING)", and leftovers are appended as
 * "%!(EXTRA ...)". Errorf produces the same text, and also copies into the new Error the kinds of
 * each argument that stands under %w and is an Error or ErrorKind. Kinds are matched by identity,
 * not by their text.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavik {
namespace {

// These are namespace-scope constants. The tests below expect Is(kAlphaTwin) to be false even
// though its text is the same as kAlpha's.
inline constexpr ErrorKind kAlpha{"alpha"};
inline constexpr ErrorKind kBeta{"beta"};
inline constexpr ErrorKind kAlphaTwin{"alpha"};  // same text, different kind

TEST(QuoteTest, Escapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  // Quote wraps its input in double quotes and puts a backslash before '"' and '\'. It uses C
  // short escapes where one exists and writes \x with two lowercase digits for other control
  // bytes, including 0x7f. The single quote is left as it is. Invalid UTF-8, whether truncated,
  // overlong, a surrogate, above the top code point or a stray continuation byte, is escaped byte
  // by byte. A valid byte after it, as in the "x" row, is printed normally again.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"it's", R"("it's")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      {" ~", R"(" ~")"},
      // Printable code points pass unchanged.
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      // Invalid UTF-8: each offending byte as \x.
      {"\xff", R"("\xff")"},
      {"a\xff" "b\n", R"("a\xffb\n")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xe2\x82x", R"("\xe2\x82x")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\x80", R"("\x80")"},
      // Non-printable code points: \u for the BMP, \U above it.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe2\x80\xae", R"("\u202e")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\xf0\x9f\xbf\xbf", R"("\U0001ffff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf4\x8f\xbf\xbd", R"("\U0010fffd")"},
  };
  // The expected text is streamed so that a failure shows which row broke.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

// %s takes C strings, with a null pointer printing as nothing, as well as std::string,
// string_view, Error (its message), ErrorKind (its text) and byte vectors as raw text. A string
// vector prints as its elements inside brackets, separated by spaces. Embedded NUL bytes are kept,
// and numbers and bools are refused.
TEST(SprintfTest, Strings) {
  const std::string s = "text";
  const char* null_text = nullptr;
  const std::vector<std::uint8_t> bytes = {'h', 'i'};
  const std::vector<std::string> list = {"a", "b c"};
  EXPECT_EQ(Sprintf("%s", "lit"), "lit");
  EXPECT_EQ(Sprintf("%s", s), "text");
  EXPECT_EQ(Sprintf("%s", std::string_view(s).substr(1, 2)), "ex");
  EXPECT_EQ(Sprintf("[%s]", null_text), "[]");
  EXPECT_EQ(Sprintf("%s", Error("boom")), "boom");
  EXPECT_EQ(Sprintf("%s", kAlpha), "alpha");
  EXPECT_EQ(Sprintf("%s", bytes), "hi");
  EXPECT_EQ(Sprintf("%s", list), "[a b c]");
  EXPECT_EQ(Sprintf("%s", std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(Sprintf("%s", true), "%!s(bool=true)");
}

// Every integer width down to int8 and up to uint64 prints exactly, with no overflow at the
// extremes. A bool does not count as an integer for %d, while %v on an int prints decimal.
TEST(SprintfTest, Integers) {
  EXPECT_EQ(Sprintf("%d", 0), "0");
  EXPECT_EQ(Sprintf("%d", -7), "-7");
  EXPECT_EQ(Sprintf("%d", std::int8_t{-128}), "-128");
  EXPECT_EQ(Sprintf("%d", std::uint8_t{255}), "255");
  EXPECT_EQ(Sprintf("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Sprintf("%d", std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(Sprintf("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Sprintf("%d", std::size_t{42}), "42");
  EXPECT_EQ(Sprintf("%v", -12), "-12");
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%d", false), "%!d(bool=false)");

  EXPECT_EQ(Sprintf("%x", 255), "ff");
  EXPECT_EQ(Sprintf("%X", 255), "FF");
  EXPECT_EQ(Sprintf("%x", 0), "0");
  // A negative value prints a sign and then its magnitude, so the int64 minimum gives
  // -8000000000000000 and not its two's-complement bits.
  EXPECT_EQ(Sprintf("%x", -255), "-ff");
  EXPECT_EQ(Sprintf("%x", std::numeric_limits<std::int64_t>::min()), "-8000000000000000");
  EXPECT_EQ(Sprintf("%x", std::numeric_limits<std::uint64_t>::max()), "ffffffffffffffff");
  EXPECT_EQ(Sprintf("%x", true), "%!x(bool=true)");
}

// On text and byte vectors, %x and %X write two digits per byte with no separators, and an
// embedded NUL gives "00".
TEST(SprintfTest, HexOfText) {
  const std::vector<std::uint8_t> bytes = {0x00, 0xab, 0x7f};
  EXPECT_EQ(Sprintf("%x", "hi\xff"), "6869ff");
  EXPECT_EQ(Sprintf("%X", "hi\xff"), "6869FF");
  EXPECT_EQ(Sprintf("%x", ""), "");
  EXPECT_EQ(Sprintf("%x", bytes), "00ab7f");
  EXPECT_EQ(Sprintf("%X", bytes), "00AB7F");
  EXPECT_EQ(Sprintf("%x", std::string("\0", 1)), "00");
}

// %q quotes strings, errors, kinds and each element of a string vector. %v prints elements bare,
// so "b\n" and "" in a list come out as "b\n ", with the empty element showing only as a trailing
// space. A byte vector under %v becomes a decimal list, while %s prints it as text.
TEST(SprintfTest, QuotedAndNatural) {
  const std::vector<std::string> list = {"a", "b\n", ""};
  const std::vector<std::string> empty;
  const std::vector<std::uint8_t> bytes = {1, 2, 255};
  EXPECT_EQ(Sprintf("%q", "a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(Sprintf("%q", "\xff"), R"("\xff")");
  EXPECT_EQ(Sprintf("%q", list), R"(["a" "b\n" ""])");
  EXPECT_EQ(Sprintf("%q", empty), "[]");
  EXPECT_EQ(Sprintf("%q", Error("x \"y\"")), R"("x \"y\"")");
  EXPECT_EQ(Sprintf("%q", kAlpha), R"("alpha")");
  EXPECT_EQ(Sprintf("%q", true), "%!q(bool=true)");

  EXPECT_EQ(Sprintf("%v", "plain"), "plain");
  EXPECT_EQ(Sprintf("%v %v", true, false), "true false");
  EXPECT_EQ(Sprintf("%v", Error("failed")), "failed");
  EXPECT_EQ(Sprintf("%v", kBeta), "beta");
  EXPECT_EQ(Sprintf("%v", list), "[a b\n ]");
  EXPECT_EQ(Sprintf("%v", empty), "[]");
  EXPECT_EQ(Sprintf("%v", bytes), "[1 2 255]");
  EXPECT_EQ(Sprintf("%v", 1.5), "1.5");

  EXPECT_EQ(Sprintf("%t", true), "true");
  EXPECT_EQ(Sprintf("%t", false), "false");
  EXPECT_EQ(Sprintf("%t", 1), "%!t(int=1)");

  // In Sprintf, %w formats an Error or kind like %v and refuses anything else. %.2f rounds to two
  // places, and an unknown verb such as %z is shown as a bad verb.
  EXPECT_EQ(Sprintf("%w", Error("inner")), "inner");
  EXPECT_EQ(Sprintf("%w", kAlpha), "alpha");
  EXPECT_EQ(Sprintf("%w", "text"), "%!w(string=text)");
  EXPECT_EQ(Sprintf("%.2f", 3.14159), "3.14");
  EXPECT_EQ(Sprintf("%z", 1), "%!z(int=1)");
}

// %% is a literal percent. Each verb without an argument gets its own MISSING marker. Extra
// arguments are listed once at the end as type=value pairs separated by commas. A trailing '%',
// even with flags after it, gives %!(NOVERB).
TEST(SprintfTest, PercentMissingAndExtra) {
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%%d"), "%d");
  EXPECT_EQ(Sprintf("%d%%", 50), "50%");
  EXPECT_EQ(Sprintf("%s and %d", "a"), "a and %!d(MISSING)");
  EXPECT_EQ(Sprintf("%q"), "%!q(MISSING)");
  EXPECT_EQ(Sprintf("x", 1, "a"), "x%!(EXTRA int=1, string=a)");
  EXPECT_EQ(Sprintf("%s", "a", true), "a%!(EXTRA bool=true)");
  EXPECT_EQ(Sprintf("50%"), "50%!(NOVERB)");
  EXPECT_EQ(Sprintf("%-"), "%!(NOVERB)");
  EXPECT_EQ(Sprintf("no verbs"), "no verbs");
  EXPECT_EQ(Sprintf(""), "");
}

// Width is a minimum that pads on the left, and '-' pads on the right and overrides '0'. '0' pads
// after the sign: -42 at width 5 becomes "-0042". Text longer than the width is not cut, and %6q
// counts the quotes, so "a" gets three spaces.
TEST(SprintfTest, WidthAndFlags) {
  EXPECT_EQ(Sprintf("%5d|", 42), "   42|");
  EXPECT_EQ(Sprintf("%-5d|", 42), "42   |");
  EXPECT_EQ(Sprintf("%05d", -42), "-0042");
  EXPECT_EQ(Sprintf("%-05d|", 7), "7    |");
  EXPECT_EQ(Sprintf("%3s|", "abcd"), "abcd|");
  EXPECT_EQ(Sprintf("%6q", "a"), R"(   "a")");
  EXPECT_EQ(Sprintf("%08x", 255), "000000ff");
  // Width counts characters, not bytes.
  EXPECT_EQ(Sprintf("%3s|", "\xc3\xa9"), "  \xc3\xa9|");
  // The three-byte character counts as one, so two spaces are added on the right to reach width 3.
  EXPECT_EQ(Sprintf("%-3s|", "\xe2\x82\xac"), "\xe2\x82\xac  |");
}

TEST(ErrorfTest, KeepsKindsOfWrappedErrors) {
  const Error e = Errorf("%w: role %s", kAlpha, "web");
  EXPECT_EQ(e.message(), "alpha: role web");
  EXPECT_TRUE(e.Is(kAlpha));
  EXPECT_FALSE(e.Is(kBeta));
  // A kind with the same text but a different identity does not match.
  EXPECT_FALSE(e.Is(kAlphaTwin));

  // Two levels of wrapping keep the innermost kind.
  const Error inner = Errorf("open %q: %w", "f", kBeta);
  // Each layer of wrapping copies its argument's kinds, so outer gets kBeta through middle without
  // naming it.
  const Error middle = Errorf("load: %w", inner);
  const Error outer = Errorf("start: %w", middle);
  EXPECT_EQ(outer.message(), "start: load: open \"f\": beta");
  EXPECT_TRUE(middle.Is(kBeta));
  EXPECT_TRUE(outer.Is(kBeta));
  EXPECT_FALSE(outer.Is(kAlpha));

  // Several %w verbs keep every kind.
  const Error both = Errorf("%w and %w", kAlpha, Error(kBeta));
  EXPECT_EQ(both.message(), "alpha and beta");
  EXPECT_TRUE(both.Is(kAlpha));
  EXPECT_TRUE(both.Is(kBeta));
}

TEST(ErrorfTest, OnlyPercentWWraps) {
  // %v, %s and %q only format the text, even when the argument carries a kind.
  EXPECT_FALSE(Errorf("x: %v", Error(kAlpha)).Is(kAlpha));
  EXPECT_FALSE(Errorf("x: %s", kAlpha).Is(kAlpha));
  EXPECT_FALSE(Errorf("x: %q", kAlpha).Is(kAlpha));
  // The argument under %w is found past %%, flags, widths and other verbs.
  const Error e = Errorf("100%% %5d %-3s %.1f %w", 5, "a", 1.75, kAlpha);
  // %5d pads 5 to four spaces and the digit, %-3s pads "a" to three characters, and %.1f rounds
  // 1.75 to 1.8.
  EXPECT_EQ(e.message(), "100%     5 a   1.8 alpha");
  EXPECT_TRUE(e.Is(kAlpha));
  // Only the argument under %w counts, so kBeta inside the %v argument is not carried over.
  const Error second = Errorf("%v then %w", Error(kBeta), kAlpha);
  EXPECT_TRUE(second.Is(kAlpha));
  EXPECT_FALSE(second.Is(kBeta));
  // A %w over something that is not an error wraps nothing and shows it.
  const Error odd = Errorf("%w", "plain");
  EXPECT_EQ(odd.message(), "%!w(string=plain)");
  EXPECT_TRUE(odd.kinds().empty());
  // With no argument, %w shows the MISSING marker and adds no kind.
  const Error missing = Errorf("lost: %w");
  EXPECT_EQ(missing.message(), "lost: %!w(MISSING)");
  EXPECT_TRUE(missing.kinds().empty());
}

// An Error built from text has no kinds, while one built from a kind uses the kind's text as its
// message and holds that one kind.
TEST(ErrorTest, KindsAndResults) {
  const Error plain("something broke");
  EXPECT_EQ(plain.message(), "something broke");
  EXPECT_FALSE(plain.Is(kAlpha));
  EXPECT_TRUE(plain.kinds().empty());

  const Error kind(kAlpha);
  EXPECT_EQ(kind.message(), "alpha");
  EXPECT_TRUE(kind.Is(kAlpha));
  EXPECT_FALSE(kind.Is(kAlphaTwin));

  Error e("x");
  // AddKind ignores a kind that is already held, so one kind remains.
  e.AddKind(kAlpha);
  e.AddKind(kAlpha);
  EXPECT_EQ(e.kinds().size(), 1u);
  Error f("y");
  f.AddKind(kBeta);
  // AddKindsOf merges another error's kinds without duplicates, so f ends with exactly kBeta and
  // kAlpha.
  f.AddKindsOf(e);
  f.AddKindsOf(e);
  EXPECT_TRUE(f.Is(kAlpha));
  EXPECT_TRUE(f.Is(kBeta));
  EXPECT_EQ(f.kinds().size(), 2u);

  // Fail converts to a failed Result of any type or to a Status, from a kind, from text or from an
  // Errorf result. Ok() makes a successful Status.
  Result<int> r = Fail(kBeta);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kBeta));
  Status s = Fail("text");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "text");
  EXPECT_FALSE(s.error().Is(kBeta));
  Status ok = Ok();
  EXPECT_TRUE(ok.has_value());
  Result<std::string> wrapped = Fail(Errorf("ctx: %w", kAlpha));
  EXPECT_TRUE(wrapped.error().Is(kAlpha));
}

}  // namespace
}  // namespace tavik
