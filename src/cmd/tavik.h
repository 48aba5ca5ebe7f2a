// Entry point of the tavik executable: command dispatch.
#pragma once

namespace tavik::cmd {

// Main dispatches the command word and returns the process exit status.
int Main(int argc, char** argv);

}  // namespace tavik::cmd
