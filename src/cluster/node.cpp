#include "cluster/node.h"

#include "base/utf8.h"

extern "C" {
#include <raft.h>
#include <raft/uv.h>
}

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <future>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "base/ossl.h"
#include "cluster/loop.h"
#include "cluster/raftlog.h"
#include "cluster/stream.h"
#include "cluster/transport.h"

namespace tavik::cluster {

namespace {

// Between two scheduled snapshot checks the threshold sits out of reach, so
// that a snapshot is only considered once per interval.
constexpr unsigned kIdleThreshold = UINT_MAX;
constexpr unsigned kElectionTimeoutMs = 1000;
constexpr unsigned kHeartbeatTimeoutMs = 100;
// How long Shutdown waits for the library to finish closing.
constexpr auto kCloseTimeout = std::chrono::seconds(30);

Error LibError(int rv) {
  switch (rv) {
    case RAFT_NOTLEADER:
      return Error(kErrNotLeader);
    case RAFT_LEADERSHIPLOST:
      return Error("leadership lost while committing log");
    case RAFT_SHUTDOWN:
      return Error(kErrRaftShutdown);
    case RAFT_CANTCHANGE:
      return Error("a configuration change is already in progress");
    default:
      return Errorf("raft: %s", raft_strerror(rv));
  }
}

// After an entry reached the library, a failure leaves its fate open: it may
// have been replicated before the leader lost its term or stopped.
bool FateUnknown(int rv) { return rv != 0 && rv != RAFT_NOTLEADER; }

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Errorf("mkdir %s: not a directory", path));
  }
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MkdirAll(path.substr(0, slash), mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(Errorf("mkdir %s: %s", path, std::strerror(errno)));
  }
  return {};
}

const char* RoleName(int role) {
  switch (role) {
    case RAFT_VOTER:
      return "voter";
    case RAFT_STANDBY:
      return "standby";
    default:
      return "spare";
  }
}

// A snapshot document collected in memory, handed to libraft afterwards.
class StringSink final : public SnapshotSink {
 public:
  Status Write(ByteView data) override {
    out.append(AsString(data));
    return {};
  }
  Status Close() override { return {}; }
  void Cancel() override { std::string().swap(out); }
  std::string out;
};

// The snapshot libraft hands over, read as a stream.
class BufferSource final : public SnapshotSource {
 public:
  explicit BufferSource(ByteView data) : data_(data) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), data_.size() - off_);
    if (n > 0) std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }
  void Close() override {}

 private:
  ByteView data_;
  std::size_t off_ = 0;
};

// Call is one request from a caller thread to the loop, answered once.
struct Call {
  enum Stage { kQueued = 0, kSubmitted = 1, kAbandoned = 2 };

  // Claim moves the call from queued to submitted; false when the caller
  // gave up waiting before the loop got to it.
  bool Claim() {
    int expected = kQueued;
    return stage.compare_exchange_strong(expected, kSubmitted);
  }
  // Abandon marks a call that the loop never started; false if it did.
  bool Abandon() {
    int expected = kQueued;
    return stage.compare_exchange_strong(expected, kAbandoned);
  }

  void Finish(Status st, bool unknown = false) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    result = std::move(st);
    fateUnknown = unknown;
    cv.notify_all();
  }

  bool Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [this] { return done; });
  }

  std::atomic<int> stage{kQueued};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Status result;
  bool fateUnknown = false;
};

}  // namespace

std::uint64_t RaftID(std::string_view nodeID) {
  const Bytes d = ossl::Sha256(AsBytes(nodeID));
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < 8; ++i) id = (id << 8) | d[i];
  return id == 0 ? 1 : id;
}

struct Node::Impl {
  struct ApplyReq {
    struct raft_apply req {};
    Impl* impl = nullptr;
    std::shared_ptr<Call> call;
    Status fsmResult;
  };
  struct ChangeReq {
    struct raft_change add {};
    struct raft_change assign {};
    Impl* impl = nullptr;
    std::shared_ptr<Call> call;
    std::string id;
    raft_id rid = 0;
    std::string address;
  };
  struct BarrierReq {
    struct raft_barrier req {};
    Impl* impl = nullptr;
  };

