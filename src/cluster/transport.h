// Transport is our raft_uv_transport: libraft's network side, with the
// connections themselves made by a StreamLayer. Accepting and dialing block,
// so they run on worker threads; a connection that completed the layer's
// handshake and our preamble is handed to the loop thread, wrapped in a libuv
// stream and passed to libraft, which owns it from then on.
//
// The preamble is the first thing the dialing side writes on every
// connection, naming itself to the accepting side:
//
//   "TVKR"  version (1 byte, 1)  server ID (8 bytes, big-endian)
//   address length (2 bytes, big-endian, 1..1024)  address (that many bytes)
#pragma once

extern "C" {
#include <raft.h>
#include <raft/uv.h>
}

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "base/error.h"
#include "cluster/loop.h"
#include "cluster/stream.h"

namespace tavik::cluster {

inline constexpr std::size_t kMaxPreambleAddress = 1024;
// How long a peer may take to dial, and to send or receive the preamble.
inline constexpr std::chrono::milliseconds kTransportIOTimeout{10000};
// Inbound connections that may wait for their preamble at the same time;
// more are closed at once.
inline constexpr int kMaxHandshakes = 64;

struct Preamble {
  std::uint64_t id = 0;
  std::string address;
};

Bytes EncodePreamble(const Preamble& p);
// WritePreamble and ReadPreamble work on a non-blocking socket, give up at
// the deadline, and stop early when cancel (a descriptor, or -1) turns
// readable.
Status WritePreamble(int fd, const Preamble& p, std::chrono::steady_clock::time_point deadline, int cancel);
Result<Preamble> ReadPreamble(int fd, std::chrono::steady_clock::time_point deadline, int cancel);

class Transport {
 public:
  Transport(LoopThread& loop, std::unique_ptr<StreamLayer> layer);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  // The destructor closes the layer and joins every worker thread.
  ~Transport();

  raft_uv_transport* raw() { return &t_; }
  std::string Addr() const { return layer_->Addr(); }

  // Stop closes the stream layer and waits for every worker thread. libraft
  // must have closed the transport first, or be unable to use it any more.
  void Stop();

 private:
  struct PendingConnect {
    raft_uv_connect* req;
    raft_uv_connect_cb cb;
    std::string address;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  struct PeerLog {
    bool failing = false;
    std::chrono::steady_clock::time_point last{};
  };

  static int onInit(raft_uv_transport* t, raft_id id, const char* address);
  static int onListen(raft_uv_transport* t, raft_uv_accept_cb cb);
  static int onConnect(raft_uv_transport* t, raft_uv_connect* req, raft_id id, const char* address,
                       raft_uv_connect_cb cb);
  static void onClose(raft_uv_transport* t, raft_uv_transport_close_cb cb);

  // spawn runs fn on a worker thread; false when no thread could be made.
  bool spawn(std::function<void()> fn);
  void joinWorkers();
  void acceptLoop();
  void handshake(std::shared_ptr<Conn> conn);
  void dial(std::uint64_t token, std::string address);
  // On the loop thread:
  uv_stream_t* makeStream(UniqueFd fd);
  void finishConnect(std::uint64_t token, Result<std::shared_ptr<Conn>> conn);
  void noteConnectFailure(const std::string& address, const Error& err);
  void noteConnected(const std::string& address);
  bool sleepOrCancel(std::chrono::milliseconds d);
  void signalCancel();

  LoopThread& loop_;
  std::unique_ptr<StreamLayer> layer_;
  raft_uv_transport t_{};

  // Set once by onInit, read by workers afterwards.
  std::uint64_t id_ = 0;
  std::string address_;

  // Loop thread only.
  raft_uv_accept_cb acceptCb_ = nullptr;
  bool closing_ = false;
  std::uint64_t nextToken_ = 1;
  std::map<std::uint64_t, PendingConnect> connects_;
  std::map<std::string, PeerLog> peerLog_;

  UniqueFd cancelRead_;
  UniqueFd cancelWrite_;
  std::atomic<bool> cancelled_{false};
  std::atomic<int> handshakes_{0};

  std::mutex wmu_;
  std::list<Worker> workers_;
};

}  // namespace tavik::cluster
