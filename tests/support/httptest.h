// A tiny blocking HTTP/1.1 client over plain TCP or TLS, for tests that talk
// to a server on a real socket, including ones that misbehave on purpose
// (half-written requests, raw bytes, waiting for the server to hang up).
//
//   auto c = testutil::TestConn::Dial("127.0.0.1", port);
//   auto r = (*c)->Request("GET", "/v1/sys/health");
//   EXPECT_EQ(r->status, 200);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ossl.h"

namespace tavik::testutil {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientTLS {
  // PEM bundle to trust; empty: the server's certificate is not verified.
  std::string ca_file;
  // Client certificate chain and key to present; empty: none.
  std::string cert_file;
  std::string key_file;
  // Name sent in SNI and checked against the certificate when ca_file is set
  // (an IP address is checked as one).
  std::string server_name = "localhost";
  // Protocol bounds (TLS1_2_VERSION, ...); 0 leaves the library default.
  int min_version = 0;
  int max_version = 0;
};

struct HttpReply {
  int status = 0;
  HeaderList headers;
  std::string body;
  // The first value of a header (case-insensitive name), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class TestConn {
 public:
  // Dial connects (and with tls, completes the handshake). Reads and writes
  // give up after io_timeout.
  static Result<std::unique_ptr<TestConn>> Dial(
      const std::string& host, int port, const ClientTLS* tls = nullptr,
      std::chrono::milliseconds io_timeout = std::chrono::seconds(10));
  ~TestConn();
  TestConn(const TestConn&) = delete;
  TestConn& operator=(const TestConn&) = delete;

  // Write sends raw bytes.
  Status Write(std::string_view raw);
  // Request sends one request (with Host and, when a body is given or the
  // method is not GET/HEAD, Content-Length) and reads the reply.
  Result<HttpReply> Request(std::string_view method, std::string_view target,
                            std::string_view body = {}, const HeaderList& headers = {});
  // ReadReply reads one reply; a reply to HEAD has no body. Interim (1xx)
  // replies are returned like any other.
  Result<HttpReply> ReadReply(bool head = false);
  // WaitClosed is true when the server ends the connection (end of stream or
  // reset) within the timeout; bytes that arrive meanwhile are dropped.
  bool WaitClosed(std::chrono::milliseconds timeout);

  // The server's certificate (TLS only), owned by the connection.
  X509* PeerCertificate() const;
  // The negotiated protocol version ("TLSv1.3") and ALPN protocol ("" none).
  std::string TLSVersion() const;
  std::string ALPN() const;
  int LocalPort() const;

 private:
  TestConn() = default;
  // Reads some bytes into buf_; 0 at end of stream, -1 on error/timeout.
  long ReadSome();
  Status ReadLine(std::string& line);
  Status ReadExactly(std::size_t n, std::string& out);

  int fd_ = -1;
  ossl::SslCtxPtr ctx_;
  ossl::SslPtr ssl_;
  ossl::X509Ptr peer_;
  std::chrono::milliseconds io_timeout_{};
  std::string host_;
  int port_ = 0;
  std::string buf_;
  std::string last_error_;
  bool timed_out_ = false;
};

// HttpDo dials, sends one request and returns the reply.
Result<HttpReply> HttpDo(const std::string& host, int port, std::string_view method,
                         std::string_view target, std::string_view body = {},
                         const ClientTLS* tls = nullptr, const HeaderList& headers = {});

}  // namespace tavik::testutil