  Config cfg;
  FSM fsm;
  std::string addr;
  std::string dir;
  raft_id rid = 0;

  LoopThread loop;
  std::unique_ptr<Transport> transport;

  // Loop thread only.
  struct raft raft {};
  struct raft_io io {};
  struct raft_fsm rfsm {};
  bool ioInited = false;
  bool raftInited = false;
  bool closing = false;
  uv_check_t check{};
  uv_timer_t snapTimer{};
  bool handlesInited = false;
  std::map<raft_index, ApplyReq*> pending;
  std::unique_ptr<fsmSnapshot> snapshotCopy;
  bool barrierPending = false;
  bool syncSnapshots = false;
  bool observed = false;
  int lastState = RAFT_UNAVAILABLE;
  std::string lastLeader;
  std::string lastConfig;
  std::pair<raft_index, raft_index> lastConfigAt{0, 0};
  raft_index lastSnapshot = 0;

  // Refreshed by the loop thread, read by any thread.
  std::atomic<bool> isLeader{false};
  std::atomic<bool> stateApplied{false};
  std::atomic<bool> hasHistory{false};
  mutable std::mutex leaderMu;
  std::string leader;
  RaftStats stats;  // under leaderMu
  std::uint64_t restores = 0;  // loop thread

  std::mutex shutMu;
  bool shutDown = false;

  // ---------------------------------------------------------- loop thread

  Status start() {
    if (int rv = raft_uv_init(&io, loop.loop(), dir.c_str(), transport->raw()); rv != 0) {
      return Fail(Errorf("raft storage %s: %s", dir, io.errmsg));
    }
    ioInited = true;

    rfsm.version = 3;
    rfsm.data = this;
    rfsm.apply = &Impl::fsmApply;
    rfsm.snapshot = &Impl::fsmSnapshotTake;
    rfsm.restore = &Impl::fsmRestore;
    rfsm.snapshot_finalize = &Impl::fsmSnapshotFinalize;
    rfsm.snapshot_async = &Impl::fsmSnapshotAsync;
    // libraft 0.15's disk backend offers async_work but still reports
    // interface version 1, which raft_init refuses for asynchronous
    // snapshots. The method is what matters; without it, snapshots are
    // encoded on the loop thread instead.
    if (io.async_work != nullptr && io.version < 2) io.version = 2;
    if (io.async_work == nullptr) {
      syncSnapshots = true;
      rfsm.snapshot_async = nullptr;
    }

    if (int rv = raft_init(&raft, &io, &rfsm, rid, addr.c_str()); rv != 0) {
      return Fail(Errorf("raft: %s", raft_errmsg(&raft)));
    }
    raftInited = true;
    raft.data = this;
    raft_set_election_timeout(&raft, kElectionTimeoutMs);
    raft_set_heartbeat_timeout(&raft, kHeartbeatTimeoutMs);
    raft_set_pre_vote(&raft, true);
    raft_set_snapshot_trailing(&raft, cfg.tuning.SnapshotTrailing);
    raft_set_snapshot_threshold(&raft, kIdleThreshold);

    if (cfg.Bootstrap) {
      struct raft_configuration conf;
      raft_configuration_init(&conf);
      int rv = raft_configuration_add(&conf, rid, addr.c_str(), RAFT_VOTER);
      if (rv == 0) rv = raft_bootstrap(&raft, &conf);
      raft_configuration_close(&conf);
      // A node that already has state keeps its cluster.
      if (rv == RAFT_CANTBOOTSTRAP) {
        rv = 0;
      } else if (rv == 0) {
        RaftLogf("bootstrapped a new cluster: %s at %s", cfg.NodeID, addr);
      }
      if (rv != 0) {
        const std::string msg = raft.errmsg[0] != '\0' ? raft_errmsg(&raft) : raft_strerror(rv);
        return Fail(Errorf("bootstrap: %w", Error(msg)));
      }
    }

    if (int rv = raft_start(&raft); rv != 0) return Fail(Errorf("raft start: %s", raft_errmsg(&raft)));

    uv_check_init(loop.loop(), &check);
    check.data = this;
    uv_check_start(&check, [](uv_check_t* h) { static_cast<Impl*>(h->data)->refresh(); });
    uv_timer_init(loop.loop(), &snapTimer);
    snapTimer.data = this;
    const auto every = static_cast<std::uint64_t>(std::max<std::int64_t>(cfg.tuning.SnapshotInterval.count(), 1));
    uv_timer_start(
        &snapTimer, [](uv_timer_t* h) { static_cast<Impl*>(h->data)->snapshotTick(); }, every, every);
    handlesInited = true;
    refresh();
    return {};
  }

