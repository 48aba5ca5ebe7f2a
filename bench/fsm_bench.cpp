// Throughput of the state machine's apply path: decoding a replicated entry
// and storing it under the exclusive lock.
#include <benchmark/benchmark.h>

#include "cluster/fsm.h"

namespace {

using tavik::AsBytes;
using tavik::Bytes;

void BM_FSMApplyPut(benchmark::State& state) {
  tavik::cluster::FSM fsm;
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> entries;
  // A rotating set of paths keeps the map at a realistic, bounded size.
  for (int i = 0; i < 1024; ++i) {
    tavik::cluster::command c{"put", "app/secret-" + std::to_string(i), Bytes(size, 0xA5), {}};
    entries.push_back(tavik::json::Encode(c));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto st = fsm.Apply(AsBytes(entries[i++ & 1023]));
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FSMApplyPut)->Arg(1024)->Arg(64 * 1024);

void BM_FSMApplyTxn(benchmark::State& state) {
  tavik::cluster::FSM fsm;
  std::vector<std::string> entries;
  for (int i = 0; i < 1024; ++i) {
    tavik::cluster::command c{"txn", "", {}, {}};
    c.txn.push_back({"put", "pki", "cert/" + std::to_string(i), Bytes(1024, 1), {}});
    c.txn.push_back({"put", "pki-pub", "crl", Bytes(1024, 2), {}});
    entries.push_back(tavik::json::Encode(c));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto st = fsm.Apply(AsBytes(entries[i++ & 1023]));
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_FSMApplyTxn);

}  // namespace

BENCHMARK_MAIN();
