/*
 * Implements the raft network transport and its connection preamble. libraft calls the four static
 * callbacks through the function table in t_. Blocking work (accepting, dialing, reading or
 * writing the preamble) runs on worker threads from spawn. Each result is posted back to the loop
 * thread, which owns acceptCb_, closing_, connects_ and peerLog_. Cancellation is one byte written
 * to a pipe that every wait also polls, so Stop or onClose can cut short any wait still in
 * progress.
 */
#include "cluster/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "cluster/raftlog.h"

namespace tavik::cluster {

namespace {

constexpr std::uint8_t kPreambleMagic[4] = {'T', 'V', 'K', 'R'};
constexpr std::uint8_t kPreambleVersion = 1;
// Fixed header size: 4 magic bytes, 1 version byte, 8 id bytes and 2 length bytes, 15 in all. The
// address follows it.
constexpr std::size_t kPreambleHeader = 4 + 1 + 8 + 2;
// Repeat a failing peer's connection error at most this often.
constexpr auto kConnectLogEvery = std::chrono::seconds(30);

// waitFor polls fd for events until the deadline; false with err set when
// the deadline passed, the cancel descriptor fired or poll failed.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline, int cancel, Error& err) {
  for (;;) {
    // The time left is recomputed on every pass, so retries after EINTR never push the wait past
    // the deadline. Less than 1ms left truncates to 0 and counts as a timeout.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      err = Error("i/o timeout");
      return false;
    }
    pollfd fds[2] = {{fd, events, 0}, {cancel, POLLIN, 0}};
    // With cancel at -1 only the socket is polled. Otherwise the cancel pipe is the second entry.
    const int n = ::poll(fds, cancel >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Errorf("poll: %s", std::strerror(errno));
      return false;
    }
    // Cancellation is checked before readiness, so it wins even when the socket is ready in the
    // same poll.
    if (cancel >= 0 && (fds[1].revents & POLLIN) != 0) {
      err = Error("transport closed");
      return false;
    }
    if (n > 0) return true;
  }
}

}  // namespace

Bytes EncodePreamble(const Preamble& p) {
  Bytes out(kPreambleHeader + p.address.size());
  std::memcpy(out.data(), kPreambleMagic, 4);
  out[4] = kPreambleVersion;
  // Big-endian: i=0 shifts by 56, so the most significant byte goes to out[5]. For id 0x0102,
  // out[11]=0x01 and out[12]=0x02.
  for (int i = 0; i < 8; ++i) out[5 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(p.id >> (56 - 8 * i));
  // The 16-bit length has no check here. WritePreamble keeps it within 1..1024 first. For a
  // 300-byte address this gives out[13]=1 and out[14]=44.
  out[13] = static_cast<std::uint8_t>(p.address.size() >> 8);
  out[14] = static_cast<std::uint8_t>(p.address.size());
  if (!p.address.empty()) std::memcpy(out.data() + kPreambleHeader, p.address.data(), p.address.size());
  return out;
}

Status WritePreamble(int fd, const Preamble& p, std::chrono::steady_clock::time_point deadline, int cancel) {
  if (p.address.empty() || p.address.size() > kMaxPreambleAddress) return Fail("preamble: bad address length");
  const Bytes data = EncodePreamble(p);
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of raising SIGPIPE in the
    // process.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket is non-blocking, so a full send buffer returns EAGAIN. The loop waits for
    // writability, bounded by the deadline and the cancel pipe, then retries from the current
    // offset.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Error err("");
      if (!waitFor(fd, POLLOUT, deadline, cancel, err)) return Fail(Errorf("preamble: %v", err));
      continue;
    }
    return Fail(Errorf("preamble: write: %s", std::strerror(errno)));
  }
  return {};
}

namespace {

Status readFull(int fd, std::uint8_t* buf, std::size_t len, std::chrono::steady_clock::time_point deadline,
                int cancel) {
  std::size_t off = 0;
  while (off < len) {
    const ssize_t n = ::recv(fd, buf + off, len - off, 0);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    // A return of 0 is end of stream: the peer closed before sending all len bytes.
    if (n == 0) return Fail("preamble: connection closed by peer");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      Error err("");
      if (!waitFor(fd, POLLIN, deadline, cancel, err)) return Fail(Errorf("preamble: %v", err));
      continue;
    }
    return Fail(Errorf("preamble: read: %s", std::strerror(errno)));
  }
  return {};
}

}  // namespace