  // refresh runs after every turn of the loop: it publishes the status that
  // other threads read and reports changes worth a line in the log.
  void refresh() {
    if (closing || !raftInited) return;
    const int state = raft_state(&raft);
    raft_id lid = 0;
    const char* laddr = nullptr;
    raft_leader(&raft, &lid, &laddr);
    const std::string leaderNow = laddr != nullptr ? laddr : "";
    const raft_index last = raft_last_index(&raft);
    const raft_index applied = raft_last_applied(&raft);

    isLeader.store(state == RAFT_LEADER);
    hasHistory.store(last > 0);
    stateApplied.store(applied >= last);
    {
      std::lock_guard lock(leaderMu);
      leader = leaderNow;
      stats = RaftStats{raft.current_term, raft.commit_index, applied, last, raft.log.snapshot.last_index, restores};
    }

    // The membership text is rebuilt only when the configuration moved.
    const auto confAt = std::make_pair(raft.configuration_index, raft.configuration_uncommitted_index);
    std::string config = lastConfig;
    if (!observed || confAt != lastConfigAt) {
      config.clear();
      for (unsigned i = 0; i < raft.configuration.n; ++i) {
        const auto& s = raft.configuration.servers[i];
        if (!config.empty()) config += ", ";
        config += Sprintf("%s %s", s.address, RoleName(s.role));
      }
    }
    const raft_index snap = raft.log.snapshot.last_index;

    if (observed) {
      if (state != lastState) {
        if (state == RAFT_LEADER) {
          RaftLogf("became leader (term %d)", raft.current_term);
        } else if (state == RAFT_CANDIDATE) {
          RaftLogf("no leader heard from; starting an election (term %d)", raft.current_term);
        } else if (state == RAFT_FOLLOWER && lastState == RAFT_LEADER) {
          RaftLogf("stepped down as leader (term %d)", raft.current_term);
        }
      }
      if (leaderNow != lastLeader) {
        if (!leaderNow.empty()) {
          RaftLogf("leader is %s (term %d)", leaderNow, raft.current_term);
        } else if (state != RAFT_CANDIDATE) {
          RaftLogf("lost contact with leader %s", lastLeader);
        }
      }
      if (config != lastConfig) RaftLogf("configuration: %s", config.empty() ? "(none)" : config);
      if (snap > lastSnapshot) RaftLogf("snapshot at index %d (term %d)", snap, raft.log.snapshot.last_term);
    }
    // A new leader commits an entry of its own term, which also commits
    // whatever earlier terms left uncommitted in its log.
    if (state == RAFT_LEADER && lastState != RAFT_LEADER && raft.commit_index < last) barrier();

    observed = true;
    lastState = state;
    lastLeader = leaderNow;
    lastConfig = std::move(config);
    lastConfigAt = confAt;
    lastSnapshot = snap;
  }

  void barrier() {
    if (barrierPending) return;
    auto* b = new BarrierReq;
    b->impl = this;
    b->req.data = b;
    if (raft_barrier(&raft, &b->req, [](struct raft_barrier* r, int) {
          auto* bb = static_cast<BarrierReq*>(r->data);
          bb->impl->barrierPending = false;
          delete bb;
        }) != 0) {
      delete b;
      return;
    }
    barrierPending = true;
  }

