// Replicated write throughput and latency: Node::ApplyPut against the same
// load applied straight through libraft's raft_apply (its own TCP transport,
// an FSM that only counts), on one node and on three nodes over loopback,
// with 1, 16 and 64 concurrent callers and 1 KiB values.
//
// Google Benchmark reports each run; the table printed at the end adds the
// latency percentiles and the ratio of Node to raw libraft throughput.
extern "C" {
#include <raft.h>
#include <raft/uv.h>
}

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "cluster/fsm.h"
#include "cluster/loop.h"
#include "cluster/node.h"

namespace {

using namespace std::chrono_literals;
using tavik::AsBytes;
using tavik::Bytes;
using tavik::Sprintf;
namespace cluster = tavik::cluster;

// Every value is 1 KiB. RunWrites reports bytes processed as iterations times this size, whichever
// target wrote.
constexpr std::size_t kValueSize = 1024;
// RunWrites wraps its key counter modulo this, and Entries holds one pre-encoded entry per key
// index, so both targets cycle over the same 1024 keys.
constexpr int kKeys = 1024;  // rotating keys keep the state bounded

// mkdtemp replaces the trailing six X characters in place in the string's own buffer. A failure
// aborts, because nothing after it could run without a directory.
std::string TempDir(const char* what) {
  std::string t = (std::filesystem::temp_directory_path() / (std::string("tavik-bench-") + what + "-XXXXXX")).string();
  if (::mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

// Binding port 0 on loopback lets the kernel choose a port, which getsockname reads back. The
// socket is closed before returning so that libraft can bind the same port itself.
int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  ::close(s);
  return ntohs(a.sin_port);
}

// Checks pred every 10 ms until it holds or the timeout (15 s by default) runs out. Returns false
// on timeout so callers can abort instead of hanging.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The entries both sides replicate: the JSON put command of a 1 KiB value.
const std::vector<std::string>& Entries() {
  // A function-local static is built once, on first use, and then shared by every caller and
  // thread.
  static const std::vector<std::string> entries = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kKeys; ++i) {
      cluster::command c{"put", Sprintf("bench/key-%d", i), Bytes(kValueSize, 0x5A), {}};
      std::string e = tavik::json::Encode(c);
      // The mask rounds up to the next multiple of 8. For example, a 1100-byte encoding becomes
      // (1100 + 7) & ~7 = 1104 bytes.
      e.resize((e.size() + 7) & ~std::size_t{7}, ' ');  // libraft wants 8-byte multiples
      out.push_back(std::move(e));
    }
    return out;
  }();
  return entries;
}

// ------------------------------------------------------------ raw libraft

class RawNode {
 public:
  // One voter of the bootstrap configuration. Every RawNode receives the full list.
  struct Member {
    raft_id id;
    std::string addr;
  };

  // All libraft setup runs on the loop thread, and the caller blocks on the future. Capturing p
  // and conf by reference is therefore fine. If the loop fails to start, nothing is posted.
  bool Start(raft_id id, const std::string& addr, const std::string& dir, const std::vector<Member>& conf) {
    id_ = id;
    addr_ = addr;
    dir_ = dir;
    if (!loop_.Start()) return false;
    std::promise<bool> p;
    auto f = p.get_future();
    loop_.Post([&] { p.set_value(startOnLoop(conf)); });
    return f.get();
  }

  // The raft state is read on the loop thread. If Post fails, false is returned at once rather
  // than waiting on a promise that nobody will set.
  bool IsLeader() {
    std::promise<bool> p;
    auto f = p.get_future();
    if (!loop_.Post([&] { p.set_value(raft_state(&raft_) == RAFT_LEADER); })) return false;
    return f.get();
  }