Result<Preamble> ReadPreamble(int fd, std::chrono::steady_clock::time_point deadline, int cancel) {
  std::uint8_t head[kPreambleHeader];
  // The fixed header is read first, because only its length field tells how many address bytes
  // follow.
  if (auto st = readFull(fd, head, sizeof head, deadline, cancel); !st) return Fail(std::move(st.error()));
  if (std::memcmp(head, kPreambleMagic, 4) != 0) return Fail("preamble: not a tavik raft connection");
  if (head[4] != kPreambleVersion) return Fail(Errorf("preamble: unsupported version %d", head[4]));
  Preamble p;
  for (int i = 0; i < 8; ++i) p.id = (p.id << 8) | head[5 + i];
  const std::size_t len = (static_cast<std::size_t>(head[13]) << 8) | head[14];
  if (p.id == 0) return Fail("preamble: server id 0");
  // The zero id and length checks run before any allocation. A hostile length can therefore never
  // size the buffer beyond 1024 bytes.
  if (len == 0 || len > kMaxPreambleAddress) return Fail(Errorf("preamble: bad address length %d", len));
  p.address.resize(len);
  if (auto st = readFull(fd, reinterpret_cast<std::uint8_t*>(p.address.data()), len, deadline, cancel); !st) {
    return Fail(std::move(st.error()));
  }
  for (char c : p.address) {
    // Only visible ASCII from '!' to '~' is allowed. Spaces, control bytes and non-ASCII bytes are
    // rejected.
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) {
      return Fail("preamble: address is not printable text");
    }
  }
  return p;
}

// ---------------------------------------------------------------- transport

Transport::Transport(LoopThread& loop, std::unique_ptr<StreamLayer> layer) : loop_(loop), layer_(std::move(layer)) {
  // The static callbacks get back to this object through impl.
  t_.impl = this;
  t_.init = &Transport::onInit;
  t_.listen = &Transport::onListen;
  t_.connect = &Transport::onConnect;
  t_.close = &Transport::onClose;
  int p[2];
  // The pipe is non-blocking, so signalCancel's write cannot block.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    cancelRead_ = UniqueFd(p[0]);
    cancelWrite_ = UniqueFd(p[1]);
  }
}

Transport::~Transport() { Stop(); }

void Transport::signalCancel() {
  // exchange makes only the first call write a byte. Nothing ever reads the pipe, so it stays
  // readable and every later poll on cancelRead_ wakes at once.
  if (cancelled_.exchange(true)) return;
  const char b = 1;
  if (::write(cancelWrite_.get(), &b, 1) < 0) {
    // The pipe is already readable.
  }
}

void Transport::Stop() {
  // The order matters. Cancelling first wakes preamble waits and sleeps, and closing the layer
  // makes a blocked Accept return. Only then can joinWorkers finish.
  signalCancel();
  (void)layer_->Close();
  joinWorkers();
}

bool Transport::spawn(std::function<void()> fn) {
  std::lock_guard lock(wmu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    // Finished workers are reaped here. done is set only after fn returns, so joining them does
    // not block.
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    workers_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                                fn();
                                done->store(true);
                              }),
                              done});
  } catch (const std::exception&) {
    // Out of threads (or memory): the caller drops this one connection.
    return false;
  }
  return true;
}

void Transport::joinWorkers() {
  for (;;) {
    // Workers that are still running can spawn more while a batch is joined; acceptLoop starts
    // handshakes, for example. The loop repeats until a swap finds the list empty.
    std::list<Worker> batch;
    {
      std::lock_guard lock(wmu_);
      batch.swap(workers_);
    }
    if (batch.empty()) return;
    for (auto& w : batch) w.thread.join();
  }
}

bool Transport::sleepOrCancel(std::chrono::milliseconds d) {
  pollfd fd{cancelRead_.get(), POLLIN, 0};
  // Returns true only when the full delay passed. It returns false when the cancel pipe turned
  // readable or poll failed.
  return ::poll(&fd, 1, static_cast<int>(d.count())) == 0;
}

