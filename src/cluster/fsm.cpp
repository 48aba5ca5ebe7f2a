/*
 * Holds the replicated state as a map from namespace name to key/byte maps, guarded by one
 * reader/writer mutex. Apply decodes a committed JSON command and changes the state under the
 * exclusive lock, while readers take the shared lock and return copies. A transaction runs in two
 * passes: checkTxn judges every operation against the committed state plus the effects of earlier
 * operations, then applyTxn writes, so a failed check changes nothing. Snapshot copies the whole
 * map under the shared lock for later encoding as a versioned JSON document, and Restore swaps in
 * whatever decodeSnapshot produced, current or older form.
 */
#include "cluster/fsm.h"

#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/ossl.h"

namespace tavik::cluster {

namespace {

// The stored value is hashed and its digest compared in constant time with the caller's expect.
bool DigestEquals(const Bytes& value, const Bytes& expect) {
  return ossl::ConstantTimeEqual(ossl::Sha256(value), expect);
}

}  // namespace

// The empty-named namespace, the key/value store, exists from construction; RestoreNamespaces
// keeps it present.
FSM::FSM() { ns_.emplace(std::string(), Namespace{}); }

Status FSM::Apply(ByteView data) {
  // Decode outside the lock: only the check and the change hold it.
  command cmd;
  // A malformed entry returns its decode error and changes nothing.
  if (auto st = json::Decode(AsString(data), cmd); !st) return st;

  if (cmd.op == "put") {
    std::unique_lock lock(mu_);
    // Put overwrites any existing value at the path.
    ns_[std::string()].insert_or_assign(std::move(cmd.path), std::move(cmd.value));
    return {};
  }
  if (cmd.op == "delete") {
    std::unique_lock lock(mu_);
    // Deleting an absent path is not an error.
    ns_[std::string()].erase(cmd.path);
    return {};
  }
  if (cmd.op == "txn") {
    std::unique_lock lock(mu_);
    // The whole transaction is checked and written under one exclusive hold, so no reader sees
    // part of it.
    return applyTxn(cmd.txn);
  }
  return Fail(Errorf("unsupported op %q", cmd.op));
}

Status FSM::checkOp(const Bytes* current, bool exists, std::string_view kind, std::string_view ns,
                    std::string_view key, const Bytes& value, const Bytes& expect) {
  (void)value;
  if (kind == kOpCAS) {
    // A missing key always fails cas, and an expect of any length other than 32 always conflicts.
    if (!exists || expect.size() != 32 || !DigestEquals(*current, expect)) {
      return Fail(Errorf("%w: %s/%s changed", kErrTxnConflict, ns, key));
    }
    return {};
  }
  if (kind == kOpPut || kind == kOpDelete) return {};
  if (kind == kOpPutIfAbsent) {
    if (exists) return Fail(Errorf("%w: %s/%s exists", kErrTxnConflict, ns, key));
    return {};
  }
  return Fail(Errorf("unsupported txn op %q", kind));
}

Status FSM::checkTxn(const std::vector<Op>& ops) const {
  if (ops.empty()) return Fail("empty transaction");
  // The effect of earlier operations of this transaction: a value, or
  // nullptr for a deleted mark.
  std::map<std::pair<std::string_view, std::string_view>, const Bytes*> pending;

  for (const Op& op : ops) {
    if (op.key.empty()) return Fail("transaction op with empty key");
    const auto nsIt = ns_.find(op.ns);
    const Namespace* committed = nsIt == ns_.end() ? nullptr : &nsIt->second;

    if (op.kind == kOpNSEmpty) {
      // Example: a namespace holds committed a and b; a transaction deletes a and b, then asks
      // ns_empty: count starts at 2 and each nullptr mark for a committed key subtracts 1, giving
      // 0. A pending put of a new key c adds 1; a put then delete of c adds 1 and removes 1.
      long long count = committed ? static_cast<long long>(committed->size()) : 0;
      for (auto it = pending.lower_bound({op.ns, std::string_view()});
           it != pending.end() && it->first.first == op.ns; ++it) {
        if (!committed || !committed->contains(std::string(it->first.second))) ++count;
        if (it->second == nullptr) --count;
      }
      if (count != 0) return Fail(Errorf("%w: namespace %s is not empty", kErrTxnConflict, op.ns));
      continue;
    }

    const Bytes* current = nullptr;
    bool exists = false;
    // A key touched earlier in this transaction is judged by that pending effect, not the
    // committed map: put x followed by put_if_absent x conflicts.
    if (auto p = pending.find({op.ns, op.key}); p != pending.end()) {
      current = p->second;
      exists = current != nullptr;
    } else if (committed) {
      if (auto k = committed->find(op.key); k != committed->end()) {
        current = &k->second;
        exists = true;
      }
    }
    if (auto st = checkOp(current, exists, op.kind, op.ns, op.key, op.value, op.expect); !st) return st;
    // cas and put_if_absent record their value as well, since applyTxn writes it.
    pending[{op.ns, op.key}] = op.kind == kOpDelete ? nullptr : &op.value;
  }
  return {};
}

Status FSM::applyTxn(std::vector<Op>& ops) {
  // Values are moved out only after every check passed, so the pointers checkTxn kept are never
  // read after a move.
  if (auto st = checkTxn(ops); !st) return st;
  for (Op& op : ops) {
    if (op.kind == kOpNSEmpty) continue;
    // operator[] creates a named namespace on its first write; one emptied by deletes stays in the
    // map, and ExportNS skips it.
    Namespace& n = ns_[op.ns];
    if (op.kind == kOpDelete) {
      n.erase(op.key);
    } else {
      n.insert_or_assign(op.key, std::move(op.value));
    }
  }
  return {};
}

std::optional<Bytes> FSM::GetNS(std::string_view ns, std::string_view key) const {
  std::shared_lock lock(mu_);
  auto n = ns_.find(std::string(ns));
  if (n == ns_.end()) return std::nullopt;
  auto k = n->second.find(std::string(key));
  if (k == n->second.end()) return std::nullopt;
  return k->second;
}

std::vector<std::string> FSM::ListNS(std::string_view ns, std::string_view prefix) const {
  std::vector<std::string> out;
  std::shared_lock lock(mu_);
  auto n = ns_.find(std::string(ns));
  if (n == ns_.end()) return out;
  // std::map order puts every key with the prefix in one run starting at lower_bound; the first
  // key without it ends the scan, and an empty prefix lists all keys.
  for (auto it = n->second.lower_bound(std::string(prefix));
       it != n->second.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->first);
  }
  return out;
}