  // snapshotTick opens the window for one snapshot: the next applied entry
  // takes it if enough entries were applied since the last one.
  void snapshotTick() {
    if (closing) return;
    raft_set_snapshot_threshold(&raft, cfg.tuning.SnapshotThreshold);
    const raft_index since = raft_last_applied(&raft) - raft.log.snapshot.last_index;
    // libraft looks at the threshold only when it applies an entry; on an
    // idle leader a barrier entry gives every node that chance.
    if (since >= cfg.tuning.SnapshotThreshold && raft_state(&raft) == RAFT_LEADER) barrier();
  }

  static int fsmApply(struct raft_fsm* f, const struct raft_buffer* buf, void** result) {
    auto* self = static_cast<Impl*>(f->data);
    *result = nullptr;
    Status st = self->fsm.Apply(ByteView(static_cast<const std::uint8_t*>(buf->base), buf->len));
    // Entries are applied in index order right after last_applied; the
    // proposer of this one, if it is waiting here, gets the verdict.
    const raft_index index = self->raft.last_applied + 1;
    if (auto it = self->pending.find(index); it != self->pending.end()) it->second->fsmResult = std::move(st);
    // A state machine refusal is the entry's answer, never a failure of the
    // log: libraft goes on with the next entry.
    return 0;
  }

  static int fsmSnapshotTake(struct raft_fsm* f, struct raft_buffer* bufs[], unsigned* n) {
    auto* self = static_cast<Impl*>(f->data);
    auto* arr = static_cast<struct raft_buffer*>(raft_calloc(1, sizeof(struct raft_buffer)));
    if (arr == nullptr) return RAFT_NOMEM;
    // The copy is taken here, on the loop thread, under the FSM's shared
    // lock; encoding it happens off the loop in fsmSnapshotAsync.
    self->snapshotCopy = std::make_unique<fsmSnapshot>(self->fsm.Snapshot());
    *bufs = arr;
    *n = 1;
    raft_set_snapshot_threshold(&self->raft, kIdleThreshold);
    if (self->syncSnapshots) {
      if (int rv = fsmSnapshotAsync(f, bufs, n); rv != 0) {
        fsmSnapshotFinalize(f, bufs, n);
        return rv;
      }
    }
    return 0;
  }

  static int fsmSnapshotAsync(struct raft_fsm* f, struct raft_buffer* bufs[], unsigned* n) {
    auto* self = static_cast<Impl*>(f->data);
    std::unique_ptr<fsmSnapshot> copy = std::move(self->snapshotCopy);
    if (copy == nullptr || *bufs == nullptr || *n != 1) return RAFT_INVALID;
    StringSink sink;
    Status st = copy->Persist(sink);
    copy->Release();
    if (!st) {
      RaftLogf("snapshot failed: %v", st.error());
      return RAFT_IOERR;
    }
    // A snapshot nobody could restore must never replace the log.
    if (sink.out.size() > kMaxSnapshotBytes) {
      RaftLogf("snapshot failed: %d bytes exceed the restore limit of %d bytes", sink.out.size(), kMaxSnapshotBytes);
      return RAFT_TOOBIG;
    }
    void* base = raft_malloc(sink.out.size());
    if (base == nullptr) return RAFT_NOMEM;
    std::memcpy(base, sink.out.data(), sink.out.size());
    (*bufs)[0].base = base;
    (*bufs)[0].len = sink.out.size();
    return 0;
  }

  static int fsmSnapshotFinalize(struct raft_fsm* f, struct raft_buffer* bufs[], unsigned* n) {
    auto* self = static_cast<Impl*>(f->data);
    if (*bufs != nullptr) {
      for (unsigned i = 0; i < *n; ++i) raft_free((*bufs)[i].base);
      raft_free(*bufs);
    }
    *bufs = nullptr;
    *n = 0;
    self->snapshotCopy.reset();
    return 0;
  }

