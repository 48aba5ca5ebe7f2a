// The replicated state machine: namespaces of key -> bytes, changed only by
// committed log entries (put, delete, or an all-or-nothing transaction).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"

namespace tavik::cluster {

// A check of a transaction failed because the state moved under the caller:
// a lost race, not a malformed request.
inline constexpr ErrorKind kErrTxnConflict{"transaction conflict"};

// Transaction operation kinds.
inline constexpr std::string_view kOpPut = "put";
inline constexpr std::string_view kOpDelete = "delete";
inline constexpr std::string_view kOpCAS = "cas";
inline constexpr std::string_view kOpPutIfAbsent = "put_if_absent";
inline constexpr std::string_view kOpNSEmpty = "ns_empty";

// Op is one operation of a transaction. For "cas", expect is the SHA-256
// digest of the value the key must hold now.
struct Op {
  std::string kind;
  std::string ns;
  std::string key;
  Bytes value;
  Bytes expect;

  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("kind", self.kind);
    v("ns", self.ns);
    v("key", self.key);
    v("value", self.value, json::kOmitEmpty);
    v("expect", self.expect, json::kOmitEmpty);
  }
};

// command is one replicated log entry. put and delete address the
// empty-named namespace (the key/value store) by path.
struct command {
  std::string op;
  std::string path;
  Bytes value;
  std::vector<Op> txn;

  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("op", self.op);
    v("path", self.path, json::kOmitEmpty);
    v("value", self.value, json::kOmitEmpty);
    v("txn", self.txn, json::kOmitEmpty);
  }
};

using Namespace = std::map<std::string, Bytes>;
using Namespaces = std::map<std::string, Namespace>;

// The largest snapshot document Restore accepts.
inline constexpr std::size_t kMaxSnapshotBytes = 1073741824;
inline constexpr std::string_view kSnapshotFormat = "tavik-fsm-v2";

// SnapshotSink receives a snapshot document. Close keeps it, Cancel drops it.
class SnapshotSink {
 public:
  virtual ~SnapshotSink() = default;
  virtual Status Write(ByteView data) = 0;
  virtual Status Close() = 0;
  virtual void Cancel() = 0;
};

// SnapshotSource is a readable, closable stream of a snapshot document.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // Read fills up to buf.size() bytes and returns how many; 0 means the end.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  virtual void Close() = 0;
};

// fsmSnapshot is a point-in-time deep copy of the state, persisted without
// holding any lock of the FSM.
class fsmSnapshot {
 public:
  explicit fsmSnapshot(Namespaces ns) : ns_(std::move(ns)) {}
  // Encode returns the snapshot document: compact JSON and a newline.
  std::string Encode() const;
  // Persist writes the document to the sink, then closes it; on a write
  // failure it cancels the sink so no partial document is kept.
  Status Persist(SnapshotSink& sink) const;
  // Release drops the copy.
  void Release();
  const Namespaces& ns() const { return ns_; }

 private:
  Namespaces ns_;
};

// decodeSnapshot reads a snapshot document, current or older form.
Result<Namespaces> decodeSnapshot(std::string_view data);

class FSM {
 public:
  FSM();

  // Apply applies one committed entry and returns its response: success or
  // the error value that travels back to the proposer. A failed entry never
  // changes the state.
  Status Apply(ByteView data);

  std::optional<Bytes> GetNS(std::string_view ns, std::string_view key) const;
  // Keys of the namespace beginning with prefix, in ascending byte order.
  std::vector<std::string> ListNS(std::string_view ns, std::string_view prefix) const;
  // Copy of the key/value store (the empty-named namespace).
  Namespace Export() const;
  // Copies of every named namespace that holds at least one key.
  Namespaces ExportNS() const;
  // Number of keys in the key/value store.
  std::size_t Len() const;

  fsmSnapshot Snapshot() const;
  // Restore replaces the whole state from a snapshot document read from src
  // (at most limit bytes); on failure the state is unchanged. src is closed
  // on every path.
  Status Restore(SnapshotSource& src, std::size_t limit = kMaxSnapshotBytes);
  // RestoreNamespaces replaces the whole state with already decoded data.
  void RestoreNamespaces(Namespaces ns);

 private:
  Status applyTxn(std::vector<Op>& ops);
  Status checkTxn(const std::vector<Op>& ops) const;
  static Status checkOp(const Bytes* current, bool exists, std::string_view kind, std::string_view ns,
                        std::string_view key, const Bytes& value, const Bytes& expect);

  mutable WriterFirstMutex mu_;
  Namespaces ns_;
};

}  // namespace tavik::cluster
