// Fuzzes the duration and timestamp parsers: a parsed duration formats to a
// text that parses back to the same value; an accepted RFC 3339 time formats
// (UTC) to a text that parses back to the same instant, and both parsers
// agree on the whole second.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "base/duration.h"
#include "base/time.h"

using tavik::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto d = ParseDuration(text)) {
    const std::string s = FormatDuration(*d);
    auto back = ParseDuration(s);
    Check(back.has_value() && *back == *d);
    Check(FormatDuration(*back) == s);
  }

  auto t = ParseRFC3339(text);
  auto secs = ParseRFC3339Seconds(text);
  if (t) {
    const std::string s = FormatRFC3339(*t);
    auto back = ParseRFC3339(s);
    Check(back.has_value() && *back == *t);
    Check(FormatRFC3339(*back) == s);
    // Whatever the nanosecond parser takes, the whole-second one takes too.
    Check(secs.has_value());
    Check(*secs == std::chrono::floor<std::chrono::seconds>(*t));
  }
  if (secs) {
    const std::string s = FormatRFC3339Seconds(*secs);
    auto back = ParseRFC3339Seconds(s);
    Check(back.has_value() && *back == *secs);
  }
  return 0;
}
