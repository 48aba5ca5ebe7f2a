// Flags mixed with positionals, the -field flag, @file values and -addr.
#include "cmd/common.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"

namespace tavik::cmd {
namespace {

// Creates a unique directory under the system temp path with mkdtemp, which fills in the XXXXXX in
// place. The destructor removes the directory and everything in it, but only if creation
// succeeded.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavik-cmd-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  std::string Write(const std::string& name, const std::string& content) const {
    const auto p = (path_ / name).string();
    // The temporary ofstream is flushed and closed at the end of the statement, so the file is
    // complete when the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs fn with standard input read from a file holding content.
template <typename Fn>
auto WithStdin(const std::string& content, Fn fn) {
  // The directory outlives fn, so the file stays on disk for the whole call.
  TempDir dir;
  const std::string path = dir.Write("stdin", content);
  // Saves the real standard input with dup, points fd 0 at the file with dup2 and closes the extra
  // descriptor. After fn runs, the saved copy is put back, so later tests read the real stdin
  // again.
  const int saved = ::dup(STDIN_FILENO);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ::dup2(fd, STDIN_FILENO);
  ::close(fd);
  auto result = fn();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  return result;
}

// The flag set of a kv-like command.
struct KVSet {
  // Mirrors the flags of a kv put command. SetOutput runs before any flag is defined, so every
  // parser message lands in output, where the tests check that nothing or exactly the right text
  // was printed.
  KVSet() : fs("tavik kv put") {
    fs.SetOutput(output);
    type = fs.String("type", "kv", "secret type");
    json = fs.Bool("json", false, "print JSON");
    fs.Var(field, "field", "key=value");
    // apiAddr defines -addr on the set and returns a pointer to its value.
    addr = apiAddr(fs);
  }
  // Declared before fs, so it is already constructed when the constructor body hands it to
  // SetOutput.
  std::ostringstream output;
  FlagSet fs;
  fieldFlags field;
  std::string* type;
  bool* json;
  const std::string* addr;
};

TEST(ParseInterleavedFlagsTest, Accepted) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
    std::string type = "kv";
    bool json = false;
  };
  // The first "--" ends flags and is dropped; any later "--" stays positional. A value flag takes
  // the next argument whatever it looks like, even "-x" or "--", while a boolean never takes one.
  // "-" and "" are positionals, and positionals keep their order around flags.
  const Case cases[] = {
      {.args = {}, .positional = {}},
      {.args = {"PATH", "--", "-literal"}, .positional = {"PATH", "-literal"}},
      {.args = {"PATH", "--", "--", "-json"}, .positional = {"PATH", "--", "-json"}},
      {.args = {"--", "-type", "x"}, .positional = {"-type", "x"}},
      {.args = {"a", "-type", "login", "b"}, .positional = {"a", "b"}, .type = "login"},
      {.args = {"-type=-x", "p"}, .positional = {"p"}, .type = "-x"},
      {.args = {"-type", "-x", "p"}, .positional = {"p"}, .type = "-x"},  // value taken as is
      {.args = {"-type", "--", "p"}, .positional = {"p"}, .type = "--"},
      {.args = {"--type=a=b"}, .positional = {}, .type = "a=b"},
      {.args = {"-json", "p"}, .positional = {"p"}, .json = true},
      {.args = {"-json", "false"}, .positional = {"false"}, .json = true},  // never consumes
      {.args = {"p", "-json=false"}, .positional = {"p"}, .json = false},
      {.args = {"p", "--json", "q"}, .positional = {"p", "q"}, .json = true},
      {.args = {"-", "p", "-"}, .positional = {"-", "p", "-"}},
      {.args = {"", "p"}, .positional = {"", "p"}},
      {.args = {"b", "a", "-type", "t", "c"}, .positional = {"b", "a", "c"}, .type = "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    KVSet k;
    // Unlike FlagSet::Parse, this accepts flags after positionals: "a -type login b" yields
    // positionals a and b with type login.
    auto pos = parseInterleavedFlags(k.fs, c.args);
    ASSERT_TRUE(pos) << pos.error().message();
    EXPECT_EQ(*pos, c.positional);
    EXPECT_EQ(*k.type, c.type);
    EXPECT_EQ(*k.json, c.json);
    EXPECT_EQ(k.output.str(), "");
  }
}

TEST(ParseInterleavedFlagsTest, UnknownFlagsFailBeforeParsing) {
  struct Case {
    std::vector<std::string> args;
    std::string written;
  };
  // Unknown flags are found by a scan of every argument before the FlagSet sees any of them. A bad
  // flag anywhere, even last, means no flag gets a value and no usage is printed. "-h" and
  // "--help" count as unknown here, and names are case sensitive ("-Type").
  const Case cases[] = {
      {{"-nope"}, "-nope"},
      {{"p", "-nope"}, "-nope"},              // also after a positional
      {{"p", "--nope=1", "-json"}, "--nope=1"},
      {{"-h"}, "-h"},                        // no help request here
      {{"--help"}, "--help"},
      {{"-=x"}, "-=x"},
      {{"-json", "-type", "t", "-Type"}, "-Type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    KVSet k;
    auto pos = parseInterleavedFlags(k.fs, c.args);
    ASSERT_FALSE(pos);
    // The hint suggests "--" because a positional such as "-x" would otherwise be read as a flag.
    EXPECT_EQ(pos.error().message(),
              "unknown flag " + c.written + " (use -- before values that start with -)");
    EXPECT_FALSE(pos.error().Is(kErrHelp));
    EXPECT_EQ(k.output.str(), "");  // nothing reached the parser
    EXPECT_FALSE(*k.json);
    EXPECT_EQ(*k.type, "kv");
  }
}

TEST(ParseInterleavedFlagsTest, ParserErrorsComeBackUnchanged) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Once the scan passes, errors come from FlagSet::Parse itself. Its message is returned
  // untouched, and it also prints that message followed by the usage listing.
  const Case cases[] = {
      {{"p", "-type"}, "flag needs an argument: -type"},  // value flag last, alone
      {{"-json=maybe", "p"}, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"---type", "x"}, "bad flag syntax: ---type"},
      {{"-field", "novalue"},
       "invalid value \"novalue\" for flag -field: expected key=value, got \"novalue\"; pass -field "
       "key=value or -field key=@file (@@ for literal @)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    KVSet k;
    auto pos = parseInterleavedFlags(k.fs, c.args);
    ASSERT_FALSE(pos);
    EXPECT_EQ(pos.error().message(), c.message);
    EXPECT_TRUE(k.output.str().starts_with(c.message + "\nUsage of tavik kv put:\n")) << k.output.str();
  }
}

TEST(ParseInterleavedFlagsTest, RepeatedFieldFlags) {
  KVSet k;
  // -field can repeat, and each occurrence goes through fieldFlags::Set, which splits at the first
  // "=". So "pass=a=b" stores "a=b", and the later user=bob replaces user=alice.
  auto pos = parseInterleavedFlags(
      k.fs, std::vector<std::string>{"p", "-field", "user=alice", "-field=pass=a=b", "--field", "user=bob"});
  ASSERT_TRUE(pos) << pos.error().message();
  EXPECT_EQ(*pos, std::vector<std::string>{"p"});
  EXPECT_EQ(k.field.values(),
            (std::map<std::string, std::string>{{"pass", "a=b"}, {"user", "bob"}}));
}

TEST(FlagNamesTest, BaseNameAndTakesValue) {
  struct Case {
    std::string arg;
    std::string base;
  };
  // flagBaseName drops any run of leading dashes and everything from the first "=": "--a=b=c"
  // gives "a". It needs no dash at all ("a=b" gives "a") and returns "" when no name is left.
  const Case cases[] = {
      {"-a", "a"},   {"--a", "a"},       {"---a", "a"}, {"-a=b", "a"}, {"--a=b=c", "a"},
      {"-", ""},     {"--", ""},         {"-=x", ""},   {"a=b", "a"},  {"", ""},
      {"-a-b", "a-b"}, {"--=", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(flagBaseName(c.arg), c.base) << c.arg;

  KVSet k;
  // A custom Value that reports IsBool, showing that flagTakesValue asks the value, not the kind
  // of flag.
  class OnOff final : public Value {
   public:
    Status Set(std::string_view) override { return Ok(); }
    std::string String() const override { return ""; }
    bool IsBool() const override { return true; }
  } onoff;
  k.fs.Var(onoff, "on", "");
  // True means the flag consumes the following argument when written without "="; undefined and
  // empty names answer false.
  EXPECT_TRUE(flagTakesValue(k.fs, "type"));
  EXPECT_TRUE(flagTakesValue(k.fs, "addr"));
  EXPECT_TRUE(flagTakesValue(k.fs, "field"));  // custom values take one
  EXPECT_FALSE(flagTakesValue(k.fs, "json"));
  EXPECT_FALSE(flagTakesValue(k.fs, "on"));    // custom boolean
  EXPECT_FALSE(flagTakesValue(k.fs, "nope"));
  EXPECT_FALSE(flagTakesValue(k.fs, ""));
}

TEST(ApiAddrTest, DefaultFromEnvironment) {
  // setenv and unsetenv below can invalidate the pointer getenv returned, so the old value is
  // copied into a string before the loop changes anything.
  const char* saved = std::getenv("TAVIK_ADDR");
  const std::string saved_value = saved != nullptr ? saved : "";
  struct Case {
    const char* env;  // null: unset
    std::string def;
  };
  // apiAddr reads the default from TAVIK_ADDR when it defines the flag. An empty variable counts
  // as unset and falls back to the local address.
  const Case cases[] = {
      {nullptr, "http://127.0.0.1:8200"},
      {"", "http://127.0.0.1:8200"},
      {"https://vault.example:8200", "https://vault.example:8200"},
  };
  for (const auto& c : cases) {
    if (c.env == nullptr) {
      ::unsetenv("TAVIK_ADDR");
    } else {
      ::setenv("TAVIK_ADDR", c.env, 1);
    }
    std::ostringstream out;
    FlagSet fs("x");
    fs.SetOutput(out);
    const std::string* addr = apiAddr(fs);
    EXPECT_EQ(*addr, c.def);
    ASSERT_NE(fs.Lookup("addr"), nullptr);
    EXPECT_EQ(fs.Lookup("addr")->usage, "Tavik HTTP API base URL");
    // An explicit -addr still overrides the default taken from the environment.
    ASSERT_TRUE(fs.Parse(std::vector<std::string>{"-addr", "http://[::1]:1"}));
    EXPECT_EQ(*addr, "http://[::1]:1");
  }
  // Puts TAVIK_ADDR back as it was, so later tests in this process see the original environment.
  if (saved != nullptr) {
    ::setenv("TAVIK_ADDR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TAVIK_ADDR");
  }
}

TEST(ResolveAtFileTest, Values) {
  TempDir dir;
  const std::string with_newline = dir.Write("pw", "s3cret\n");
  const std::string binary = dir.Write("bin", std::string("a\0b\r\n\xff", 6));
  const std::string empty = dir.Write("empty", "");
  const std::string at = dir.Write("@at", "at file");
  struct Case {
    std::string text;
    std::string want;
  };
  // Only a leading single "@" names a file, which is read in full with nothing trimmed, NUL and CR
  // bytes included. "@@" strips exactly one "@", so "@@@x" gives "@@x", and an "@" elsewhere is
  // literal. A file whose own name begins with "@" is read normally as part of its full path.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"x@y", "x@y"},
      {"@@", "@"},
      {"@@x", "@x"},
      {"@@@x", "@@x"},
      {"@@" + with_newline, "@" + with_newline},  // escaped: not read
      {"@" + with_newline, "s3cret\n"},           // nothing trimmed
      {"@" + binary, std::string("a\0b\r\n\xff", 6)},
      {"@" + empty, ""},
      {"@" + at, "at file"},
  };
  for (const auto& c : cases) {
    auto got = resolveAtFile(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ResolveAtFileTest, Errors) {
  TempDir dir;
  const std::string missing = dir.Path("missing");
  const std::string directory = dir.path().string();
  struct Case {
    std::string text;
    std::string message;
  };
  // Errors read "open <path>: <reason>" or "read <path>: <reason>". A bare "@" tries to open the
  // empty path, and a directory opens but fails on read.
  const Case cases[] = {
      {"@" + missing, "open " + missing + ": no such file or directory"},
      {"@", "open : no such file or directory"},
      {"@" + directory, "read " + directory + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto got = resolveAtFile(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(ResolveAtFileTest, StandardInput) {
  // Larger than any single read, with a trailing newline and a NUL.
  std::string big(300000, 'z');
  // Appending with an explicit length of 5 keeps the embedded NUL, which a plain C string literal
  // would cut off.
  big += std::string("\0end\n", 5);
  // "@-" reads standard input to its end; WithStdin points it at a file here.
  auto got = WithStdin(big, [] { return resolveAtFile("@-"); });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, big);

  // Empty standard input yields an empty value, not an error.
  auto empty = WithStdin("", [] { return resolveAtFile("@-"); });
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "");

  // "@@-" is the literal text "@-", not standard input.
  auto literal = WithStdin("unused", [] { return resolveAtFile("@@-"); });
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, "@-");
}

TEST(FieldFlagsTest, SetAndString) {
  TempDir dir;
  const std::string file = dir.Write("secret", "line1\nline2\n");
  fieldFlags f;
  // A fresh set is empty and prints as "".
  EXPECT_EQ(f.String(), "");
  EXPECT_TRUE(f.empty());

  ASSERT_TRUE(f.Set("user=alice"));
  ASSERT_TRUE(f.Set(" note  =  keep spaces "));  // key trimmed, value not
  ASSERT_TRUE(f.Set("url=a=b=c"));             // split at the first "="
  ASSERT_TRUE(f.Set("empty="));
  ASSERT_TRUE(f.Set("at=@@x"));
  ASSERT_TRUE(f.Set("file=@" + file));
  ASSERT_TRUE(f.Set("\xc2\xa0wide\xe3\x80\x80=u"));  // Unicode spaces around the key
  ASSERT_TRUE(f.Set("user=bob"));                    // later value wins
  // values() is an ordered map, so this comparison holds whatever order the Set calls came in.
  EXPECT_EQ(f.values(), (std::map<std::string, std::string>{
                            {"at", "@x"},
                            {"empty", ""},
                            {"file", "line1\nline2\n"},
                            {"note", "  keep spaces "},
                            {"url", "a=b=c"},
                            {"user", "bob"},
                            {"wide", "u"},
                        }));

  // String joins key=value with "," in no fixed order.
  std::set<std::string> parts;
  // Splitting on "," only works because none of the values above contains a comma.
  std::string s = f.String();
  std::size_t start = 0;
  for (std::size_t comma; (comma = s.find(',', start)) != std::string::npos; start = comma + 1) {
    parts.insert(s.substr(start, comma - start));
  }
  parts.insert(s.substr(start));
  EXPECT_EQ(parts, (std::set<std::string>{"at=@x", "empty=", "file=line1\nline2\n",
                                          "note=  keep spaces ", "url=a=b=c", "user=bob", "wide=u"}));

  fieldFlags stdin_field;
  // A field value of "@-" reads standard input through resolveAtFile, and the newline is kept.
  auto st = WithStdin("from stdin\n", [&] { return stdin_field.Set("k=@-"); });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(stdin_field.values().at("k"), "from stdin\n");
}

TEST(FieldFlagsTest, Errors) {
  TempDir dir;
  const std::string missing = dir.Path("missing");
  struct Case {
    std::string text;
    std::string message;
  };
  // Builds the exact message Set gives for text with no "=" or with a key that is empty once
  // trimmed. %q quotes the text as given, untrimmed.
  auto shape = [](const std::string& text) {
    return Sprintf(
        "expected key=value, got %q; pass -field key=value or -field key=@file (@@ for literal @)",
        text);
  };
  // "=v" and the whitespace-only keys fail because the key trims to nothing, Unicode spaces
  // included. A missing @file gives the open error alone, without the key=value hint.
  const Case cases[] = {
      {"novalue", shape("novalue")},
      {"", shape("")},
      {"=v", shape("=v")},
      {" \t=v", shape(" \t=v")},
      {"\xe3\x80\x80=v", shape("\xe3\x80\x80=v")},
      {"k=@" + missing, "open " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    fieldFlags f;
    // The earlier keep=1 shows that a failed Set keeps existing entries and adds nothing.
    ASSERT_TRUE(f.Set("keep=1"));
    auto st = f.Set(c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(f.values(), (std::map<std::string, std::string>{{"keep", "1"}}));  // unchanged
  }
}

}  // namespace
}  // namespace tavik::cmd
