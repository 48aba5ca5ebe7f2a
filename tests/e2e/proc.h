// Running the built tavik binary (or any program) from end-to-end tests.
//
// Short commands:
//
//   auto r = e2e::RunTavik({"version"});
//   ASSERT_TRUE(r) << r.error().message();
//   EXPECT_EQ(r->exit_code, 0);
//   EXPECT_EQ(r->out, "tavik 0.4.2\n");
//
// Long-running children (servers):
//
//   auto p = e2e::Process::Start(e2e::TavikBinary(), {"server", ...}, opts);
//   ASSERT_TRUE(p->WaitForOutput("listening", 30s));
//   e2e::Outcome o = p->Stop(SIGTERM);
//
// The child runs in its own process group with its standard output and error
// captured by a background reader, so neither pipe can fill up and block it;
// a child that outlives its timeout is killed with SIGKILL (with its group).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::e2e {

using namespace std::chrono_literals;

struct Options {
  // Changes to the inherited environment: a value sets the variable,
  // nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Written to the child's standard input, which is then closed; without it
  // the child reads /dev/null.
  std::optional<std::string> stdin_data;
  // Run only: how long the child may take before it is killed.
  std::chrono::milliseconds timeout = 120s;
};

struct Outcome {
  int exit_code = -1;     // the exit status, or -1 when a signal ended the child
  int term_signal = 0;    // the signal that ended the child, or 0
  bool timed_out = false; // the child was killed because it outlived its timeout
  std::string out;        // all of its standard output
  std::string err;        // all of its standard error
};

// A started child process.
class Process {
 public:
  static Result<Process> Start(const std::string& binary, const std::vector<std::string>& args,
                               const Options& opts = {});

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills (SIGKILL) and reaps a child that is still running.
  ~Process();

  pid_t pid() const;
  bool Running();

  // The output captured so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until the standard output (or error, with from_stderr) contains
  // text. False when the timeout passes or the stream ends without it.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout,
                     bool from_stderr = false);

  // Sends a signal to the child.
  Status Signal(int sig);

  // Waits for the child to end; after the timeout it is killed with SIGKILL
  // and timed_out is set. Returns the final outcome (also on later calls).
  Outcome Wait(std::chrono::milliseconds timeout);

  // Signal, then Wait.
  Outcome Stop(int sig = SIGTERM, std::chrono::milliseconds timeout = 30s);

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs a program to its end (or its timeout) and returns what it did.
Result<Outcome> RunProgram(const std::string& binary, const std::vector<std::string>& args,
                    const Options& opts = {});

// The path of the built tavik executable.
std::string TavikBinary();

// Run with the tavik executable.
Result<Outcome> RunTavik(const std::vector<std::string>& args, const Options& opts = {});

}  // namespace tavik::e2e