int Transport::onInit(raft_uv_transport* t, raft_id id, const char* address) {
  auto* self = static_cast<Transport*>(t->impl);
  self->id_ = id;
  self->address_ = address;
  return 0;
}

int Transport::onListen(raft_uv_transport* t, raft_uv_accept_cb cb) {
  auto* self = static_cast<Transport*>(t->impl);
  self->acceptCb_ = cb;
  if (!self->spawn([self] { self->acceptLoop(); })) return RAFT_IOERR;
  return 0;
}

void Transport::acceptLoop() {
  auto delay = std::chrono::milliseconds(5);
  for (;;) {
    auto conn = layer_->Accept();
    if (!conn) {
      if (layer_->Closed() || cancelled_.load()) return;
      RaftLogf("accept: %v; retrying", conn.error());
      if (!sleepOrCancel(delay)) return;
      // Backoff after accept errors: 5, 10, 20, up to 640, then 1280ms. At 1280 the value is no
      // longer under one second, so it stays there.
      if (delay < std::chrono::seconds(1)) delay *= 2;
      continue;
    }
    delay = std::chrono::milliseconds(5);
    // Each handshake waits up to the I/O timeout for its preamble; a flood
    // of silent connections must not turn into a flood of threads.
    if (handshakes_.load() >= kMaxHandshakes) {
      RaftLogf("refused %s: too many connections waiting for their handshake", conn->remote);
      continue;  // the connection closes as it goes out of scope
    }
    auto c = std::make_shared<Conn>(std::move(*conn));
    // The counter is raised before the thread exists, so the limit check also counts handshakes
    // that have not started yet. It is lowered again if spawn fails.
    handshakes_.fetch_add(1);
    if (!spawn([this, c] {
          handshake(c);
          handshakes_.fetch_sub(1);
        })) {
      handshakes_.fetch_sub(1);
      RaftLogf("refused %s: cannot start a thread for its handshake", c->remote);
    }
  }
}

void Transport::handshake(std::shared_ptr<Conn> conn) {
  auto p = ReadPreamble(conn->fd.get(), std::chrono::steady_clock::now() + kTransportIOTimeout, cancelRead_.get());
  if (!p) {
    if (!cancelled_.load()) RaftLogf("refused %s: %v", conn->remote, p.error());
    return;
  }
  auto peer = std::make_shared<Preamble>(std::move(*p));
  loop_.Post([this, conn, peer] {
    // Runs on the loop thread. onClose may have run since the worker posted, so closing_ and
    // acceptCb_ are checked before libraft sees the connection.
    if (closing_ || acceptCb_ == nullptr) return;
    uv_stream_t* s = makeStream(std::move(conn->fd));
    if (s == nullptr) return;
    acceptCb_(&t_, peer->id, peer->address.c_str(), s);
  });
}

uv_stream_t* Transport::makeStream(UniqueFd fd) {
  // libraft closes the handle and frees it with its own allocator.
  auto* h = static_cast<uv_tcp_t*>(raft_malloc(sizeof(uv_tcp_t)));
  if (h == nullptr) return nullptr;
  if (uv_tcp_init(loop_.loop(), h) != 0) {
    raft_free(h);
    return nullptr;
  }
  // The handle has been initialised, so on failure it must go through uv_close before its memory
  // is freed.
  if (int rc = uv_tcp_open(h, fd.get()); rc != 0) {
    RaftLogf("cannot use connection: %s", uv_strerror(rc));
    uv_close(reinterpret_cast<uv_handle_t*>(h), [](uv_handle_t* hh) { raft_free(hh); });
    return nullptr;
  }
  // The descriptor passes to the handle only after uv_tcp_open succeeded. On every earlier return
  // it is still held by fd.
  fd.release();
  uv_tcp_nodelay(h, 1);
  return reinterpret_cast<uv_stream_t*>(h);
}

