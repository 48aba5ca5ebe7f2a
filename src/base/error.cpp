#include "base/error.h"

#include <algorithm>

namespace tavik {

bool Error::Is(const ErrorKind& kind) const {
  return std::find(kinds_.begin(), kinds_.end(), &kind) != kinds_.end();
}

void Error::AddKind(const ErrorKind& kind) {
  if (!Is(kind)) kinds_.push_back(&kind);
}

void Error::AddKindsOf(const Error& inner) {
  for (const ErrorKind* k : inner.kinds_) AddKind(*k);
}

}  // namespace tavik
