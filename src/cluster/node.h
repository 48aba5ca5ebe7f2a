// Node is one member of the cluster: the replicated FSM under libraft, with
// its log, term, vote and snapshots in DATA-DIR/raft/ and its Raft traffic
// carried by our own transport over a stream layer.
//
// Threads: libraft runs on the node's own event-loop thread and every call
// into it happens there. Public methods may be called from any thread: they
// post work to the loop and wait for the answer with the operation's
// timeout. Reads (GetNS, ListNS) go straight to the FSM under its shared
// lock; the status queries (IsLeader, Leader, StateApplied, HasHistory)
// read values that the loop thread refreshes after every turn of the loop,
// and never wait for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "cluster/fsm.h"

namespace tavik::cluster {

// The write was handed to the Raft library, but whether it was committed
// cannot be known: it may or may not be applied.
inline constexpr ErrorKind kErrOutcomeUnknown{"replicated write outcome unknown"};
// This node cannot take writes: only the leader can.
inline constexpr ErrorKind kErrNotLeader{"node is not the leader"};
// The node is shut down (or shutting down).
inline constexpr ErrorKind kErrRaftShutdown{"raft is already shutdown"};

// RaftTLS names the files of mutual TLS between nodes.
struct RaftTLS {
  std::string CertFile;               // this node's certificate chain (PEM)
  std::string KeyFile;                // its private key (PEM)
  std::string CAFile;                 // CA certificates issuing node certificates
  std::vector<std::string> PeerNames;  // allowed node names: exact or "*.<name>"
};

// Tuning holds the snapshot schedule. Servers use the defaults; tests shrink
// them to reach snapshot paths quickly.
struct Tuning {
  // A snapshot is considered every SnapshotInterval, and taken when at least
  // SnapshotThreshold entries were applied since the previous one.
  std::chrono::milliseconds SnapshotInterval{30000};
  unsigned SnapshotThreshold = 64;
  // Entries kept in the log behind a snapshot, for followers that lag a bit.
  unsigned SnapshotTrailing = 10240;
};

struct Config {
  std::string NodeID;
  std::string RaftBind;  // host:port; the resolved address is advertised
  std::string DataDir;
  bool Bootstrap = false;
  std::vector<std::string> Peers;  // carried along; not consulted
  std::optional<RaftTLS> TLS;
  Tuning tuning{};
};

// RaftStats is a view of the library's progress on this node, for
// diagnostics and metrics.
struct RaftStats {
  std::uint64_t Term = 0;
  std::uint64_t CommitIndex = 0;
  std::uint64_t AppliedIndex = 0;
  std::uint64_t LastIndex = 0;
  std::uint64_t SnapshotIndex = 0;  // last index covered by the newest snapshot
  std::uint64_t SnapshotsRestored = 0;  // since Open, at start or from the leader
};

// The timeout of ApplyPut, ApplyDelete, ApplyTxn and AddVoter.
inline constexpr std::chrono::milliseconds kApplyTimeout{5000};

// RaftID maps a text node ID to the library's 64-bit ID: the first 8 bytes
// of its SHA-256 digest, big-endian, never 0.
std::uint64_t RaftID(std::string_view nodeID);

class Node {
 public:
  // Open starts a node over cfg.DataDir, bootstrapping a single-node cluster
  // when cfg.Bootstrap is set and the node has no state yet.
  static Result<std::unique_ptr<Node>> Open(Config cfg);

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Destroying a node shuts it down.
  ~Node();

  // Replicated writes, answered once applied on this node (the leader).
  Status ApplyPut(std::string_view path, ByteView value);
  Status ApplyDelete(std::string_view path);
  // ApplyTxn answers the state machine's verdict (e.g. kErrTxnConflict), the
  // library's refusal (e.g. kErrNotLeader), or kErrOutcomeUnknown.
  Status ApplyTxn(const std::vector<Op>& ops);

  // Local reads; a follower may lag behind the leader.
  std::optional<Bytes> GetNS(std::string_view ns, std::string_view key) const;
  std::vector<std::string> ListNS(std::string_view ns, std::string_view prefix) const;
  const FSM& fsm() const;

  // StateApplied: every entry this node holds has reached the FSM.
  bool StateApplied() const;
  // HasHistory: the node holds at least one log entry or a snapshot.
  bool HasHistory() const;
  bool IsLeader() const;
  // Leader is the Raft address of the current leader, "" when unknown.
  std::string Leader() const;
  // Addr is this node's advertised Raft address.
  std::string Addr() const;
  RaftStats Stats() const;

  // AddVoter makes the server a voting member (a no-op when it already is).
  Status AddVoter(std::string_view id, std::string_view address);

  // Shutdown stops the library and closes the log, the transport and the
  // loop, once; a second call returns at once without error.
  Status Shutdown();

  struct Impl;

 private:
  explicit Node(std::unique_ptr<Impl> impl);
  Status apply(std::string data, bool classify);

  std::unique_ptr<Impl> impl_;
};

}  // namespace tavik::cluster
