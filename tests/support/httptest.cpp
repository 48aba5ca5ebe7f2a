/*
 * A small HTTP/1.1 test client over plain TCP or OpenSSL TLS. Dial resolves the host, connects
 * with send and receive timeouts, and can optionally run a TLS handshake. Request writes a whole
 * request and then calls ReadReply, which parses the status line, the headers and a body framed by
 * length, chunks or connection close. Every read goes through ReadSome, which appends to buf_.
 * ReadLine and ReadExactly consume from the front of buf_, so bytes that arrive past one reply
 * stay queued for the next, and callers read timed_out_ and last_error_ right after a failed
 * ReadSome.
 */
#include "support/httptest.h"

#include "base/strings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "base/format.h"

namespace tavik::testutil {
namespace {


// Strips spaces and tabs at both ends plus a trailing CR; it is applied to header values after the
// colon.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits milliseconds into seconds and microseconds, for example 2500 ms gives 2 s and 500000 µs;
// a zero timeval would disable the timeout. Once the limit passes, blocked reads and writes fail
// with EAGAIN or EWOULDBLOCK.
void SetTimeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// Case-insensitive, and the first match wins. An absent header and an empty value both give "",
// which is why HasHeader exists.
std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HttpReply::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

// Addresses are tried in resolver order and the first that connects is kept; err holds the errno
// of the last failure for the message.
Result<std::unique_ptr<TestConn>> TestConn::Dial(const std::string& host, int port,
                                                 const ClientTLS* tls,
                                                 std::chrono::milliseconds io_timeout) {
  // A server that hangs up while we write must give an error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<TestConn> c(new TestConn());
  c->io_timeout_ = io_timeout;
  // Host and port are kept so Request can build a default Host header.
  c->host_ = host;
  c->port_ = port;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port_text = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res); rc != 0) {
    return Fail(Sprintf("resolve %s: %s", host, ::gai_strerror(rc)));
  }
  int err = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // SOCK_CLOEXEC keeps the socket out of child processes that a test may start.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // The timeouts are set before connect, so they already govern the first read and write.
    SetTimeouts(fd, io_timeout);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      c->fd_ = fd;
      break;
    }
    err = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  // Until a connect succeeds, fd_ keeps its initial value, which this check must see as negative.
  if (c->fd_ < 0) return Fail(Sprintf("connect %s:%d: %s", host, port, ErrnoText(err)));
  // Disables Nagle batching so small requests are sent at once.
  const int one = 1;
  ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // Without TLS, ssl_ stays empty and Write and ReadSome use the raw socket.
  if (tls == nullptr) return c;

  c->ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!c->ctx_) return Fail(ossl::OpenSSLError("client context"));
  SSL_CTX* ctx = c->ctx_.get();
  // A version of zero leaves the library default in place.
  if (tls->min_version != 0) SSL_CTX_set_min_proto_version(ctx, tls->min_version);
  if (tls->max_version != 0) SSL_CTX_set_max_proto_version(ctx, tls->max_version);
  if (tls->max_version != 0 && tls->max_version < TLS1_2_VERSION) {
    // Old protocol versions need the lowest security level to be offered.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  }
  // Peer verification, and the name checks further down, are switched on only when a CA file is
  // given.
  if (!tls->ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, tls->ca_file.c_str(), nullptr) != 1) {
      return Fail(ossl::OpenSSLError("load " + tls->ca_file));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  if (!tls->cert_file.empty()) {
    // Send exactly the chain in the file, not one completed from the trust
    // store.
    SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
    // key_file is loaded whenever cert_file is set and must hold the matching key.
    if (SSL_CTX_use_certificate_chain_file(ctx, tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Fail(ossl::OpenSSLError("load client certificate"));
    }
  }
  // A peer that closes without close_notify reads as end of stream.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Offers a single protocol in ALPN wire form, where a length byte (8) precedes the name.
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);

  c->ssl_.reset(SSL_new(ctx));
  if (!c->ssl_) return Fail(ossl::OpenSSLError("client session"));
  SSL* ssl = c->ssl_.get();
  SSL_set_fd(ssl, c->fd_);
  if (!tls->server_name.empty()) {
    unsigned char ipbuf[16];
    // A 16-byte buffer holds either address family; if the name parses as an IP literal it is not
    // sent as SNI and is verified as an IP address rather than a host name.
    const bool is_ip = ::inet_pton(AF_INET, tls->server_name.c_str(), ipbuf) == 1 ||
                       ::inet_pton(AF_INET6, tls->server_name.c_str(), ipbuf) == 1;
    if (!is_ip) SSL_set_tlsext_host_name(ssl, tls->server_name.c_str());
    if (!tls->ca_file.empty()) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, tls->server_name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, tls->server_name.c_str(), 0);
      }
    }
  }
  // The handshake blocks under the socket timeouts; on failure c is destroyed, which closes the
  // socket.
  if (SSL_connect(ssl) != 1) return Fail(ossl::OpenSSLError("tls handshake"));
  // The get1 call takes a reference that peer_ then owns; it is null if the server sent no
  // certificate.
  c->peer_.reset(SSL_get1_peer_certificate(ssl));
  return c;
}

