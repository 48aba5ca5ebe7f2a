#include <cstdio>

#include "cmd/tavik.h"

namespace tavik::cmd {

int Main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("tavik %s\n", TAVIK_VERSION);
  return 0;
}

}  // namespace tavik::cmd
