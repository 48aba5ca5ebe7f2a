/*
 * Implements the FlagSet from the header, along with typed flag values, their number and boolean
 * parsers, the usage listing and the argument parser. Each definition method builds a Holder-based
 * value and passes it to Own. Define then records the value in formal_ under its name, together
 * with its String() at that moment as the default text. Parse copies the arguments into args_ and
 * calls ParseOne until the flags end or an error occurs. Each consumed flag is erased from args_,
 * stored by its value's Set and noted in actual_. Every error passes through Failf, which prints
 * the message and then the usage.
 */
#include "cmd/flags.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "base/duration.h"
#include "base/format.h"

namespace tavik::cmd {

namespace {

// Errors of the number and boolean parsers, as the usage messages show them.
Error ParseError() { return Error(std::string("parse error")); }
Error RangeError() { return Error(std::string("value out of range")); }

// Sets the 0x20 bit. This lowers ASCII capitals and leaves lower-case letters and digits
// unchanged; other characters never land in a to z, so the callers' range checks still reject
// them.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits, or follow a base prefix.
bool UnderscoreOK(std::string_view s) {
  // Starting at '^' makes a leading underscore fail, because an underscore needs the previous
  // class to be a digit or prefix.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // A base prefix counts as a digit, so 0x_FF passes; the letters a to f count as digits only
  // after 0x.
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must be followed by a digit. 1_x fails here, while x_1 fails at the underscore
    // because x left the state at '!'.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned integer with a base prefix (0x, 0o, 0b, or a leading 0 for octal)
// and digit-separating underscores, at most max.
Result<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t max) {
  std::string_view s = text;
  if (s.empty()) return Fail(ParseError());
  unsigned base = 10;
  // A lone 0 takes the octal branch, leaves nothing to read and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return Fail(ParseError());
    }
    if (d >= base) return Fail(ParseError());
    // Checks that n*base+d stays within max without overflowing. With max 2147483647, n 214748364
    // and d 8 in base 10, (max-8)/10 is 214748363, so 2147483648 is refused as out of range.
    if (n > (max - d) / base) return Fail(RangeError());
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(text)) return Fail(ParseError());
  return n;
}

// Signed integer in [min, max] with an optional sign.
Result<std::int64_t> ParseSigned(std::string_view text, std::int64_t min, std::int64_t max) {
  if (text.empty()) return Fail(ParseError());
  std::string_view s = text;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The negative limit is -min, computed as -(min+1)+1 because -min itself overflows. For int, min
  // -2147483648 gives a limit of 2147483648, one more than max.
  const std::uint64_t limit = negative ? static_cast<std::uint64_t>(-(min + 1)) + 1
                                       : static_cast<std::uint64_t>(max);
  auto u = ParseUnsigned(s, limit);
  if (!u) return Fail(u.error());
  if (negative) {
    if (*u == 0) return std::int64_t{0};
    // Zero returned early above because u-1 would wrap. Negating u-1 and then subtracting 1 keeps
    // int64's minimum reachable: u 9223372036854775808 becomes -9223372036854775807 - 1.
    return -static_cast<std::int64_t>(*u - 1) - 1;
  }
  return static_cast<std::int64_t>(*u);
}

Result<bool> ParseBool(std::string_view s) {
  // Only these exact spellings are accepted; mixed case such as tRUE is a parse error.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return Fail(ParseError());
}

// The built-in kinds: they know their type name and zero value for the
// usage listing.
class BuiltinValue : public Value {
 public:
  // Used as the placeholder in the listing; an empty name, as for booleans, shows none.
  virtual std::string_view TypeName() const = 0;
  virtual std::string_view ZeroText() const = 0;
  virtual bool QuoteDefault() const { return false; }
};

// Holds T in its own storage unless given a variable of the caller.
template <typename T>
class Holder : public BuiltinValue {
 public:
  // own_ is declared before p_, so it exists when p_ points at it. def is written at construction,
  // so a caller's variable already holds def when Define records String() as the default text.
  Holder(T* p, T def) : p_(p != nullptr ? p : &own_) { *p_ = std::move(def); }
  T* ptr() { return p_; }

 protected:
  T own_{};
  T* p_;
};

class StringValue final : public Holder<std::string> {
 public:
  using Holder::Holder;
  Status Set(std::string_view text) override {
    p_->assign(text);
    return Ok();
  }
  std::string String() const override { return *p_; }
  std::string_view TypeName() const override { return "string"; }
  std::string_view ZeroText() const override { return ""; }
  bool QuoteDefault() const override { return true; }
};