TestConn::~TestConn() {
  // The SSL object is freed before the descriptor it uses is closed.
  ssl_.reset();
  if (fd_ >= 0) ::close(fd_);
}

// Loops because SSL_write and send may accept only part of the data. EINTR is retried on the plain
// path, and MSG_NOSIGNAL stops a closed peer from raising SIGPIPE.
Status TestConn::Write(std::string_view raw) {
  while (!raw.empty()) {
    long n;
    if (ssl_) {
      n = SSL_write(ssl_.get(), raw.data(), static_cast<int>(raw.size()));
      if (n <= 0) return Fail(ossl::OpenSSLError("tls write"));
    } else {
      n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Sprintf("write: %s", ErrnoText(errno)));
      }
    }
    raw.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Returns the number of bytes appended to buf_, 0 at an orderly end of stream, or -1 after setting
// last_error_ and timed_out_.
long TestConn::ReadSome() {
  timed_out_ = false;
  char chunk[16384];
  long n;
  if (ssl_) {
    // errno is cleared so that SSL_ERROR_SYSCALL with errno still 0 can be read as end of stream;
    // errno is saved before SSL_get_error can change it.
    errno = 0;
    n = SSL_read(ssl_.get(), chunk, sizeof chunk);
    if (n <= 0) {
      const int saved = errno;
      const int e = SSL_get_error(ssl_.get(), static_cast<int>(n));
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e == SSL_ERROR_SYSCALL && saved == 0) return 0;
      timed_out_ = e == SSL_ERROR_WANT_READ || saved == EAGAIN || saved == EWOULDBLOCK;
      last_error_ = ossl::OpenSSLError(Sprintf("tls read (%d, %s)", e, ErrnoText(saved))).message();
      return -1;
    }
  } else {
    do {
      n = ::recv(fd_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      timed_out_ = errno == EAGAIN || errno == EWOULDBLOCK;
      last_error_ = Sprintf("read: %s", ErrnoText(errno));
      return -1;
    }
    if (n == 0) return 0;
  }
  buf_.append(chunk, static_cast<std::size_t>(n));
  return n;
}

// Only CRLF ends a line; a bare LF stays inside it. The CRLF is removed, and bytes after it stay
// in buf_.
Status TestConn::ReadLine(std::string& line) {
  for (;;) {
    if (auto pos = buf_.find("\r\n"); pos != std::string::npos) {
      line = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return Ok();
    }
    const long n = ReadSome();
    if (n == 0) return Fail("connection closed");
    if (n < 0) return Fail(last_error_);
  }
}

// Bytes beyond n stay in buf_ for the next read.
Status TestConn::ReadExactly(std::size_t n, std::string& out) {
  while (buf_.size() < n) {
    const long got = ReadSome();
    if (got == 0) return Fail("connection closed");
    if (got < 0) return Fail(last_error_);
  }
  out = buf_.substr(0, n);
  buf_.erase(0, n);
  return Ok();
}

