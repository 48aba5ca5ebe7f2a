// Free TCP ports on the loopback interface for tests that start servers
// which take their address as a flag.
#pragma once

namespace tavik::testutil {

// FreePort returns a port on 127.0.0.1 that nothing listened on a moment
// ago (the kernel's choice for an ephemeral bind).
int FreePort();

}  // namespace tavik::testutil
