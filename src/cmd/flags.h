// Single-dash command-line flags.
//
// A FlagSet holds named flags and parses an argument list:
//
//   cmd::FlagSet fs("tavik kv get", cmd::ErrorHandling::kContinueOnError);
//   const bool* json = fs.Bool("json", false, "print the secret as JSON");
//   const std::string* addr = fs.String("addr", "http://127.0.0.1:8200", "API base URL");
//   if (auto st = fs.Parse(args); !st) return 2;   // message and usage already printed
//   use(*json, *addr, fs.Args());
//
// Syntax: -name or --name; a value flag takes its value after "=" in the same
// argument or as the next argument; a boolean flag takes no next argument
// (-name sets it true, -name=false sets it false). Parsing stops at the first
// argument that is not a flag; "--" ends the flags and is dropped. When the set
// defines no flag "h" or "help", -h/-help print the usage listing and fail with
// the "flag: help requested" error (kErrHelp).
//
// On every parse error the message and then the usage listing are printed to
// the set's output, and the error is returned (kContinueOnError) or the
// process exits with status 2, or 0 for a help request (kExitOnError).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::cmd {

// The error of a help request (-h or -help without such a flag defined).
inline constexpr ErrorKind kErrHelp{"flag: help requested"};

// Value is the dynamic value of a flag. Set parses and stores one occurrence
// of the flag; String gives the current value as text (used for the default
// shown by the usage listing). A Value whose IsBool is true takes no
// separate argument: a bare flag calls Set("true").
class Value {
 public:
  virtual ~Value() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual bool IsBool() const { return false; }
};

// Flag describes one defined flag.
struct Flag {
  std::string name;
  std::string usage;      // help text
  Value* value = nullptr;  // never null for a defined flag
  std::string def_value;  // the default value as text
};

enum class ErrorHandling {
  kContinueOnError,  // Parse returns the error
  kExitOnError,      // Parse exits the process: 0 for a help request, else 2
};

class FlagSet {
 public:
  explicit FlagSet(std::string name, ErrorHandling handling = ErrorHandling::kContinueOnError);
  ~FlagSet();
  FlagSet(FlagSet&&) noexcept;
  FlagSet& operator=(FlagSet&&) noexcept;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }
  ErrorHandling error_handling() const { return handling_; }

  // Where messages and the usage listing go; std::cerr unless set.
  std::ostream& output() const { return *output_; }
  void SetOutput(std::ostream& out) { output_ = &out; }

  // Definitions. The returned pointer holds the flag's value; it stays valid
  // for the life of the set. Defining a name twice is a programming error
  // and aborts.
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  bool* Bool(std::string_view name, bool def, std::string_view usage);
  int* Int(std::string_view name, int def, std::string_view usage);
  std::int64_t* Int64(std::string_view name, std::int64_t def, std::string_view usage);
  unsigned* Uint(std::string_view name, unsigned def, std::string_view usage);
  std::chrono::nanoseconds* Duration(std::string_view name, std::chrono::nanoseconds def,
                                     std::string_view usage);

  // The same, storing into a variable of the caller (which must outlive the set).
  void StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  void IntVar(int* p, std::string_view name, int def, std::string_view usage);
  void Int64Var(std::int64_t* p, std::string_view name, std::int64_t def, std::string_view usage);
  void UintVar(unsigned* p, std::string_view name, unsigned def, std::string_view usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string_view name, std::chrono::nanoseconds def,
                   std::string_view usage);

  // A flag with a custom value (which must outlive the set); its current
  // String() is recorded as the default.
  void Var(Value& value, std::string_view name, std::string_view usage);

  // Parses the arguments (without the command words before them).
  Status Parse(std::span<const std::string> args);
  bool Parsed() const { return parsed_; }
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // The defined flag of that name, or null.
  const Flag* Lookup(std::string_view name) const;
  // Sets a defined flag as if it had been given on the command line.
  Status Set(std::string_view name, std::string_view value);
  // Whether the flag was given in the arguments parsed (or Set).
  bool IsSet(std::string_view name) const;

  // Every defined flag, sorted by name.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // Prints the listing of the flags: one entry per flag, sorted by name,
  // with its help text and its default unless that is the zero value.
  void PrintDefaults() const;
  // Prints the usage: "Usage of NAME:" and the listing, unless replaced.
  void Usage() const;
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

 private:
  void Define(Value& value, std::string_view name, std::string_view usage);
  void Own(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);
  // Parses one flag; true when it consumed one, false at the end of the flags.
  Result<bool> ParseOne();
  Error Failf(std::string message);

  std::string name_;
  ErrorHandling handling_;
  std::ostream* output_;
  std::function<void()> usage_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string, std::less<>> actual_;  // the flags given
  std::vector<std::unique_ptr<Value>> owned_;  // the values of the built-in flag kinds
  std::vector<std::string> args_;
  bool parsed_ = false;
};

}  // namespace tavik::cmd