Namespace FSM::Export() const {
  std::shared_lock lock(mu_);
  auto n = ns_.find(std::string());
  return n == ns_.end() ? Namespace{} : n->second;
}

Namespaces FSM::ExportNS() const {
  Namespaces out;
  std::shared_lock lock(mu_);
  for (const auto& [name, n] : ns_) {
    if (name.empty() || n.empty()) continue;
    out.emplace(name, n);
  }
  return out;
}

std::size_t FSM::Len() const {
  std::shared_lock lock(mu_);
  auto n = ns_.find(std::string());
  return n == ns_.end() ? 0 : n->second.size();
}

fsmSnapshot FSM::Snapshot() const {
  std::shared_lock lock(mu_);
  // The fsmSnapshot constructor takes its map by value, so the whole state is copied here while
  // writers wait.
  return fsmSnapshot(ns_);
}

void FSM::RestoreNamespaces(Namespaces ns) {
  // A decoded state without a key/value store still gets an empty one, keeping the constructor's
  // invariant.
  ns.try_emplace(std::string());
  std::unique_lock lock(mu_);
  ns_.swap(ns);
  // The old state now sits in ns and is destroyed at return, after the unlock, so no caller waits
  // on its freeing.
  lock.unlock();  // the old state is freed outside the lock
}

