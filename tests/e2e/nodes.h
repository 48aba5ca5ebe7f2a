// Server nodes and client runs for end-to-end tests of the client commands:
// a node is the real binary on 127.0.0.1 with free ports, and every client
// command runs in a clean environment (no TAVIK_* variables inherited).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/proc.h"
#include "support/ports.h"

namespace tavik::e2e {

// Options for a client run: the given TAVIK_* variables and nothing else of
// the tester's environment that tavik reads.
inline Options ClientEnv(const std::string& addr, const std::map<std::string, std::string>& extra = {}) {
  Options o;
  for (const char* name : {"TAVIK_ADDR", "TAVIK_CACERT", "TAVIK_TOKEN_FILE", "TAVIK_UNSEAL_KEY_FILE", "http_proxy",
                           "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    o.env[name] = std::nullopt;
  }
  if (!addr.empty()) o.env["TAVIK_ADDR"] = addr;
  for (const auto& [k, v] : extra) o.env[k] = v;
  o.timeout = 60s;
  return o;
}

// Runs the client; a failure to run at all is a test failure.
inline Outcome Tavik(const std::vector<std::string>& args, const Options& opts) {
  auto r = RunTavik(args, opts);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  EXPECT_FALSE(r->timed_out) << args[0];
  return *r;
}

struct NodeSpec {
  std::string id;
  std::string data_dir;
  bool bootstrap = false;
  std::string hashes;  // admin token hashes file; empty for none
  std::string tls_cert, tls_key;
};

// One server process.
class Node {
 public:
  explicit Node(NodeSpec opts) : spec_(std::move(opts)), http_(testutil::FreePort()), raft_(testutil::FreePort()) {}

  // Starts the process and waits for its start banner.
  void Start() {
    std::vector<std::string> args = {"server",     "-node-id",   spec_.id,   "-data-dir", spec_.data_dir,
                                      "-http-bind", HttpAddr(), "-raft-bind", RaftAddr()};
    if (spec_.bootstrap) args.push_back("-bootstrap");
    if (!spec_.hashes.empty()) {
      args.push_back("-admin-token-hashes");
      args.push_back(spec_.hashes);
    }
    if (!spec_.tls_cert.empty()) {
      args.insert(args.end(), {"-tls-cert", spec_.tls_cert, "-tls-key", spec_.tls_key});
    }
    auto p = Process::Start(TavikBinary(), args, ClientEnv(""));
    ASSERT_TRUE(p) << p.error().message();
    proc_.emplace(std::move(*p));
    ASSERT_TRUE(proc_->WaitForOutput("tavik: http on " + HttpAddr(), 30s, /*from_stderr=*/true)) << proc_->Stderr();
  }

  Outcome Stop(int sig = SIGTERM) {
    if (!proc_) return {};
    Outcome o = proc_->Stop(sig, 30s);
    proc_.reset();
    return o;
  }
  bool Running() { return proc_ && proc_->Running(); }
  std::string Log() const { return proc_ ? proc_->Stderr() : std::string(); }

  const std::string& id() const { return spec_.id; }
  std::string HttpAddr() const { return "127.0.0.1:" + std::to_string(http_); }
  std::string RaftAddr() const { return "127.0.0.1:" + std::to_string(raft_); }
  std::string URL() const { return (spec_.tls_cert.empty() ? "http://" : "https://") + HttpAddr(); }

 private:
  NodeSpec spec_;
  int http_;
  int raft_;
  std::optional<Process> proc_;
};

// Polls fn every 100 ms until it returns true or the time is up.
template <typename Fn>
bool Eventually(Fn fn, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (fn()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace tavik::e2e
