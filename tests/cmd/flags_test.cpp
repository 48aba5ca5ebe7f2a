// The single-dash flag parser: syntax, values of every kind, the exact error
// messages and the usage listing printed with them.
#include "cmd/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/common.h"

namespace tavik::cmd {
namespace {

using namespace std::chrono_literals;

// A set with one flag of every kind, writing to a string.
struct TestSet {
  // Defines one flag of each built-in kind plus the fieldFlags custom value. All defaults are
  // zero, so none of them shows a default in the listing.
  TestSet() : fs("test") {
    fs.SetOutput(output);
    // The backquoted word in a usage string becomes the placeholder in the listing and loses its
    // quotes: "-s text", then "a text".
    s = fs.String("s", "", "a `text`");
    b = fs.Bool("b", false, "a bool");
    i = fs.Int("i", 0, "an int");
    i64 = fs.Int64("n", 0, "an int64");
    u = fs.Uint("u", 0, "a uint");
    d = fs.Duration("d", 0ns, "a duration");
    fs.Var(field, "field", "key=value");
  }
  std::ostringstream output;
  FlagSet fs;
  fieldFlags field;
  std::string* s;
  bool* b;
  int* i;
  std::int64_t* i64;
  unsigned* u;
  std::chrono::nanoseconds* d;
};

// The listing of TestSet, in the layout of the usage listing.
const std::string kTestDefaults =
    "  -b\ta bool\n"
    "  -d duration\n"
    "    \ta duration\n"
    "  -field value\n"
    "    \tkey=value\n"
    "  -i int\n"
    "    \tan int\n"
    "  -n int\n"
    "    \tan int64\n"
    "  -s text\n"
    "    \ta text\n"
    "  -u uint\n"
    "    \ta uint\n";

// Args are taken by value so callers can pass brace lists directly.
Status Parse(TestSet& t, std::vector<std::string> args) { return t.fs.Parse(args); }

TEST(FlagSetTest, AcceptedArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string s;
    bool b;
    std::vector<std::string> rest;
  };
  // Plain Parse stops at the first non-flag argument, "-" and "" included, and leaves the rest in
  // Args(). The first "--" is consumed and a second one stays in the rest.
  const Case cases[] = {
      {{}, "", false, {}},
      {{"-s", "x"}, "x", false, {}},
      {{"--s", "x"}, "x", false, {}},
      {{"-s=x"}, "x", false, {}},
      {{"--s=a=b"}, "a=b", false, {}},
      {{"-s="}, "", false, {}},
      {{"-s", "-b"}, "-b", false, {}},         // a value flag takes the next argument as is
      {{"-s", "--"}, "--", false, {}},
      {{"-b"}, "", true, {}},
      {{"-b=true", "-b=false"}, "", false, {}},  // later occurrences win
      {{"-b", "false"}, "", true, {"false"}},   // a boolean never takes the next argument
      {{"pos", "-b"}, "", false, {"pos", "-b"}},  // flags stop at the first positional
      {{"-", "-b"}, "", false, {"-", "-b"}},
      {{"", "-b"}, "", false, {"", "-b"}},
      {{"-b", "--", "-s", "x"}, "", true, {"-s", "x"}},
      {{"--", "--"}, "", false, {"--"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TestSet t;
    auto st = Parse(t, c.args);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(*t.s, c.s);
    EXPECT_EQ(*t.b, c.b);
    EXPECT_EQ(t.fs.Args(), c.rest);
    EXPECT_EQ(t.output.str(), "");
    EXPECT_TRUE(t.fs.Parsed());
  }
}

TEST(FlagSetTest, BooleanSpellings) {
  // Each spelling must turn the flag on when given after "=".
  for (const std::string v : {"1", "t", "T", "true", "TRUE", "True"}) {
    TestSet t;
    ASSERT_TRUE(Parse(t, {"-b=" + v})) << v;
    EXPECT_TRUE(*t.b) << v;
  }
  for (const std::string v : {"0", "f", "F", "false", "FALSE", "False"}) {
    TestSet t;
    // Setting -b first means each false spelling has to change a true value, so a parse that
    // ignored it would fail the check.
    ASSERT_TRUE(Parse(t, {"-b", "-b=" + v})) << v;
    EXPECT_FALSE(*t.b) << v;
  }
}

TEST(FlagSetTest, NumbersAndDurations) {
  struct Case {
    std::string arg;
    int i = 0;
    std::int64_t n = 0;
    unsigned u = 0;
    std::chrono::nanoseconds d{0};
  };
  // Integers accept a sign, 0x, 0b and 0o prefixes in either case, and a bare leading 0 for octal.
  // They also accept single underscores between digits or right after a prefix ("0x_ff" is 255).
  const Case cases[] = {
      {.arg = "-i=42", .i = 42},
      {.arg = "-i=-42", .i = -42},
      {.arg = "-i=+7", .i = 7},
      {.arg = "-i=0x1F", .i = 31},
      {.arg = "-i=0X1f", .i = 31},
      {.arg = "-i=0b101", .i = 5},
      {.arg = "-i=0o17", .i = 15},
      {.arg = "-i=017", .i = 15},
      {.arg = "-i=0", .i = 0},
      {.arg = "-i=1_000_000", .i = 1000000},
      {.arg = "-i=0x_ff", .i = 255},
      {.arg = "-i=2147483647", .i = 2147483647},
      {.arg = "-i=-2147483648", .i = -2147483647 - 1},
      {.arg = "-n=9223372036854775807", .n = INT64_MAX},
      {.arg = "-n=-9223372036854775808", .n = INT64_MIN},
      {.arg = "-n=-0x8000000000000000", .n = INT64_MIN},
      {.arg = "-u=4294967295", .u = 4294967295u},
      {.arg = "-u=0xffffffff", .u = 4294967295u},
      {.arg = "-d=1h30m", .d = 90min},
      {.arg = "-d=500ms", .d = 500ms},
      {.arg = "-d=-1.5s", .d = -1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    TestSet t;
    auto st = Parse(t, {c.arg});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(*t.i, c.i);
    EXPECT_EQ(*t.i64, c.n);
    EXPECT_EQ(*t.u, c.u);
    EXPECT_EQ(*t.d, c.d);
  }
}

TEST(FlagSetTest, ErrorsPrintMessageThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Names are reported with one dash and without their value ("--nope=1" gives "-nope"), and they
  // are case sensitive ("-H"). Three dashes, or an empty name before "=", is bad syntax. A value
  // flag at the end with nothing after it needs an argument.
  const Case cases[] = {
      {{"-s"}, "flag needs an argument: -s"},
      {{"-b", "--i"}, "flag needs an argument: -i"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-H"}, "flag provided but not defined: -H"},
      {{"---s"}, "bad flag syntax: ---s"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
      {{"-i", "x"}, "invalid value \"x\" for flag -i: parse error"},
      {{"-i="}, "invalid value \"\" for flag -i: parse error"},
      {{"-i=1.5"}, "invalid value \"1.5\" for flag -i: parse error"},
      {{"-i=0x"}, "invalid value \"0x\" for flag -i: parse error"},
      {{"-i=08"}, "invalid value \"08\" for flag -i: parse error"},
      {{"-i=1__0"}, "invalid value \"1__0\" for flag -i: parse error"},
      {{"-i=_1"}, "invalid value \"_1\" for flag -i: parse error"},
      {{"-i=1_"}, "invalid value \"1_\" for flag -i: parse error"},
      {{"-i=2147483648"}, "invalid value \"2147483648\" for flag -i: value out of range"},
      {{"-i=-2147483649"}, "invalid value \"-2147483649\" for flag -i: value out of range"},
      {{"-n=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n=18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -n: value out of range"},
      {{"-u=-1"}, "invalid value \"-1\" for flag -u: parse error"},
      {{"-u=+1"}, "invalid value \"+1\" for flag -u: parse error"},
      {{"-u=4294967296"}, "invalid value \"4294967296\" for flag -u: value out of range"},
      {{"-d=1d"}, "invalid value \"1d\" for flag -d: parse error"},
      {{"-d", "10"}, "invalid value \"10\" for flag -d: parse error"},
      {{"-field", "novalue"},
       "invalid value \"novalue\" for flag -field: expected key=value, got \"novalue\"; pass -field "
       "key=value or -field key=@file (@@ for literal @)"},
      {{"-s", "x", "-b", "-x"}, "flag provided but not defined: -x"},
  };
  // Numbers beyond the range of their type are out of range, while "08", doubled, leading or
  // trailing underscores and fractions are parse errors. Uint rejects any sign, even "+1", which
  // Int accepts. A duration needs a known unit, so "10" and "1d" fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TestSet t;
    auto st = Parse(t, c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_FALSE(st.error().Is(kErrHelp));
    // The output is exactly the message, a newline, the header and the full listing.
    EXPECT_EQ(t.output.str(), c.message + "\nUsage of test:\n" + kTestDefaults);
  }
}

TEST(FlagSetTest, HelpRequestWithoutHelpFlag) {
  // With no h or help flag defined, all four spellings ask for help. Parse returns kErrHelp,
  // prints the usage without any message line and stops, so the later -b is never applied.
  for (const std::string arg : {"-h", "--h", "-help", "--help"}) {
    SCOPED_TRACE(arg);
    TestSet t;
    auto st = Parse(t, {arg, "-b"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrHelp));
    EXPECT_EQ(st.error().message(), "flag: help requested");
    EXPECT_EQ(t.output.str(), "Usage of test:\n" + kTestDefaults);
    EXPECT_FALSE(*t.b);
  }
}

TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  std::ostringstream out;
  FlagSet fs("x");
  fs.SetOutput(out);
  // Once h is defined, -h sets it like any boolean and prints nothing. Only the undefined -help
  // still takes the help path, which is why the output holds a single listing.
  bool* h = fs.Bool("h", false, "help");
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"-h"}));
  EXPECT_TRUE(*h);
  auto st = fs.Parse(std::vector<std::string>{"-help"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrHelp));  // "help" itself is still not defined
  EXPECT_EQ(out.str(), "Usage of x:\n  -h\thelp\n");
}

TEST(FlagSetTest, UsageListingLayout) {
  std::ostringstream out;
  FlagSet fs("tavik kv put");
  fs.SetOutput(out);
  fieldFlags field;
  fs.String("addr", "http://127.0.0.1:8200", "Tavik HTTP API base `URL`");
  fs.Bool("json", true, "print JSON");
  fs.Bool("q", false, "quiet");
  fs.Bool("x", true, "one letter, default shown");
  fs.String("type", "", "secret type");
  fs.Int("count", 3, "how many");
  fs.Int64("big", -5, "signed");
  fs.Uint("port", 0, "port");
  fs.Duration("wait", 90min, "how long\nto wait");
  fs.Duration("zero", 0ns, "no default shown");
  fs.Var(field, "field", "a `key=value` pair; repeat");
  fs.String("q2", "quote\"d", "quoted default");
  // Defaults appear as "(default ...)" unless they are the kind's zero value (false, 0, "" or a
  // zero duration). String defaults are quoted with escapes, and durations use canonical form
  // (90min prints as "1h30m0s"). A newline in usage continues on a new indented line. One-letter
  // flags without a placeholder (-q, -x) stay on one line, but -q2 and -json do not.
  fs.Usage();
  EXPECT_EQ(out.str(),
            "Usage of tavik kv put:\n"
            "  -addr URL\n"
            "    \tTavik HTTP API base URL (default \"http://127.0.0.1:8200\")\n"
            "  -big int\n"
            "    \tsigned (default -5)\n"
            "  -count int\n"
            "    \thow many (default 3)\n"
            "  -field key=value\n"
            "    \ta key=value pair; repeat\n"
            "  -json\n"
            "    \tprint JSON (default true)\n"
            "  -port uint\n"
            "    \tport\n"
            "  -q\tquiet\n"
            "  -q2 string\n"
            "    \tquoted default (default \"quote\\\"d\")\n"
            "  -type string\n"
            "    \tsecret type\n"
            "  -wait duration\n"
            "    \thow long\n"
            "    \tto wait (default 1h30m0s)\n"
            "  -x\tone letter, default shown (default true)\n"
            "  -zero duration\n"
            "    \tno default shown\n");

  // A custom usage replaces the listing, also on errors.
  std::ostringstream out2;
  FlagSet custom("c");
  custom.SetOutput(out2);
  // SetUsage replaces the listing entirely, but the error message is still written before it.
  custom.SetUsage([&] { out2 << "usage: c [-v]\n"; });
  custom.Bool("v", false, "verbose");
  auto st = custom.Parse(std::vector<std::string>{"-nope"});
  ASSERT_FALSE(st);
  EXPECT_EQ(out2.str(), "flag provided but not defined: -nope\nusage: c [-v]\n");
}

TEST(FlagSetTest, UnnamedSetUsageHeader) {
  std::ostringstream out;
  // An empty set name drops "of <name>" from the header.
  FlagSet fs("");
  fs.SetOutput(out);
  fs.Bool("v", false, "verbose");
  fs.Usage();
  EXPECT_EQ(out.str(), "Usage:\n  -v\tverbose\n");
}

TEST(FlagSetTest, VariablesLookupSetAndIsSet) {
  std::ostringstream out;
  FlagSet fs("vars");
  fs.SetOutput(out);
  std::string name = "stale";
  bool flag = true;
  int count = -1;
  std::int64_t big = -1;
  unsigned port = 1;
  std::chrono::nanoseconds wait{1};
  // The *Var forms write the default into the variable at definition, overwriting what it held
  // before.
  fs.StringVar(&name, "name", "def", "");
  fs.BoolVar(&flag, "flag", false, "");
  fs.IntVar(&count, "count", 2, "");
  fs.Int64Var(&big, "big", 3, "");
  fs.UintVar(&port, "port", 4, "");
  fs.DurationVar(&wait, "wait", 5s, "");
  // Defining stores the defaults.
  EXPECT_EQ(name, "def");
  EXPECT_FALSE(flag);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(big, 3);
  EXPECT_EQ(port, 4u);
  EXPECT_EQ(wait, 5s);
  ASSERT_NE(fs.Lookup("wait"), nullptr);
  // def_value is the default in its String form. It stays fixed while value->String() follows
  // later changes.
  EXPECT_EQ(fs.Lookup("wait")->def_value, "5s");
  EXPECT_EQ(fs.Lookup("nope"), nullptr);

  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"-name", "n", "-flag", "-wait=1m", "rest"}));
  EXPECT_EQ(name, "n");
  EXPECT_TRUE(flag);
  EXPECT_EQ(wait, 1min);
  // IsSet reports only flags given on the command line or through Set, not ones still at their
  // default.
  EXPECT_TRUE(fs.IsSet("name"));
  EXPECT_TRUE(fs.IsSet("wait"));
  EXPECT_FALSE(fs.IsSet("count"));
  EXPECT_EQ(fs.Lookup("wait")->value->String(), "1m0s");
  EXPECT_EQ(fs.Lookup("wait")->def_value, "5s");