  static int fsmRestore(struct raft_fsm* f, struct raft_buffer* buf) {
    auto* self = static_cast<Impl*>(f->data);
    BufferSource src(ByteView(static_cast<const std::uint8_t*>(buf->base), buf->len));
    if (Status st = self->fsm.Restore(src); !st) {
      RaftLogf("restore snapshot: %v", st.error());
      return RAFT_MALFORMED;
    }
    RaftLogf("restored state from a snapshot of %d bytes", buf->len);
    ++self->restores;
    // On success the buffer is ours to free.
    raft_free(buf->base);
    return 0;
  }

  void submitApply(const std::shared_ptr<Call>& call, const std::string& data) {
    if (!call->Claim()) return;
    if (closing) {
      call->Finish(Fail(kErrRaftShutdown), true);
      return;
    }
    // libraft 0.15's segment loader misreads batches whose entries are not
    // a multiple of 8 bytes long, so entries are padded with blanks, which
    // the JSON reader skips.
    const std::size_t size = (data.size() + 7) & ~std::size_t{7};
    void* base = raft_malloc(size);
    if (base == nullptr) {
      call->Finish(Fail(LibError(RAFT_NOMEM)));
      return;
    }
    std::memcpy(base, data.data(), data.size());
    std::memset(static_cast<char*>(base) + data.size(), ' ', size - data.size());
    struct raft_buffer buf {
      base, size
    };
    auto* req = new ApplyReq;
    req->impl = this;
    req->call = call;
    req->req.data = req;
    const int rv = raft_apply(&raft, &req->req, &buf, 1, &Impl::applyDone);
    if (rv != 0) {
      raft_free(base);
      delete req;
      call->Finish(Fail(LibError(rv)));
      return;
    }
    pending[req->req.index] = req;
  }

  static void applyDone(struct raft_apply* r, int status, void* result) {
    (void)result;
    auto* req = static_cast<ApplyReq*>(r->data);
    Impl* self = req->impl;
    if (auto it = self->pending.find(req->req.index); it != self->pending.end() && it->second == req) {
      self->pending.erase(it);
    }
    if (status == 0) {
      req->call->Finish(std::move(req->fsmResult));
    } else {
      req->call->Finish(Fail(LibError(status)), FateUnknown(status));
    }
    delete req;
  }

  void submitAddVoter(const std::shared_ptr<Call>& call, std::string id, std::string address) {
    if (!call->Claim()) return;
    if (closing) {
      call->Finish(Fail(kErrRaftShutdown));
      return;
    }
    if (raft_state(&raft) != RAFT_LEADER) {
      call->Finish(Fail(kErrNotLeader));
      return;
    }
    auto* req = new ChangeReq;
    req->impl = this;
    req->call = call;
    req->id = std::move(id);
    req->rid = RaftID(req->id);
    req->address = std::move(address);
    req->add.data = req;
    req->assign.data = req;

    for (unsigned i = 0; i < raft.configuration.n; ++i) {
      const auto& s = raft.configuration.servers[i];
      if (s.id != req->rid) continue;
      if (req->address != s.address) {
        call->Finish(Fail(Errorf("server %s is already a member with address %s", req->id, s.address)));
        delete req;
        return;
      }
      if (s.role == RAFT_VOTER) {
        call->Finish({});
        delete req;
        return;
      }
      assignVoter(req);
      return;
    }
    RaftLogf("adding voter %s at %s", req->id, req->address);
    if (int rv = raft_add(&raft, &req->add, req->rid, req->address.c_str(), &Impl::addDone); rv != 0) {
      finishChange(req, rv);
    }
  }

  void assignVoter(ChangeReq* req) {
    if (int rv = raft_assign(&raft, &req->assign, req->rid, RAFT_VOTER, &Impl::assignDone); rv != 0) {
      finishChange(req, rv);
    }
  }

  static void addDone(struct raft_change* r, int status) {
    auto* req = static_cast<ChangeReq*>(r->data);
    if (status != 0 || req->impl->closing) {
      finishChange(req, status != 0 ? status : RAFT_SHUTDOWN);
      return;
    }
    req->impl->assignVoter(req);
  }

  static void assignDone(struct raft_change* r, int status) { finishChange(static_cast<ChangeReq*>(r->data), status); }