Status FSM::Restore(SnapshotSource& src, std::size_t limit) {
  struct Closer {
    SnapshotSource& s;
    ~Closer() { s.Close(); }
  } closer{src};

  std::string data;
  std::vector<std::uint8_t> chunk(1 << 20);
  // At most limit + 1 bytes are read, enough to detect an oversize stream: with limit 10, data can
  // reach 11 bytes, the loop ends and the check below refuses it.
  while (data.size() <= limit) {
    const std::size_t want = std::min(chunk.size(), limit + 1 - data.size());
    auto n = src.Read(std::span<std::uint8_t>(chunk.data(), want));
    if (!n) return Fail(std::move(n.error()));
    if (*n == 0) break;
    data.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  if (data.size() > limit) return Fail(Errorf("snapshot larger than %d bytes refused", limit));

  // Decoding happens before the swap, so a bad document leaves the state untouched.
  auto decoded = decodeSnapshot(data);
  if (!decoded) return Fail(std::move(decoded.error()));
  RestoreNamespaces(std::move(*decoded));
  return {};
}

// ---------------------------------------------------------------- snapshots

namespace {

// The current document form. "kv" and the namespaces of "ns" may be null.
struct snapshotV2 {
  std::string format;
  std::optional<Namespace> kv;
  std::map<std::string, std::optional<Namespace>> ns;

  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("format", self.format);
    v("kv", self.kv);
    v("ns", self.ns);
  }
};

}  // namespace

std::string fsmSnapshot::Encode() const {
  json::Writer w;
  w.BeginObject();
  w.Key("format");
  w.String(kSnapshotFormat);
  w.Key("kv");
  // kv is always written as an object, empty when the store is absent.
  auto kv = ns_.find(std::string());
  if (kv != ns_.end()) {
    json::Write(w, kv->second);
  } else {
    w.BeginObject();
    w.EndObject();
  }
  w.Key("ns");
  w.BeginObject();
  for (const auto& [name, n] : ns_) {
    // Named namespaces are written even when empty.
    if (name.empty()) continue;
    w.Key(name);
    json::Write(w, n);
  }
  w.EndObject();
  w.EndObject();
  w.out().push_back('\n');
  return std::move(w.out());
}

Status fsmSnapshot::Persist(SnapshotSink& sink) const {
  const std::string doc = Encode();
  if (auto st = sink.Write(AsBytes(doc)); !st) {
    sink.Cancel();
    return st;
  }
  return sink.Close();
}

// Swapping with a temporary frees the copy's memory now instead of at destruction.
void fsmSnapshot::Release() { Namespaces().swap(ns_); }

Result<Namespaces> decodeSnapshot(std::string_view data) {
  auto doc = json::Parse(data);
  if (!doc) return Fail(std::move(doc.error()));
  if (!doc->is_object()) return Fail(Errorf("json: cannot decode %s as object", json::detail::KindName(*doc)));

  const auto* format = doc->get_object().if_contains("format");
  // Only this exact format string selects the current form; anything else is decoded as the older
  // bare key/value map.
  if (format != nullptr && format->is_string() && format->get_string() == kSnapshotFormat) {
    snapshotV2 v2;
    if (auto st = json::DecodeValue(*doc, v2); !st) return Fail(std::move(st.error()));
    Namespaces out;
    for (auto& [name, n] : v2.ns) {
      // A null namespace is dropped.
      if (n.has_value()) out.insert_or_assign(name, std::move(*n));
    }
    if (v2.kv.has_value()) {
      // kv replaces any empty-named entry from ns; a null kv removes it, and RestoreNamespaces
      // adds an empty store back.
      out.insert_or_assign(std::string(), std::move(*v2.kv));
    } else {
      out.erase(std::string());
    }
    return out;
  }

  Namespace old;
  if (auto st = json::DecodeValue(*doc, old); !st) return Fail(std::move(st.error()));
  Namespaces out;
  // The older form holds only the key/value store.
  out.emplace(std::string(), std::move(old));
  return out;
}

}  // namespace tavik::cluster
