// The plain TCP stream layer: a listening socket and non-blocking dials, both
// interruptible by Close through a self-pipe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "cluster/stream.h"

namespace tavik::cluster {

// Setting fd_ to -1 after closing means a later reset, move or destructor never closes the same
// number again, which by then may name another open descriptor.
void UniqueFd::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// A leading '[' selects the bracketed IPv6 form; otherwise the last colon splits host from port.
// For example, "[::1]:7000" gives ("::1", "7000"), "db:7000" gives ("db", "7000"), and ":7000"
// gives an empty host.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  std::string_view host;
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    const auto end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(Errorf("address %s: missing ']' in address", hostport));
    // For "[::1]:7000", end is 4, so substr(1, 3) takes "::1" between the brackets.
    host = hostport.substr(1, end - 1);
    const auto rest = hostport.substr(end + 1);
    if (rest.empty() || rest.front() != ':') return Fail(Errorf("address %s: missing port in address", hostport));
    port = rest.substr(1);
  } else {
    const auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return Fail(Errorf("address %s: missing port in address", hostport));
    host = hostport.substr(0, colon);
    // A bare IPv6 literal such as "::1:7000" is rejected here; IPv6 hosts must be bracketed.
    if (host.find(':') != std::string_view::npos) {
      return Fail(Errorf("address %s: too many colons in address", hostport));
    }
    port = hostport.substr(colon + 1);
  }
  // This catches strays that the split lets through, e.g. "[[x]:80" yields host "[x" and "x]:80"
  // yields host "x]".
  if (host.find_first_of("[]") != std::string_view::npos) {
    return Fail(Errorf("address %s: unexpected '[' or ']' in address", hostport));
  }
  // The digit-only check and the length cap of 5 run before stoul, so stoul cannot throw or
  // overflow. "70000" passes both and is then rejected by the 65535 bound; "0" is accepted.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoul(std::string(port)) > 65535) {
    return Fail(Errorf("address %s: invalid port", hostport));
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// FormatSockaddr prints an address as host:port, IPv6 in brackets.
std::string FormatSockaddr(const sockaddr_storage& ss) {
  // INET6_ADDRSTRLEN is large enough for both IPv6 and IPv4 text.
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return Sprintf("[%s]:%d", buf, ntohs(a->sin6_port));
  }
  // Every family other than AF_INET6 is read as IPv4.
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return Sprintf("%s:%d", buf, ntohs(a->sin_port));
}

bool IsUnspecified(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    return IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr);
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  return a->sin_addr.s_addr == htonl(INADDR_ANY);
}