  static void finishChange(ChangeReq* req, int status) {
    if (status == 0) {
      req->call->Finish({});
    } else {
      RaftLogf("adding voter %s at %s failed: %v", req->id, req->address, LibError(status));
      req->call->Finish(Fail(LibError(status)));
    }
    delete req;
  }

  // beginClose stops the node's own handles and closes the library; done
  // fires once libraft has released its storage and the transport.
  void beginClose(std::function<void()> done) {
    closing = true;
    // Without a library node there is nothing applied and no history.
    isLeader.store(false);
    stateApplied.store(false);
    hasHistory.store(false);
    if (handlesInited) {
      uv_close(reinterpret_cast<uv_handle_t*>(&check), nullptr);
      uv_close(reinterpret_cast<uv_handle_t*>(&snapTimer), nullptr);
      handlesInited = false;
    }
    if (raftInited) {
      closeDone = std::move(done);
      raft_close(&raft, [](struct raft* r) {
        auto* self = static_cast<Impl*>(r->data);
        raft_uv_close(&self->io);
        self->ioInited = false;
        self->raftInited = false;
        auto fn = std::move(self->closeDone);
        fn();
      });
      return;
    }
    if (ioInited) {
      raft_uv_close(&io);
      ioInited = false;
    }
    done();
  }
  std::function<void()> closeDone;
};