Result<HttpReply> TestConn::ReadReply(bool head) {
  HttpReply reply;
  std::string line;
  if (auto st = ReadLine(line); !st) return Fail(st.error());
  // "HTTP/1.1 200 OK"
  const auto sp = line.find(' ');
  // Requires an "HTTP/1." prefix and at least three characters after the first space; atoi then
  // reads the leading digits of the status code.
  if (line.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos || line.size() < sp + 4) {
    return Fail("bad status line: " + line);
  }
  reply.status = std::atoi(line.c_str() + sp + 1);
  for (;;) {
    if (auto st = ReadLine(line); !st) return Fail(st.error());
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string::npos) return Fail("bad header line: " + line);
    reply.headers.emplace_back(line.substr(0, colon),
                               std::string(Trim(std::string_view(line).substr(colon + 1))));
  }
  // HEAD, 1xx, 204 and 304 replies carry no body. Otherwise Content-Length takes precedence over
  // chunked, and the fallback reads until close.
  if (head || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304) return reply;
  if (reply.HasHeader("Content-Length")) {
    const auto n = std::strtoull(reply.Header("Content-Length").c_str(), nullptr, 10);
    if (auto st = ReadExactly(n, reply.body); !st) return Fail(st.error());
    return reply;
  }
  if (EqualFold(reply.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      if (auto st = ReadLine(line); !st) return Fail(st.error());
      // The size is in hex, and strtoull stops at a ';', so chunk extensions are ignored. For
      // example "1a" means 26 bytes, so 28 are read and the trailing CRLF is dropped.
      const auto n = std::strtoull(line.c_str(), nullptr, 16);
      if (n == 0) {
        // Trailers end with an empty line.
        do {
          if (auto st = ReadLine(line); !st) return Fail(st.error());
        } while (!line.empty());
        return reply;
      }
      std::string part;
      if (auto st = ReadExactly(n + 2, part); !st) return Fail(st.error());
      reply.body += part.substr(0, n);
    }
  }
  // Until the end of the stream.
  for (;;) {
    const long n = ReadSome();
    if (n == 0) break;
    if (n < 0) return Fail(last_error_);
  }
  // A body read until close takes all of buf_, including bytes that arrived with the headers.
  reply.body = std::move(buf_);
  buf_.clear();
  return reply;
}

Result<HttpReply> TestConn::Request(std::string_view method, std::string_view target,
                                    std::string_view body, const HeaderList& headers) {
  std::string req = Sprintf("%s %s HTTP/1.1\r\n", method, target);
  bool has_host = false;
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    has_host = has_host || EqualFold(k, "Host");
    has_length = has_length || EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding");
    req += k + ": " + v + "\r\n";
  }
  // An IPv6 literal is bracketed, for example "::1" on port 8080 gives "Host: [::1]:8080".
  if (!has_host) req += Sprintf("Host: %s:%d\r\n", host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_, port_);
  // Unless the caller gave a length header, a length is added for any non-empty body and for
  // methods other than GET and HEAD, so a POST with no body sends "Content-Length: 0".
  if (!has_length && (!body.empty() || (method != "GET" && method != "HEAD"))) {
    req += Sprintf("Content-Length: %d\r\n", body.size());
  }
  req += "\r\n";
  req += body;
  if (auto st = Write(req); !st) return Fail(st.error());
  // For HEAD no body is read, even when Content-Length is present.
  return ReadReply(method == "HEAD");
}

// Drains and discards incoming data until the peer closes or the deadline passes.
bool TestConn::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Clamped to at least 1 ms, because a zero timeval would block without limit.
    SetTimeouts(fd_, std::max(left, std::chrono::milliseconds(1)));
    const long n = ReadSome();
    buf_.clear();
    if (n > 0) continue;
    // The normal timeout is restored before any result from a read is reported.
    SetTimeouts(fd_, io_timeout_);
    if (n == 0) return true;
    // A timeout is not a close; any other error is (reset, broken stream).
    return !timed_out_;
  }
}

// The certificate is owned by the connection and stays valid only while it lives.
X509* TestConn::PeerCertificate() const { return peer_.get(); }

std::string TestConn::TLSVersion() const { return ssl_ ? SSL_get_version(ssl_.get()) : ""; }

std::string TestConn::ALPN() const {
  if (!ssl_) return "";
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl_.get(), &p, &n);
  // When no protocol was agreed, the length is 0 and the result is "".
  return std::string(reinterpret_cast<const char*>(p), n);
}

int TestConn::LocalPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  // Any family other than IPv4 is read as IPv6; the result is 0 if getsockname fails.
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

Result<HttpReply> HttpDo(const std::string& host, int port, std::string_view method,
                         std::string_view target, std::string_view body, const ClientTLS* tls,
                         const HeaderList& headers) {
  // The connection lives only for this call and uses Dial's default I/O timeout.
  auto c = TestConn::Dial(host, port, tls);
  if (!c) return Fail(c.error());
  return (*c)->Request(method, target, body, headers);
}

}  // namespace tavik::testutil
