// Fuzzes the state machine's decoders: the first line of the input is a
// snapshot document, every further line a log entry applied in order.
// Checks: an accepted snapshot encodes to a document that decodes to the
// same state; a failed entry leaves the state unchanged; a successful entry
// has the effect it names; the state always survives a snapshot round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "check.h"
#include "base/bytes.h"
#include "base/json.h"
#include "cluster/fsm.h"

namespace {

using namespace tavik;
using cluster::Namespaces;

using tavik::fuzz::Check;

// The whole state as decodeSnapshot returns it after an Encode: the key/value
// store always present, named namespaces as they are.
Namespaces Normal(Namespaces ns) {
  ns.try_emplace(std::string());
  return ns;
}

Namespaces State(const cluster::FSM& fsm) {
  Namespaces all = fsm.ExportNS();
  all.insert_or_assign(std::string(), fsm.Export());
  return all;
}

// Named namespaces left empty are not part of the observable state.
Namespaces Visible(Namespaces ns) {
  for (auto it = ns.begin(); it != ns.end();) {
    if (!it->first.empty() && it->second.empty()) {
      it = ns.erase(it);
    } else {
      ++it;
    }
  }
  return ns;
}

void CheckRoundTrip(const cluster::FSM& fsm) {
  const std::string doc = fsm.Snapshot().Encode();
  auto back = cluster::decodeSnapshot(doc);
  Check(back.has_value());
  Check(Visible(Normal(*back)) == Visible(State(fsm)));
}

void ApplyEntry(cluster::FSM& fsm, std::string_view entry) {
  const Namespaces before = State(fsm);
  auto st = fsm.Apply(AsBytes(entry));
  if (!st) {
    Check(State(fsm) == before);
    return;
  }
  cluster::command cmd;
  Check(json::Decode(entry, cmd).has_value());
  if (cmd.op == "put") {
    auto got = fsm.GetNS("", cmd.path);
    Check(got.has_value() && *got == cmd.value);
  } else if (cmd.op == "delete") {
    Check(!fsm.GetNS("", cmd.path).has_value());
  } else {
    Check(cmd.op == "txn" && !cmd.txn.empty());
    // The last operation on each key decides what it holds now.
    std::map<std::pair<std::string, std::string>, const cluster::Op*> last;
    for (const auto& op : cmd.txn) {
      if (op.kind != cluster::kOpNSEmpty) last[{op.ns, op.key}] = &op;
    }
    for (const auto& [where, op] : last) {
      auto got = fsm.GetNS(where.first, where.second);
      if (op->kind == cluster::kOpDelete) {
        Check(!got.has_value());
      } else {
        Check(got.has_value() && *got == op->value);
      }
    }
    // Keys the transaction did not name keep their values.
    Namespaces after = State(fsm);
    for (const auto& [name, n] : before) {
      for (const auto& [key, value] : n) {
        if (last.contains({name, key})) continue;
        Check(after[name].contains(key) && after[name][key] == value);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view snap = input.substr(0, nl);

  cluster::FSM fsm;
  if (auto decoded = cluster::decodeSnapshot(snap)) {
    const Namespaces ns = *decoded;
    // Encoding what decoded and decoding it again gives the same state.
    auto again = cluster::decodeSnapshot(cluster::fsmSnapshot(ns).Encode());
    Check(again.has_value());
    Check(*again == Normal(ns));
    fsm.RestoreNamespaces(ns);
    Check(State(fsm) == Visible(Normal(ns)));
  }

  std::string_view rest = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    ApplyEntry(fsm, rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  CheckRoundTrip(fsm);
  return 0;
}