Node::Node(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Node::~Node() {
  if (impl_) (void)Shutdown();
}

Result<std::unique_ptr<Node>> Node::Open(Config cfg) {
  if (cfg.NodeID.empty() || cfg.RaftBind.empty() || cfg.DataDir.empty()) {
    return Fail("node-id, raft-bind, and data-dir required");
  }
  if (cfg.TLS.has_value()) return Fail("raft over TLS is not available in this build");
  if (auto st = MkdirAll(cfg.DataDir, 0700); !st) return Fail(std::move(st.error()));
  std::string dir = cfg.DataDir;
  if (dir.back() != '/') dir += '/';
  dir += "raft";
  if (auto st = MkdirAll(dir, 0700); !st) return Fail(std::move(st.error()));

  // A peer that goes away mid-write must fail that write, not the process.
  static std::once_flag sigpipeOnce;
  std::call_once(sigpipeOnce, [] { std::signal(SIGPIPE, SIG_IGN); });

  auto layer = NewTCPStreamLayer(cfg.RaftBind);
  if (!layer) return Fail(std::move(layer.error()));

  auto impl = std::make_unique<Impl>();
  impl->addr = (*layer)->Addr();
  impl->dir = std::move(dir);
  impl->rid = RaftID(cfg.NodeID);
  impl->cfg = std::move(cfg);
  impl->transport = std::make_unique<Transport>(impl->loop, std::move(*layer));
  if (auto st = impl->loop.Start(); !st) return Fail(std::move(st.error()));

  Impl* raw = impl.get();
  std::unique_ptr<Node> node(new Node(std::move(impl)));
  std::promise<Status> started;
  auto fut = started.get_future();
  if (!raw->loop.Post([raw, &started] { started.set_value(raw->start()); })) {
    return Fail(kErrRaftShutdown);
  }
  Status st = fut.get();
  if (!st) {
    (void)node->Shutdown();
    return Fail(std::move(st.error()));
  }
  return node;
}

Status Node::apply(std::string data, bool classify) {
  Impl* impl = impl_.get();
  auto call = std::make_shared<Call>();
  auto unknown = [classify](Error err) {
    if (classify) {
      Error out = Errorf("%w: %v", kErrOutcomeUnknown, err);
      out.AddKindsOf(err);
      return out;
    }
    err.AddKind(kErrOutcomeUnknown);
    return err;
  };
  if (!impl->loop.Post([impl, call, data = std::move(data)] { impl->submitApply(call, data); })) {
    return Fail(unknown(Error(kErrRaftShutdown)));
  }
  if (!call->Wait(kApplyTimeout)) {
    if (call->Abandon()) return Fail("timed out enqueuing operation");
    // The entry reached libraft (or is just being answered).
    if (!call->Wait(std::chrono::milliseconds(0))) {
      return Fail(unknown(Error("timed out waiting for the write to commit")));
    }
  }
  std::lock_guard lock(call->mu);
  if (call->result) return {};
  if (call->fateUnknown) return Fail(unknown(call->result.error()));
  return Fail(call->result.error());
}

namespace {

// Keys and namespace names travel as JSON text in the log; bytes that are
// not UTF-8 would arrive changed, so a write naming them is refused.
Status CheckKeyText(std::string_view what, std::string_view text) {
  if (utf8::Valid(text)) return {};
  return Fail(Errorf("%s %q is not valid UTF-8 text", what, text));
}

}  // namespace

Status Node::ApplyPut(std::string_view path, ByteView value) {
  if (auto st = CheckKeyText("path", path); !st) return st;
  command c;
  c.op = "put";
  c.path = std::string(path);
  c.value.assign(value.begin(), value.end());
  return apply(json::Encode(c), false);
}

Status Node::ApplyDelete(std::string_view path) {
  if (auto st = CheckKeyText("path", path); !st) return st;
  command c;
  c.op = "delete";
  c.path = std::string(path);
  return apply(json::Encode(c), false);
}

Status Node::ApplyTxn(const std::vector<Op>& ops) {
  for (const Op& op : ops) {
    if (auto st = CheckKeyText("namespace", op.ns); !st) return st;
    if (auto st = CheckKeyText("key", op.key); !st) return st;
  }
  command c;
  c.op = "txn";
  c.txn = ops;
  return apply(json::Encode(c), true);
}

std::optional<Bytes> Node::GetNS(std::string_view ns, std::string_view key) const { return impl_->fsm.GetNS(ns, key); }

std::vector<std::string> Node::ListNS(std::string_view ns, std::string_view prefix) const {
  return impl_->fsm.ListNS(ns, prefix);
}

const FSM& Node::fsm() const { return impl_->fsm; }

bool Node::StateApplied() const { return impl_->stateApplied.load(); }
bool Node::HasHistory() const { return impl_->hasHistory.load(); }
bool Node::IsLeader() const { return impl_->isLeader.load(); }

std::string Node::Leader() const {
  std::lock_guard lock(impl_->leaderMu);
  return impl_->leader;
}

std::string Node::Addr() const { return impl_->addr; }

RaftStats Node::Stats() const {
  std::lock_guard lock(impl_->leaderMu);
  return impl_->stats;
}

Status Node::AddVoter(std::string_view id, std::string_view address) {
  Impl* impl = impl_.get();
  auto call = std::make_shared<Call>();
  if (!impl->loop.Post([impl, call, i = std::string(id), a = std::string(address)]() mutable {
        impl->submitAddVoter(call, std::move(i), std::move(a));
      })) {
    return Fail(kErrRaftShutdown);
  }
  if (!call->Wait(kApplyTimeout)) {
    if (call->Abandon()) return Fail("timed out enqueuing operation");
    if (!call->Wait(std::chrono::milliseconds(0))) {
      return Fail(Errorf("adding voter %s: timed out waiting for the configuration change", id));
    }
  }
  std::lock_guard lock(call->mu);
  return call->result;
}

Status Node::Shutdown() {
  Impl* impl = impl_.get();
  if (impl == nullptr) return {};
  {
    std::lock_guard lock(impl->shutMu);
    if (impl->shutDown) return {};
    impl->shutDown = true;
  }
  Status out;
  auto closed = std::make_shared<std::promise<void>>();
  auto fut = closed->get_future();
  if (impl->loop.Post([impl, closed] { impl->beginClose([closed] { closed->set_value(); }); })) {
    if (fut.wait_for(kCloseTimeout) != std::future_status::ready) {
      // The library never finished closing; its memory cannot be released
      // safely while it may still run.
      (void)impl_.release();
      return Fail("raft shutdown timed out");
    }
  }
  // The library released the transport; now stop its threads, then the loop.
  impl->transport->Stop();
  impl->loop.Stop();
  impl->transport.reset();
  return out;
}

}  // namespace tavik::cluster