  // Set parses like the command line and marks the flag as set. On failure it returns the value's
  // bare error without the "invalid value" wrapping, and it prints nothing.
  ASSERT_TRUE(fs.Set("count", "9"));
  EXPECT_EQ(count, 9);
  EXPECT_TRUE(fs.IsSet("count"));
  auto bad = fs.Set("count", "nine");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse error");
  auto missing = fs.Set("nope", "1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such flag -nope");

  std::vector<std::string> names;
  // VisitAll walks every defined flag in name order, whether set or not.
  fs.VisitAll([&](const Flag& f) { names.push_back(f.name); });
  EXPECT_EQ(names, (std::vector<std::string>{"big", "count", "flag", "name", "port", "wait"}));
  EXPECT_EQ(out.str(), "");
}

// A custom boolean value whose Set can fail.
class StrictBool final : public Value {
 public:
  // Fails on anything but "true". The bare -on below succeeds, so a boolean value written without
  // "=" must be given the text "true".
  Status Set(std::string_view text) override {
    if (text != "true") return Fail(std::string("only true"));
    on = true;
    return Ok();
  }
  std::string String() const override { return on ? "true" : "false"; }
  // Reporting IsBool keeps -on from consuming the next argument, so "next" stays positional.
  bool IsBool() const override { return true; }
  bool on = false;
};