  // Apply hands one entry to raft_apply on the loop and waits for its callback.
  bool Apply(const std::string& data) {
    // Req lives on the caller's stack. That holds only because the caller blocks until done is
    // set, either by the apply callback or by the failure path below. req.data points back to Req
    // so the C callback can reach it.
    struct Req {
      struct raft_apply req {};
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      int status = 0;
    } r;
    r.req.data = &r;
    // data is captured by reference, but it is copied into a raft_malloc buffer on the loop thread
    // before the waiting caller can return.
    loop_.Post([this, &r, &data] {
      void* base = raft_malloc(data.size());
      std::memcpy(base, data.data(), data.size());
      struct raft_buffer buf {
        base, data.size()
      };
      // The callback runs on the loop thread with the entry's status and wakes the waiting caller.
      int rv = raft_apply(&raft_, &r.req, &buf, 1, [](struct raft_apply* req, int status, void*) {
        auto* rr = static_cast<Req*>(req->data);
        std::lock_guard lock(rr->mu);
        rr->status = status;
        rr->done = true;
        rr->cv.notify_one();
      });
      // When raft_apply refuses the entry, this path frees the buffer and completes the request
      // itself with the error code.
      if (rv != 0) {
        raft_free(base);
        std::lock_guard lock(r.mu);
        r.status = rv;
        r.done = true;
        r.cv.notify_one();
      }
    });
    // The predicate covers two cases: done being set before the wait begins, and spurious wakeups.
    std::unique_lock lock(r.mu);
    r.cv.wait(lock, [&] { return r.done; });
    return r.status == 0;
  }

  // closed_ points at this stack promise. The raft_close callback closes io and transport and then
  // fulfils it. The loop is stopped only after that, so the close callbacks still have a running
  // loop.
  void Stop() {
    std::promise<void> p;
    auto f = p.get_future();
    closed_ = &p;
    loop_.Post([this] {
      raft_close(&raft_, [](struct raft* r) {
        auto* self = static_cast<RawNode*>(r->data);
        raft_uv_close(&self->io_);
        raft_uv_tcp_close(&self->transport_);
        self->closed_->set_value();
      });
    });
    f.wait();
    loop_.Stop();
  }

 private:
  // The order matters: the transport first, then io bound to it, then the FSM, then raft over io
  // and fsm. Any failing step returns false to Start.
  bool startOnLoop(const std::vector<Member>& conf) {
    if (raft_uv_tcp_init(&transport_, loop_.loop()) != 0) return false;
    if (raft_uv_init(&io_, loop_.loop(), dir_.c_str(), &transport_) != 0) return false;
    fsm_.version = 1;
    fsm_.data = this;
    // The FSM only counts applied entries, so the raw side measures replication without any
    // storage cost.
    fsm_.apply = [](struct raft_fsm* f, const struct raft_buffer*, void** result) {
      static_cast<RawNode*>(f->data)->applied_.fetch_add(1, std::memory_order_relaxed);
      *result = nullptr;
      return 0;
    };
    // A snapshot is a single 8-byte placeholder buffer, and restore just frees it.
    fsm_.snapshot = [](struct raft_fsm*, struct raft_buffer* bufs[], unsigned* n) {
      *bufs = static_cast<struct raft_buffer*>(raft_calloc(1, sizeof(struct raft_buffer)));
      (*bufs)[0].base = raft_malloc(8);
      (*bufs)[0].len = 8;
      *n = 1;
      return 0;
    };
    fsm_.restore = [](struct raft_fsm*, struct raft_buffer* buf) {
      raft_free(buf->base);
      return 0;
    };
    if (raft_init(&raft_, &io_, &fsm_, id_, addr_.c_str()) != 0) return false;
    raft_.data = this;
    // Timeouts are in milliseconds: elections after 1000, heartbeats every 100.
    raft_set_election_timeout(&raft_, 1000);
    raft_set_heartbeat_timeout(&raft_, 100);
    raft_set_pre_vote(&raft_, true);
    // 1 << 30 is 1073741824 entries, so a snapshot threshold is not reached by these runs.
    raft_set_snapshot_threshold(&raft_, 1u << 30);
    raft_set_snapshot_trailing(&raft_, 10240);
    struct raft_configuration c;
    raft_configuration_init(&c);
    for (const auto& m : conf) raft_configuration_add(&c, m.id, m.addr.c_str(), RAFT_VOTER);
    // Every node bootstraps the same configuration into its own fresh directory before starting.
    int rv = raft_bootstrap(&raft_, &c);
    raft_configuration_close(&c);
    if (rv != 0) return false;
    return raft_start(&raft_) == 0;
  }

  cluster::LoopThread loop_;
  struct raft_uv_transport transport_ {};
  struct raft_io io_ {};
  struct raft_fsm fsm_ {};
  struct raft raft_ {};
  raft_id id_ = 0;
  std::string addr_;
  std::string dir_;
  std::atomic<std::uint64_t> applied_{0};
  // Set by Stop just before posting raft_close, and read in its callback.
  std::promise<void>* closed_ = nullptr;
};