struct AddrInfoFree {
  void operator()(addrinfo* p) const { ::freeaddrinfo(p); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// Resolve looks up host:port for TCP; literal addresses never touch DNS.
Result<AddrInfoPtr> Resolve(std::string_view op, std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return Fail(Errorf("%s tcp %s: %v", op, hostport, hp.error()));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port was already checked to be all digits, so AI_NUMERICSERV skips any service-name
  // lookup.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const char* host = hp->first.empty() ? nullptr : hp->first.c_str();
  // An empty host becomes a passive (wildcard) lookup, so ":7000" resolves to an unspecified
  // address, which NewTCPStreamLayer then refuses as not advertisable.
  if (host == nullptr) hints.ai_flags |= AI_PASSIVE;
  const int rc = ::getaddrinfo(host, hp->second.c_str(), &hints, &res);
  if (rc != 0) return Fail(Errorf("%s tcp %s: lookup %s: %s", op, hostport, hp->first, ::gai_strerror(rc)));
  return AddrInfoPtr(res);
}

void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class TCPStreamLayer final : public StreamLayer {
 public:
  TCPStreamLayer(UniqueFd listener, UniqueFd wakeRead, UniqueFd wakeWrite, std::string addr)
      : ln_(std::move(listener)),
        wakeRead_(std::move(wakeRead)),
        wakeWrite_(std::move(wakeWrite)),
        addr_(std::move(addr)) {}

  // Close runs before the members are destroyed, so descriptors are closed only after the layer
  // has stopped listening.
  ~TCPStreamLayer() override { (void)Close(); }

  Result<Conn> Accept() override {
    for (;;) {
      if (closed_.load()) return Fail(closedError("accept"));
      pollfd fds[2] = {{ln_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      // With no timeout, poll returns only for a pending connection, the wake pipe, or an error.
      const int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("accept tcp %s: poll: %s", addr_, ErrnoText(errno)));
      }
      // closed_ is also checked directly, since a closing thread sets it before writing the wake
      // byte.
      if (closed_.load() || (fds[1].revents & POLLIN) != 0) return Fail(closedError("accept"));
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      // The listener is non-blocking, so a connection that vanished between poll and accept yields
      // EAGAIN or ECONNABORTED instead of blocking, and the loop polls again.
      const int fd = ::accept4(ln_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
        // After Close has shut the listener down, accept errors are reported as a closed layer
        // rather than as raw errno text.
        if (closed_.load()) return Fail(closedError("accept"));
        return Fail(Errorf("accept tcp %s: %s", addr_, ErrnoText(errno)));
      }
      SetNoDelay(fd);
      return Conn{UniqueFd(fd), FormatSockaddr(peer)};
    }
  }

  Result<Conn> Dial(std::string_view address, std::chrono::milliseconds timeout) override {
    if (closed_.load()) return Fail(closedError("dial"));
    auto ai = Resolve("dial", address);
    if (!ai) return Fail(std::move(ai.error()));
    // One deadline covers every resolved address together; the first timeout ends the whole dial
    // without trying the remaining addresses.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // last holds the most recent per-address failure, and is returned as-is when the lookup
    // produced no addresses.
    Error last(Sprintf("dial tcp %s: no address", address));
    for (addrinfo* a = ai->get(); a != nullptr; a = a->ai_next) {
      UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
      if (!s.valid()) {
        last = Errorf("dial tcp %s: socket: %s", address, ErrnoText(errno));
        continue;
      }
      // On a non-blocking socket EINPROGRESS is the normal answer; the result arrives later as
      // writability.
      if (::connect(s.get(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
        last = Errorf("dial tcp %s: connect: %s", address, ErrnoText(errno));
        continue;
      }
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Fail(Errorf("dial tcp %s: i/o timeout", address));
        pollfd fds[2] = {{s.get(), POLLOUT, 0}, {wakeRead_.get(), POLLIN, 0}};
        const int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(Errorf("dial tcp %s: poll: %s", address, ErrnoText(errno)));
        if (closed_.load() || (fds[1].revents & POLLIN) != 0) return Fail(closedError("dial"));
        // A zero return means the poll timed out; the loop then recomputes the time left and
        // leaves through the timeout check.
        if (n == 0) continue;
        break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      // SO_ERROR carries the outcome of the asynchronous connect; a refused address moves on to
      // the next one, and s closes the failed socket.
      if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last = Errorf("dial tcp %s: connect: %s", address, ErrnoText(err));
        continue;
      }
      SetNoDelay(s.get());
      // remote is the address as dialed, not the resolved numeric address.
      return Conn{std::move(s), std::string(address)};
    }
    return Fail(std::move(last));
  }

  std::string Addr() const override { return addr_; }

  Status Close() override {
    // exchange lets only the first caller write the byte and shut the listener down; later calls
    // return success at once.
    if (closed_.exchange(true)) return {};
    const char b = 1;
    // The byte stays unread: the pipe remains readable, so every poll that
    // includes it wakes at once from now on.
    if (::write(wakeWrite_.get(), &b, 1) < 0) {
      // A full pipe is already readable; nothing else can fail here.
    }
    // Stop listening now; the descriptor itself is released with the layer,
    // once no thread can be polling it any more.
    ::shutdown(ln_.get(), SHUT_RDWR);
    return {};
  }

  bool Closed() const override { return closed_.load(); }

 private:
  Error closedError(std::string_view op) const {
    return Errorf("%s tcp %s: use of closed network connection", op, addr_);
  }

  UniqueFd ln_;
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  std::string addr_;
  // closed_ is set before the wake byte is written, so any poller woken by the pipe already sees
  // it as true.
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<StreamLayer>> NewTCPStreamLayer(std::string_view bind) {
  auto ai = Resolve("listen", bind);
  if (!ai) return Fail(std::move(ai.error()));
  const addrinfo* a = ai->get();

  // Only the first resolved address is used for listening.
  UniqueFd ln(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
  if (!ln.valid()) return Fail(Errorf("listen tcp %s: socket: %s", bind, ErrnoText(errno)));
  int one = 1;
  ::setsockopt(ln.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(ln.get(), a->ai_addr, a->ai_addrlen) != 0) {
    return Fail(Errorf("listen tcp %s: bind: %s", bind, ErrnoText(errno)));
  }
  if (::listen(ln.get(), 128) != 0) return Fail(Errorf("listen tcp %s: listen: %s", bind, ErrnoText(errno)));

  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(ln.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return Fail(Errorf("listen tcp %s: getsockname: %s", bind, ErrnoText(errno)));
  }
  // Peers dial the address we advertise; a wildcard address names no host.
  if (IsUnspecified(local)) return Fail("local bind address is not advertisable");

  int p[2];
  // Both ends are non-blocking, so the write in Close never blocks; pollers watch only the read
  // end.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Errorf("listen tcp %s: pipe: %s", bind, ErrnoText(errno)));
  // The advertised address comes from getsockname, so binding port 0 advertises the ephemeral port
  // actually assigned.
  return std::unique_ptr<StreamLayer>(
      new TCPStreamLayer(std::move(ln), UniqueFd(p[0]), UniqueFd(p[1]), FormatSockaddr(local)));
}

}  // namespace tavik::cluster
