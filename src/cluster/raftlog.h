// Diagnostic lines of the Raft side of a node, on standard error with the
// "tavik raft: " prefix. Each line is written with one call so that lines of
// concurrent threads do not interleave.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/format.h"

namespace tavik::cluster {

template <typename... Args>
void RaftLogf(std::string_view fmt, const Args&... args) {
  std::string line = "tavik raft: ";
  line += Sprintf(fmt, args...);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tavik::cluster
