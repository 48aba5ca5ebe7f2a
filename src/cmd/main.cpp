/*
 * Dispatches a tavik command line. Main copies the arguments after the program name into strings
 * and calls Run. Run answers version and help itself, and picks a handler for any other first word
 * from the table in Commands, passing it the remaining words. Main then flushes both standard
 * streams and returns Run's status. An empty or unknown command prints the usage and gives exit
 * status 2.
 */
#include <algorithm>
#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "cmd/common.h"
#include "cmd/kv.h"
#include "cmd/operator.h"
#include "cmd/server.h"
#include "cmd/tavik.h"

namespace tavik::cmd {

namespace {

// This is a linear search; the lists it gets are only a few words long.
bool OneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

std::span<const Command> Commands() {
  // One line per command: {"word", handler}. A handler taking (args, out,
  // err) is given the streams of Run.
  static const std::vector<Command> table = {
      {"server", cmdServer},
      {"status", cmdStatus},
      {"unseal", cmdUnseal},
      {"seal", cmdSeal},
      {"operator", cmdOperator},
      {"kv", cmdKV},
  };
  return table;
}

int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsageText;
    return 2;
  }
  const std::string& word = args.front();
  // Commands that talk to one server through the process-wide HTTP client
  // trust TAVIK_CACERT before they start.
  if (OneOf(word, {"kv", "seal", "backup", "status", "unseal"})) {
    // A failure here ends the run with status 1 before any handler is looked up.
    if (auto st = trustTavikCA(); !st) {
      err << Sprintf("tavik: %v\n", st.error());
      return 1;
    }
  }
  if (OneOf(word, {"version", "-version", "--version", "-V"})) {
    out << Sprintf("tavik %s\n", kVersion);
    return 0;
  }
  if (OneOf(word, {"-h", "help", "--help"})) {
    err << kUsageText;
    return 0;
  }
  // The handler never sees the command word: for ["kv","get","a"] it gets ["get","a"].
  const auto rest = args.subspan(1);
  for (const Command& c : Commands()) {
    if (c.word != word) continue;
    // A handler with streams is preferred, so tests can pass their own out and err through Run.
    if (c.with_streams != nullptr) return c.with_streams(rest, out, err);
    return c.plain(rest);
  }
  err << Sprintf("tavik: unknown command %q\n", word);
  err << kUsageText;
  return 2;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int status = Run(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return status;
}

}  // namespace tavik::cmd