// ------------------------------------------------------------ targets

// A target is one cluster under test with its leader's write function.
struct Target {
  virtual ~Target() = default;
  // Raw targets send the pre-encoded entry, while node targets use only the key index.
  virtual bool Write(const std::string& entry, int key) = 0;
};

// Node 0 bootstraps and must become leader before the others are added as voters. With RaftBind on
// port 0, each node's Addr supplies the address that was actually bound.
struct NodeTarget : Target {
  std::string root;
  std::vector<std::unique_ptr<cluster::Node>> nodes;
  cluster::Node* leader = nullptr;
  Bytes value = Bytes(kValueSize, 0x5A);

  explicit NodeTarget(int n) {
    root = TempDir("node");
    for (int i = 0; i < n; ++i) {
      cluster::Config cfg;
      cfg.NodeID = Sprintf("n%d", i);
      cfg.RaftBind = "127.0.0.1:0";
      cfg.DataDir = Sprintf("%s/n%d", root, i);
      cfg.Bootstrap = i == 0;
      auto node = cluster::Node::Open(cfg);
      if (!node) {
        std::fprintf(stderr, "open: %s\n", node.error().message().c_str());
        std::abort();
      }
      nodes.push_back(std::move(*node));
    }
    leader = nodes[0].get();
    if (!WaitFor([&] { return leader->IsLeader(); })) std::abort();
    for (int i = 1; i < n; ++i) {
      if (!leader->AddVoter(Sprintf("n%d", i), nodes[static_cast<std::size_t>(i)]->Addr())) std::abort();
    }
  }
  // Shutdown results are ignored, and remove_all takes an error_code so teardown never throws.
  ~NodeTarget() override {
    for (auto& n : nodes) (void)n->Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // Node encodes its own put command, so the pre-encoded entry is unused here. The key text
  // matches the one in Entries.
  bool Write(const std::string&, int key) override {
    return static_cast<bool>(leader->ApplyPut(Sprintf("bench/key-%d", key), value));
  }
};

// All ports are chosen before any node starts, so every node can bootstrap with the full
// configuration. Ids run from 1 to n. Whichever node wins the election becomes the leader that
// receives the writes.
struct RawTarget : Target {
  std::string root;
  std::vector<std::unique_ptr<RawNode>> nodes;
  RawNode* leader = nullptr;

