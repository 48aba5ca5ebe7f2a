// The stream layer under the Raft transport: where connections between
// nodes come from. A layer listens on the Raft bind address, hands out
// connections that passed its handshake, and dials peers. The plain TCP layer
// has no handshake of its own; a mutual-TLS layer has the same shape.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tavik::cluster {

// UniqueFd owns one file descriptor and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // release gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// Conn is one connection that passed the stream layer's handshake, ready to
// carry Raft traffic. The descriptor is a connected stream socket: the TCP
// socket itself, or one end of a socket pair that a layer pumps through its
// own session (TLS); the transport hands it to the event loop as is.
struct Conn {
  UniqueFd fd;
  std::string remote;  // peer's network address, for messages
};

class StreamLayer {
 public:
  virtual ~StreamLayer() = default;

  // Accept blocks until the next connection that completed the layer's
  // handshake. After Close it fails, every time, at once.
  virtual Result<Conn> Accept() = 0;
  // Dial connects to a peer's Raft address and runs the layer's handshake as
  // client, giving up after timeout or when the layer is closed.
  virtual Result<Conn> Dial(std::string_view address, std::chrono::milliseconds timeout) = 0;
  // Addr is the address advertised to peers: the resolved bind address.
  virtual std::string Addr() const = 0;
  // Close stops listening and makes pending and later Accept and Dial calls
  // fail. Safe to call from any thread, more than once.
  virtual Status Close() = 0;
  // Closed reports whether Close was called.
  virtual bool Closed() const = 0;
};

// NewTCPStreamLayer listens with plain TCP on bind ("host:port"; IPv6
// literals in brackets, port 0 for an ephemeral port).
Result<std::unique_ptr<StreamLayer>> NewTCPStreamLayer(std::string_view bind);

// SplitHostPort splits "host:port" or "[v6]:port".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace tavik::cluster