int Transport::onConnect(raft_uv_transport* t, raft_uv_connect* req, raft_id id, const char* address,
                         raft_uv_connect_cb cb) {
  (void)id;
  auto* self = static_cast<Transport*>(t->impl);
  if (self->closing_) return RAFT_CANCELED;
  // Tokens start at 1 and only increase. They link the worker's result back to libraft's request
  // even after onClose has emptied connects_.
  const std::uint64_t token = self->nextToken_++;
  self->connects_.emplace(token, PendingConnect{req, cb, address});
  if (!self->spawn([self, token, addr = std::string(address)] { self->dial(token, addr); })) {
    self->connects_.erase(token);
    return RAFT_NOCONNECTION;
  }
  return 0;
}

void Transport::dial(std::uint64_t token, std::string address) {
  // Each branch below overwrites this placeholder.
  Result<std::shared_ptr<Conn>> out = Fail("unset");
  auto conn = layer_->Dial(address, kTransportIOTimeout);
  if (!conn) {
    out = Fail(std::move(conn.error()));
  } else {
    auto st = WritePreamble(conn->fd.get(), Preamble{id_, address_},
                            std::chrono::steady_clock::now() + kTransportIOTimeout, cancelRead_.get());
    if (!st) {
      out = Fail(std::move(st.error()));
    } else {
      out = std::make_shared<Conn>(std::move(*conn));
    }
  }
  auto shared = std::make_shared<Result<std::shared_ptr<Conn>>>(std::move(out));
  loop_.Post([this, token, shared] { finishConnect(token, std::move(*shared)); });
}

void Transport::finishConnect(std::uint64_t token, Result<std::shared_ptr<Conn>> conn) {
  auto it = connects_.find(token);
  // The lookup fails only when onClose took the pending request, and onClose has already answered
  // libraft with RAFT_CANCELED.
  if (it == connects_.end()) return;  // cancelled by close; the connection is dropped
  PendingConnect pc = it->second;
  connects_.erase(it);
  if (!conn) {
    noteConnectFailure(pc.address, conn.error());
    pc.cb(pc.req, nullptr, RAFT_NOCONNECTION);
    return;
  }
  uv_stream_t* s = makeStream(std::move((*conn)->fd));
  if (s == nullptr) {
    pc.cb(pc.req, nullptr, RAFT_NOCONNECTION);
    return;
  }
  noteConnected(pc.address);
  pc.cb(pc.req, s, 0);
}

void Transport::noteConnectFailure(const std::string& address, const Error& err) {
  if (closing_) return;
  auto& pl = peerLog_[address];
  const auto now = std::chrono::steady_clock::now();
  // A peer's first failure is logged, then at most one more every 30 seconds. With failures at 0s,
  // 10s and 35s, only 0s and 35s are logged.
  if (!pl.failing || now - pl.last >= kConnectLogEvery) {
    RaftLogf("connect to %s: %v", address, err);
    pl.last = now;
  }
  pl.failing = true;
}

void Transport::noteConnected(const std::string& address) {
  auto it = peerLog_.find(address);
  // Recovery is logged only for a peer whose failures were being reported.
  if (it != peerLog_.end() && it->second.failing) {
    RaftLogf("connected to %s", address);
    it->second.failing = false;
  }
}

void Transport::onClose(raft_uv_transport* t, raft_uv_transport_close_cb cb) {
  auto* self = static_cast<Transport*>(t->impl);
  // Dial and handshake results that are still in flight see closing_ on the loop thread and drop
  // their connection.
  self->closing_ = true;
  self->acceptCb_ = nullptr;
  self->signalCancel();
  (void)self->layer_->Close();
  auto pending = std::make_shared<std::map<std::uint64_t, PendingConnect>>();
  // Swapping the map out makes finishConnect miss these tokens, so each request is answered
  // exactly once, here.
  pending->swap(self->connects_);
  // Finish the cancelled requests and the close itself on a later turn of
  // the loop, outside libraft's close call.
  const bool posted = self->loop_.Post([self, pending, cb] {
    for (auto& [token, pc] : *pending) pc.cb(pc.req, nullptr, RAFT_CANCELED);
    cb(&self->t_);
  });
  // Post failed, so nothing will run later. The cancelled requests and the close callback are
  // completed directly.
  if (!posted) {
    for (auto& [token, pc] : *pending) pc.cb(pc.req, nullptr, RAFT_CANCELED);
    cb(&self->t_);
  }
}

}  // namespace tavik::cluster
