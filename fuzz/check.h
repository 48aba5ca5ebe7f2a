// Invariant checks of the fuzz targets: a broken invariant aborts, which
// libFuzzer reports as a crash and saves the input for.
#pragma once

#include <cstdlib>

namespace tavik::fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace tavik::fuzz