class BoolValue final : public Holder<bool> {
 public:
  using Holder::Holder;
  Status Set(std::string_view text) override {
    auto v = ParseBool(text);
    if (!v) return Fail(v.error());
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBool() const override { return true; }
  std::string_view TypeName() const override { return ""; }
  std::string_view ZeroText() const override { return "false"; }
};

template <typename T>
class IntValue final : public Holder<T> {
 public:
  using Holder<T>::Holder;
  Status Set(std::string_view text) override {
    // The limits come from T, so an int flag rejects 2147483648 as out of range before the
    // narrowing cast.
    auto v = ParseSigned(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!v) return Fail(v.error());
    *this->p_ = static_cast<T>(*v);
    return Ok();
  }
  std::string String() const override { return Sprintf("%d", *this->p_); }
  std::string_view TypeName() const override { return "int"; }
  std::string_view ZeroText() const override { return "0"; }
};

class UintValue final : public Holder<unsigned> {
 public:
  using Holder::Holder;
  Status Set(std::string_view text) override {
    // No sign is accepted, so -1 is a parse error rather than a wrapped value.
    auto v = ParseUnsigned(text, std::numeric_limits<unsigned>::max());
    if (!v) return Fail(v.error());
    *p_ = static_cast<unsigned>(*v);
    return Ok();
  }
  std::string String() const override { return Sprintf("%d", *p_); }
  std::string_view TypeName() const override { return "uint"; }
  std::string_view ZeroText() const override { return "0"; }
};

class DurationValue final : public Holder<std::chrono::nanoseconds> {
 public:
  using Holder::Holder;
  Status Set(std::string_view text) override {
    auto v = ParseDuration(text);
    if (!v) return Fail(ParseError());
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string_view TypeName() const override { return "duration"; }
  std::string_view ZeroText() const override { return "0s"; }
};

// The placeholder name and help text of a flag in the listing: a name in
// back quotes inside the help text is the placeholder (quotes removed),
// else the kind of the value ("value" for custom kinds, none for booleans).
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  // Only the first pair of back quotes counts. The usage "read `file` first" gives placeholder
  // file and help "read file first".
  const std::string& usage = flag.usage;
  const auto open = usage.find('`');
  if (open != std::string::npos) {
    const auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  std::string name = "value";
  if (const auto* b = dynamic_cast<const BuiltinValue*>(flag.value)) {
    name = std::string(b->TypeName());
  } else if (flag.value->IsBool()) {
    name.clear();
  }
  return {name, usage};
}

std::string ReplaceNewlines(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      // Continuation lines get the same four spaces and tab as the first help line, so multi-line
      // help stays aligned.
      out += "\n    \t";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling), output_(&std::cerr) {}
FlagSet::~FlagSet() = default;
FlagSet::FlagSet(FlagSet&&) noexcept = default;
FlagSet& FlagSet::operator=(FlagSet&&) noexcept = default;

void FlagSet::Define(Value& value, std::string_view name, std::string_view usage) {
  if (formal_.contains(name)) {
    // A second definition is a bug in the program, not an input error.
    std::fprintf(stderr, "%s flag redefined: %.*s\n", name_.c_str(), static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  // def_value is taken from String() now. For built-in kinds this is the constructor's def; for
  // Var it is whatever the custom value holds at definition.
  Flag f{.name = std::string(name), .usage = std::string(usage), .value = &value,
         .def_value = value.String()};
  formal_.emplace(f.name, std::move(f));
}

// Define runs first and aborts on a duplicate name. Only the unique_ptr moves, not the object, so
// pointers into the value stay valid.
void FlagSet::Own(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  Define(*value, name, usage);
  owned_.push_back(std::move(value));
}

// nullptr makes the value store into its own member. The pointer is taken before ownership passes
// to owned_ and stays valid for the set's life.
std::string* FlagSet::String(std::string_view name, std::string_view def, std::string_view usage) {
  auto v = std::make_unique<StringValue>(nullptr, std::string(def));
  auto* p = v->ptr();
  Own(std::move(v), name, usage);
  return p;
}

bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  auto v = std::make_unique<BoolValue>(nullptr, def);
  auto* p = v->ptr();
  Own(std::move(v), name, usage);
  return p;
}

int* FlagSet::Int(std::string_view name, int def, std::string_view usage) {
  auto v = std::make_unique<IntValue<int>>(nullptr, def);
  auto* p = v->ptr();
  Own(std::move(v), name, usage);
  return p;
}

std::int64_t* FlagSet::Int64(std::string_view name, std::int64_t def, std::string_view usage) {
  auto v = std::make_unique<IntValue<std::int64_t>>(nullptr, def);
  auto* p = v->ptr();
  Own(std::move(v), name, usage);
  return p;
}

unsigned* FlagSet::Uint(std::string_view name, unsigned def, std::string_view usage) {
  auto v = std::make_unique<UintValue>(nullptr, def);
  auto* p = v->ptr();
  Own(std::move(v), name, usage);
  return p;
}

std::chrono::nanoseconds* FlagSet::Duration(std::string_view name, std::chrono::nanoseconds def,
                                            std::string_view usage) {
  auto v = std::make_unique<DurationValue>(nullptr, def);
  auto* p = v->ptr();
  Own(std::move(v), name, usage);
  return p;
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view def,
                        std::string_view usage) {
  Own(std::make_unique<StringValue>(p, std::string(def)), name, usage);
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  Own(std::make_unique<BoolValue>(p, def), name, usage);
}

void FlagSet::IntVar(int* p, std::string_view name, int def, std::string_view usage) {
  Own(std::make_unique<IntValue<int>>(p, def), name, usage);
}

void FlagSet::Int64Var(std::int64_t* p, std::string_view name, std::int64_t def,
                       std::string_view usage) {
  Own(std::make_unique<IntValue<std::int64_t>>(p, def), name, usage);
}

void FlagSet::UintVar(unsigned* p, std::string_view name, unsigned def, std::string_view usage) {
  Own(std::make_unique<UintValue>(p, def), name, usage);
}

void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                          std::chrono::nanoseconds def, std::string_view usage) {
  Own(std::make_unique<DurationValue>(p, def), name, usage);
}

void FlagSet::Var(Value& value, std::string_view name, std::string_view usage) {
  Define(value, name, usage);
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// Nothing is printed on failure, since Failf is not used. The name enters actual_ only after Set
// succeeds, so IsSet stays false after a rejected value.
Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Fail(Errorf("no such flag -%s", name));
  if (auto st = it->second.value->Set(value); !st) return st;
  actual_.insert(std::string(name));
  return Ok();
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.contains(name); }

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + flag.name;
    auto [placeholder, usage] = UnquoteUsage(flag);
    if (!placeholder.empty()) line += " " + placeholder;
    // A one-letter boolean keeps its help on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += ReplaceNewlines(usage);
    const auto* builtin = dynamic_cast<const BuiltinValue*>(flag.value);
    // Custom kinds: an empty text (or false, for a boolean) is their zero.
    const bool zero = builtin != nullptr
                          ? flag.def_value == builtin->ZeroText()
                          : flag.def_value.empty() || (flag.value->IsBool() && flag.def_value == "false");
    if (!zero) {
      if (builtin != nullptr && builtin->QuoteDefault()) {
        line += Sprintf(" (default %q)", flag.def_value);
      } else {
        line += Sprintf(" (default %v)", flag.def_value);
      }
    }
    line += "\n";
    *output_ << line;
  }
}

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    *output_ << "Usage:\n";
  } else {
    *output_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

Error FlagSet::Failf(std::string message) {
  *output_ << message << "\n";
  Usage();
  return Error(std::move(message));
}

// An argument shorter than two characters, or not starting with '-', ends the flags and stays in
// args_, so a lone - is positional. A flag is erased from args_ only after its syntax passes, so
// ---x or -=x stays in place when the error returns.
Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Failf(Sprintf("bad flag syntax: %s", s)));
  }
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // The search starts at 1 because name[0] cannot be '='. Everything after the first '=' is the
  // value, so -a=b=c gives b=c, and -a= gives an empty value that still counts as given.
  if (const auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Help is built in only when no flag of that name exists. The usage is printed without a
    // message, and kErrHelp does not go through Failf.
    if (name == "help" || name == "h") {
      Usage();
      return Fail(kErrHelp);
    }
    return Fail(Failf(Sprintf("flag provided but not defined: -%s", name)));
  }
  Value& v = *it->second.value;
  // A boolean never takes the next argument. In -v false, v becomes true and false stays as the
  // first positional.
  if (v.IsBool()) {
    if (has_value) {
      if (auto st = v.Set(value); !st) {
        return Fail(Failf(Sprintf("invalid boolean value %q for -%s: %v", value, name, st.error())));
      }
    } else if (auto st = v.Set("true"); !st) {
      return Fail(Failf(Sprintf("invalid boolean flag %s: %v", name, st.error())));
    }
  } else {
    // The next argument is taken even if it starts with '-', so -addr -json sets addr to -json.
    if (!has_value && !args_.empty()) {
      value = args_.front();
      has_value = true;
      args_.erase(args_.begin());
    }
    if (!has_value) return Fail(Failf(Sprintf("flag needs an argument: -%s", name)));
    if (auto st = v.Set(value); !st) {
      return Fail(Failf(Sprintf("invalid value %q for flag -%s: %v", value, name, st.error())));
    }
  }
  actual_.insert(name);
  return true;
}

// parsed_ is set before parsing, so Parsed() is true even after a failure. actual_ is not cleared,
// so a second Parse adds to the names recorded by the first.
Status FlagSet::Parse(std::span<const std::string> args) {
  parsed_ = true;
  args_.assign(args.begin(), args.end());
  for (;;) {
    auto seen = ParseOne();
    if (seen && *seen) continue;
    if (seen) return Ok();
    if (handling_ == ErrorHandling::kExitOnError) {
      // std::exit runs no destructors of local objects, so a buffered stream given to SetOutput is
      // flushed first.
      output_->flush();
      std::exit(seen.error().Is(kErrHelp) ? 0 : 2);
    }
    return Fail(seen.error());
  }
}

}  // namespace tavik::cmd
