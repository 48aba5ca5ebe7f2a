// Facilities shared by the client commands: the -addr flag, flags mixed
// with positional arguments, the repeatable -field flag and its @file values,
// trust in an operator's CA bundle, and the "usage" error kind.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/flags.h"
#include "httpclient/transport.h"

namespace tavik::cmd {

// Marks an error in the command line: a dispatcher that finds it answers
// with exit status 2 and its usage text (any other error: status 1).
inline constexpr ErrorKind kUsage{"usage"};

// Defines the -addr flag (the API base URL) on fs. Its default is
// TAVIK_ADDR when set and not empty, else "http://127.0.0.1:8200". The
// returned holder is valid after parsing, for the life of fs.
const std::string* apiAddr(FlagSet& fs);

// Parses args with flags allowed before, between and after the positional
// arguments, and returns the positional arguments in order. "--" ends the
// flags; an argument that is empty, is "-", or does not begin with "-" is
// positional; a value flag written without "=" takes the next argument
// whatever it looks like. An argument naming no flag of fs fails with
// "unknown flag ARG (use -- before values that start with -)".
Result<std::vector<std::string>> parseInterleavedFlags(FlagSet& fs,
                                                       std::span<const std::string> args);

// The argument without all its leading dashes, cut before the first "=".
std::string flagBaseName(std::string_view arg);

// Whether fs defines a flag of that name that takes a value (not a boolean).
bool flagTakesValue(const FlagSet& fs, std::string_view name);

// The value rule of -field: "@@x" gives "@x", "@-" all of standard input,
// "@path" the whole content of the file (byte for byte), anything else
// itself.
Result<std::string> resolveAtFile(std::string_view text);

// The value of a repeatable -field key=value flag: key to value, a key given
// twice keeps the later value. Values may be secrets: they are wiped when
// replaced and when the flag is destroyed.
class fieldFlags final : public Value {
 public:
  fieldFlags() = default;
  fieldFlags(const fieldFlags&) = delete;
  fieldFlags& operator=(const fieldFlags&) = delete;
  ~fieldFlags() override;

  Status Set(std::string_view text) override;
  // "key=value" of every entry joined with ","; empty when nothing was set.
  std::string String() const override;

  const std::map<std::string, std::string>& values() const { return values_; }
  bool empty() const { return values_.empty(); }

 private:
  std::map<std::string, std::string> values_;
};

// Client TLS settings for a CA bundle file: TLS 1.2 at least, and trust in
// every PEM certificate of the file besides the system's roots. An empty
// path gives the system's roots alone.
Result<httpclient::ClientTLS> tlsConfig(std::string_view path);

// Makes the process-wide default transport trust the bundle named by
// TAVIK_CACERT, if set. Fails with "TAVIK_CACERT: ..." when the bundle is
// unusable and "unexpected default transport" when another kind of default
// transport was installed.
Status trustTavikCA();

}  // namespace tavik::cmd