TEST(FlagSetTest, CustomBooleanValue) {
  std::ostringstream out;
  FlagSet fs("custom");
  fs.SetOutput(out);
  StrictBool v;
  fs.Var(v, "on", "switch");
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"-on", "next"}));
  EXPECT_TRUE(v.on);
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"next"});
  auto st = fs.Parse(std::vector<std::string>{"-on=false"});
  ASSERT_FALSE(st);
  // The value's own error text follows the standard boolean error prefix.
  EXPECT_EQ(st.error().message(), "invalid boolean value \"false\" for -on: only true");
  // Listed without a placeholder; false is the zero of a boolean.
  EXPECT_NE(out.str().find("Usage of custom:\n  -on\n    \tswitch\n"), std::string::npos) << out.str();
}

TEST(FlagSetTest, MovedSetKeepsItsValues) {
  FlagSet a("a");
  // The pointer from String is still the flag's storage after the move: parsing through b updates
  // it.
  std::string* s = a.String("s", "d", "");
  FlagSet b = std::move(a);
  std::ostringstream out;
  b.SetOutput(out);
  ASSERT_TRUE(b.Parse(std::vector<std::string>{"-s", "v"}));
  EXPECT_EQ(*s, "v");
}

TEST(FlagSetDeathTest, ExitOnErrorExitsTwoOrZeroForHelp) {
  // Each run happens in a child process. kExitOnError makes Parse exit with 2 on an error and 0 on
  // a help request, while a parse that returns normally reaches exit(42).
  auto run = [](std::vector<std::string> args) {
    std::ostringstream out;
    FlagSet fs("exit", ErrorHandling::kExitOnError);
    fs.SetOutput(out);
    fs.Bool("b", false, "");
    (void)fs.Parse(args);
    std::exit(42);  // not reached when the parse fails
  };
  EXPECT_EXIT(run({"-nope"}), ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(run({"-h"}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run({"-b"}), ::testing::ExitedWithCode(42), "");
}

}  // namespace
}  // namespace tavik::cmd
