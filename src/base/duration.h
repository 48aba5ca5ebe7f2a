// The duration text form: "1h30m0s", "500ms", "1.5s", read back from any
// sequence of decimal numbers with units (ns, us, µs, ms, s, m, h).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik {

// FormatDuration prints hours, minutes and seconds with unit letters,
// leaving out leading zero units (10s, 15m0s, 1h0m0s, 1h30m0s, 1.5s); spans
// below one second use the largest fitting smaller unit (500ms, 1.2µs, 7ns);
// zero prints as 0s. Negative spans start with "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// ParseDuration reads an optional sign and one or more decimal numbers, each
// with an optional fraction and a unit: "300ms", "-1.5h", "2h45m", "0".
// Fails with `time: invalid duration "x"`, `time: missing unit in duration
// "x"` or `time: unknown unit "u" in duration "x"`; a value beyond the range
// of int64 nanoseconds is invalid.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace tavik
