// The server command: one node of a cluster, from its flags to a clean stop
// on SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/server.h"
#include "base/error.h"
#include "cluster/node.h"

namespace tavik::cmd {

// serverOpts are the parsed flags of "tavik server".
struct serverOpts {
  std::string nodeID;
  std::string raftBind;
  std::string httpBind;
  std::string dataDir;
  bool bootstrap = false;
  std::string auditLog;
  std::string adminHashes;
  std::string tlsCert;
  std::string tlsKey;
  std::string raftCert;
  std::string raftKey;
  std::string raftCA;
  std::string raftPeers;
  std::string autoUnsealURL;
  std::string autoUnsealWrapped;
  std::string autoUnsealCA;
  std::string autoUnsealCert;
  std::string autoUnsealKey;

  // checkNetworkSafety refuses listeners that would carry tokens, secrets or
  // Raft traffic over the network unprotected.
  Status checkNetworkSafety() const;
  // checkAutoUnseal validates the auto-unseal flags when any is given.
  Status checkAutoUnseal() const;
  // raftTLS is the Raft mutual TLS setting, or none without -raft-tls-cert.
  std::optional<cluster::RaftTLS> raftTLS() const;
};

// serverFlags parses and checks the arguments after "server".
Result<serverOpts> serverFlags(std::span<const std::string> args);

// isLoopback is true only for host:port whose host is a loopback IP literal.
bool isLoopback(std::string_view hostport);

// startBanner is the line printed when the HTTP listener starts.
std::string startBanner(const serverOpts& o);

// newPKIHandler builds the handler that carries admin authentication and the
// leader test, loading the admin token hashes when configured.
Result<std::shared_ptr<api::PKIHandler>> newPKIHandler(cluster::Node& node, const serverOpts& o);

// waitForState polls StateApplied every 50 ms and reports whether it became
// true within bound.
bool waitForState(const std::function<bool()>& stateApplied, std::chrono::milliseconds bound);

// cmdServer runs a node: 0 after a clean stop on a signal, 1 for a failure at
// start, 2 for a flag error.
int cmdServer(std::span<const std::string> args);

}  // namespace tavik::cmd
