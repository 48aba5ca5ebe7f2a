// Fuzzes the command-line parser: the input is split at NUL bytes into
// arguments for parseInterleavedFlags over a set with string, bool, int and
// duration flags.
// Checks: the positional arguments come out in their order, as a
// subsequence of the input; without any argument that starts with "-" they
// are the whole input; the parsed values, written back as "-name=value"
// flags ahead of "--" and the positional arguments, parse to the same
// values and positional arguments.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "base/duration.h"
#include "cmd/common.h"
#include "cmd/flags.h"

namespace {

using namespace tavik;

using tavik::fuzz::Check;

struct Set {
  std::ostringstream out;
  cmd::FlagSet fs{"fuzz", cmd::ErrorHandling::kContinueOnError};
  std::string* addr;
  bool* json;
  int* n;
  std::chrono::nanoseconds* d;
  Set() {
    fs.SetOutput(out);
    addr = fs.String("addr", "http://127.0.0.1:8200", "address");
    json = fs.Bool("json", false, "JSON output");
    n = fs.Int("n", 3, "count");
    d = fs.Duration("d", std::chrono::seconds(5), "timeout");
  }
};

bool IsSubsequence(const std::vector<std::string>& sub, const std::vector<std::string>& all) {
  std::size_t j = 0;
  for (const auto& a : all) {
    if (j < sub.size() && sub[j] == a) ++j;
  }
  return j == sub.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  bool dashed = false;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(start, end - start));
    if (args.back().size() > 1 && args.back()[0] == '-') dashed = true;
    start = end + 1;
    if (args.size() > 64) break;
  }

  Set a;
  auto pos = cmd::parseInterleavedFlags(a.fs, args);
  if (!dashed) Check(pos.has_value() && *pos == args);
  if (!pos) return 0;
  Check(IsSubsequence(*pos, args));

  std::vector<std::string> again = {"-addr=" + *a.addr, std::string("-json=") + (*a.json ? "true" : "false"),
                                    "-n=" + std::to_string(*a.n), "--d=" + FormatDuration(*a.d), "--"};
  again.insert(again.end(), pos->begin(), pos->end());
  Set b;
  auto pos2 = cmd::parseInterleavedFlags(b.fs, again);
  Check(pos2.has_value() && *pos2 == *pos);
  Check(*b.addr == *a.addr && *b.json == *a.json && *b.n == *a.n && *b.d == *a.d);
  return 0;
}