  explicit RawTarget(int n) {
    root = TempDir("raw");
    std::vector<RawNode::Member> conf;
    for (int i = 0; i < n; ++i) conf.push_back({static_cast<raft_id>(i + 1), Sprintf("127.0.0.1:%d", FreePort())});
    for (int i = 0; i < n; ++i) {
      const std::string dir = Sprintf("%s/r%d", root, i);
      std::filesystem::create_directories(dir);
      auto node = std::make_unique<RawNode>();
      if (!node->Start(conf[static_cast<std::size_t>(i)].id, conf[static_cast<std::size_t>(i)].addr, dir, conf)) {
        std::abort();
      }
      nodes.push_back(std::move(node));
    }
    // The poll asks every node in turn. The first node reporting leadership is kept.
    if (!WaitFor([&] {
          for (auto& nd : nodes) {
            if (nd->IsLeader()) {
              leader = nd.get();
              return true;
            }
          }
          return false;
        })) {
      std::abort();
    }
  }
  ~RawTarget() override {
    for (auto& n : nodes) n->Stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // Each write blocks until libraft reports the entry's status.
  bool Write(const std::string& entry, int) override { return leader->Apply(entry); }
};

// ------------------------------------------------------------ runs

struct Sample {
  // One latency per successful write, gathered from every thread of a configuration.
  std::vector<double> latencies;  // microseconds
  // The longest single thread's loop time, which serves as the wall time of the run.
  double seconds = 0;
  // The sum of iterations over all threads.
  std::uint64_t ops = 0;
};

// gMu guards both maps. Benchmark threads and main all touch them.
std::mutex gMu;
std::map<std::string, Sample> gSamples;
std::map<std::string, std::unique_ptr<Target>> gTargets;

// Every benchmark thread calls this. The first one builds the cluster under the lock while the
// others wait for it. operator[] creates an empty slot, so an unknown name yields nullptr.
// Resetting the other targets shuts their nodes down and deletes their directories.
Target* GetTarget(const std::string& name) {
  std::lock_guard lock(gMu);
  auto& t = gTargets[name];
  if (!t) {
    // One cluster at a time: earlier ones are stopped first.
    for (auto& [k, v] : gTargets) {
      if (k != name) v.reset();
    }
    if (name == "node-1") t = std::make_unique<NodeTarget>(1);
    if (name == "node-3") t = std::make_unique<NodeTarget>(3);
    if (name == "raw-1") t = std::make_unique<RawTarget>(1);
    if (name == "raw-3") t = std::make_unique<RawTarget>(3);
  }
  return t.get();
}

void RunWrites(benchmark::State& state, const std::string& target) {
  Target* t = GetTarget(target);
  const auto& entries = Entries();
  // For example, "node-3/threads:16". main looks rows up by this same format.
  const std::string key_ = Sprintf("%s/threads:%d", target, state.threads());
  if (state.thread_index() == 0) {
    // Google Benchmark repeats a run while it sizes the iteration count;
    // only the last (longest) round of each configuration is kept. The
    // threads start their loops together, after this reset.
    std::lock_guard lock(gMu);
    gSamples[key_] = Sample{};
  }
  std::vector<double> lat;
  // 7919 spreads the threads' starting keys apart. Thread 1 starts at 7919 % 1024 = 751, so its
  // first write uses key 752, while thread 0 first writes key 1.
  int key = state.thread_index() * 7919;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    key = (key + 1) % kKeys;
    const auto t0 = std::chrono::steady_clock::now();
    if (!t->Write(entries[static_cast<std::size_t>(key)], key)) {
      state.SkipWithError("write failed");
      break;
    }
    // The latency of this write alone, in microseconds.
    lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Google Benchmark sums these counters across the threads of a run.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kValueSize));
  std::lock_guard lock(gMu);
  auto& s = gSamples[key_];
  s.latencies.insert(s.latencies.end(), lat.begin(), lat.end());
  // Taking the maximum thread time with summed ops gives aggregate ops per second over the slowest
  // thread's span.
  s.seconds = std::max(s.seconds, secs);
  s.ops += static_cast<std::uint64_t>(state.iterations());
}

// v is taken by value, so sorting leaves the caller's samples untouched. The index is floor(p * (n
// - 1)). With 100 samples, p = 0.99 picks index 98. Empty input gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

}  // namespace

// The registration order keeps each cluster's three caller counts together, so GetTarget builds
// each cluster only once. Real time is used because the threads spend most of their time blocked
// waiting for commits.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const int callers[] = {1, 16, 64};
  for (const char* target : {"raw-1", "node-1", "raw-3", "node-3"}) {
    for (int c : callers) {
      benchmark::RegisterBenchmark(Sprintf("ApplyPut/%s", target).c_str(),
                                   [t = std::string(target)](benchmark::State& s) { RunWrites(s, t); })
          ->Threads(c)
          ->UseRealTime()
          ->MinTime(2.0);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  {
    std::lock_guard lock(gMu);
    // Clearing stops the last cluster and removes its data before the table prints.
    gTargets.clear();
  }

  std::printf("\n%-8s %-7s %12s %10s %10s %12s %8s\n", "nodes", "callers", "ops/s", "p50 us", "p99 us", "raw ops/s",
              "ratio");
  for (int n : {1, 3}) {
    for (int c : callers) {
      auto find = [&](const char* kind) -> const Sample* {
        for (const auto& [name, s] : gSamples) {
          if (name == Sprintf("%s-%d/threads:%d", kind, n, c)) return &s;
        }
        return nullptr;
      };
      const Sample* node = find("node");
      const Sample* raw = find("raw");
      // Rows missing either side, or with zero seconds, are skipped, which also avoids dividing by
      // zero.
      if (node == nullptr || raw == nullptr || node->seconds == 0 || raw->seconds == 0) continue;
      const double nodeOps = static_cast<double>(node->ops) / node->seconds;
      const double rawOps = static_cast<double>(raw->ops) / raw->seconds;
      // Ratio example: 5000 node ops/s against 8000 raw ops/s prints 63%.
      std::printf("%-8d %-7d %12.0f %10.0f %10.0f %12.0f %7.0f%%\n", n, c, nodeOps, Percentile(node->latencies, 0.50),
                  Percentile(node->latencies, 0.99), rawOps, 100.0 * nodeOps / rawOps);
    }
  }
  return 0;
}
