// The HTTP/1.1 server: listeners over plain TCP or TLS, a few I/O threads
// that read requests and write answers, and a bounded pool of workers that
// run the handler.
//
// Each request is read whole (headers, then the body) by the I/O threads,
// then handed to a worker; when every worker is busy and the queue is full
// the request is answered 503 at once. Every phase of a connection has its
// own deadline (TLS handshake, request headers, body, writing the answer,
// idle keep-alive), so a slow or silent client holds nothing but its own
// connection, and only until its deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "base/error.h"
#include "tlsutil/servertls.h"

namespace tavik::api {

struct ListenerConfig {
  // "host:port": a literal IPv4 or IPv6 address ("[::1]:8200"), a name
  // (resolved once, the first IPv4 address preferred), or an empty host for
  // every address (IPv6 and IPv4). Port 0 picks a free port.
  std::string addr;
  // TLS settings; null for plain HTTP.
  std::shared_ptr<const tlsutil::ServerTLS> tls;
};

struct ServerOptions {
  int io_threads = 2;
  // Handlers may block (a replicated write waits for its commit), so the
  // pool is larger than the number of cores.
  int workers = 32;
  // Requests waiting while every worker is busy; one more is answered 503.
  std::size_t queue_limit = 512;

  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  // From the first byte of a request (or the end of the handshake) until
  // its headers are complete.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(10)};
  // Reading the body once the headers are in.
  std::chrono::milliseconds read_body_timeout{std::chrono::seconds(120)};
  // Writing one answer.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(120)};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // How long a closing connection keeps reading (and dropping) what the
  // client still sends, so that our last answer is not lost to a reset.
  std::chrono::milliseconds linger_timeout{std::chrono::milliseconds(500)};

  // Request line and header fields together; larger requests get 431.
  std::size_t max_header_bytes = 64 * 1024;
  // Request bodies; larger ones get 413. Handlers apply their own, smaller
  // limits.
  std::uint64_t max_body_bytes = std::uint64_t{32} << 20;

  // Receives one line per event worth an operator's attention (a failed TLS
  // handshake, an accept error, a handler that threw); null: dropped.
  std::function<void(std::string_view)> error_log;
};

class HttpServer {
 public:
  HttpServer(std::vector<ListenerConfig> listeners, Handler handler, ServerOptions options = {});
  // Shuts the server down if it still runs.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listen binds every listener. It fails, binding none, when one of them
  // cannot be bound ("listen tcp 127.0.0.1:8200: bind: address already in
  // use").
  Status Listen();
  // The bound address of each listener ("127.0.0.1:41234", "[::1]:8200"),
  // in the order given; empty before Listen.
  std::vector<std::string> Addrs() const;
  // The bound port of listener i; 0 before Listen.
  int Port(std::size_t i = 0) const;

  // Serve starts accepting on background threads and returns at once
  // (binding first when Listen was not called).
  Status Serve();

  // Shutdown closes the listeners and every connection at once, drops the
  // requests still queued, waits for running handlers to return and joins
  // every thread. It must not be called from a handler.
  void Shutdown();

  // The implementation, opaque to users.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavik::api
