/*
 * Keeps an error's kinds as a list of pointers without duplicates. Kinds are compared by object
 * identity, and AddKindsOf merges another error's kinds through AddKind.
 */
#include "base/error.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tavik {

bool Error::Is(const ErrorKind& kind) const {
  return std::find(kinds_.begin(), kinds_.end(), &kind) != kinds_.end();
}

void Error::AddKind(const ErrorKind& kind) {
  if (!Is(kind)) kinds_.push_back(&kind);
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Lower-cases the first letter only when the second is not also a capital, so a leading acronym
  // is kept.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

void Error::AddKindsOf(const Error& inner) {
  for (const ErrorKind* k : inner.kinds_) AddKind(*k);
}

}  // namespace tavik
