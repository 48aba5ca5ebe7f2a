// The HTTP server over real sockets on the loopback interface: plain HTTP
// and TLS, limits, deadlines, the bounded worker pool, shutdown.
#include "api/httpserver.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "api/router.h"
#include "support/httptest.h"
#include "support/tempdir.h"
#include "support/testca.h"

namespace tavik::api {
namespace {

using namespace std::chrono_literals;
using testutil::ClientTLS;
using testutil::HttpDo;
using testutil::TestConn;

// A gate that handlers wait on until the test opens it.
class Gate {
 public:
  // open_ is set under the lock so a waiter cannot check the predicate and then sleep through the
  // notification.
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // The wait gives up after 30 s and its result is ignored, so a test that never opens the gate
  // lets the handler finish instead of hanging.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return open_; });
  }
  // Counts arrivals; WaitArrivals blocks until n handlers arrived.
  void Arrive() {
    {
      std::lock_guard lock(mu_);
      ++arrived_;
    }
    cv_.notify_all();
  }
  // Returns false when fewer than n handlers arrived within 10 s. cv_ is shared with Open, so each
  // notify_all wakes both kinds of waiters, and each one rechecks its own predicate.
  bool WaitArrivals(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

// A reply flattened for passing through std::async.
struct Got {
  // When error is set, the other fields keep their defaults (status 0).
  std::string error;  // empty on success
  int status = 0;
  std::string body;
  std::string retry_after;
};

Got Fetch(int port, const std::string& path) {
  auto r = testutil::HttpDo("127.0.0.1", port, "GET", path);
  if (!r) return Got{r.error().message(), 0, "", ""};
  return Got{"", r->status, r->body, r->Header("Retry-After")};
}

// The read and handshake deadlines are short so the timeout tests finish in well under a second.
// The write deadline is five times longer than the read deadlines.
ServerOptions FastOptions() {
  ServerOptions o;
  o.read_header_timeout = 400ms;
  o.handshake_timeout = 400ms;
  o.idle_timeout = 400ms;
  o.read_body_timeout = 400ms;
  o.write_timeout = 2s;
  o.linger_timeout = 200ms;
  return o;
}

// An echo of what the handler saw, one "key=value" per line.
void Echo(ResponseWriter& w, Request& r) {
  // Lines come in a fixed order and each ends in "\n", so tests can search for a whole line such
  // as "tls=true\n" without matching a longer value.
  std::string out;
  out += "method=" + r.Method() + "\n";
  out += "path=" + r.Path() + "\n";
  out += "q=" + r.QueryValue("q").value_or("") + "\n";
  out += "body=" + r.Body() + "\n";
  out += "x-test=" + r.Header().Get("x-test") + "\n";
  out += "tls=" + std::string(r.TLS() ? "true" : "false") + "\n";
  out += "remote=" + r.RemoteAddr() + "\n";
  out += "certs=";
  // Each certificate's common name is followed by ";", leaf first, so an empty chain gives just
  // "certs=".
  for (const auto& c : r.PeerCertificates()) out += testutil::CommonName(c.get()) + ";";
  out += "\n";
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write(out);
}

class HttpServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every started server is shut down, including when an assertion ended the test early.
    for (auto& s : servers_) s->Shutdown();
  }

  // Starts a server with one listener; returns its port (0 on failure).
  int Start(Handler h, ServerOptions opts = FastOptions(),
            std::shared_ptr<const tlsutil::ServerTLS> tls = nullptr,
            const std::string& addr = "127.0.0.1:0") {
    // A null tls makes a plain listener. With port 0 in addr the system picks the port, and
    // Port(0) reports the bound port of this first listener.
    auto s = std::make_unique<HttpServer>(std::vector<ListenerConfig>{{addr, std::move(tls)}},
                                          std::move(h), std::move(opts));
    auto st = s->Serve();
    EXPECT_TRUE(st) << st.error().message();
    // The EXPECT above has already recorded the failure; callers check for 0 with ASSERT_NE.
    if (!st) return 0;
    const int port = s->Port(0);
    servers_.push_back(std::move(s));
    return port;
  }

  // The most recently started server; only valid after a successful Start.
  HttpServer& Last() { return *servers_.back(); }

  std::vector<std::unique_ptr<HttpServer>> servers_;
};

TEST_F(HttpServerTest, PlainRoundTripsOnOneKeptAliveConnection) {
  const int port = Start(Echo);
  ASSERT_NE(port, 0);
  auto c = TestConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(c) << c.error().message();
  const std::string remote = "remote=127.0.0.1:" + std::to_string((*c)->LocalPort()) + "\n";
  // Three requests on the same connection show it is kept alive. "%61" decodes to "a" in the path
  // and "%20" to a space in the query, so the handler sees the decoded values.
  for (int i = 0; i < 3; ++i) {
    auto r = (*c)->Request("POST", "/some/p%61th?q=v%20" + std::to_string(i), "body " + std::to_string(i),
                           {{"X-Test", "yes"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "method=POST\npath=/some/path\nq=v " + std::to_string(i) + "\nbody=body " +
                           std::to_string(i) + "\nx-test=yes\ntls=false\n" + remote + "certs=\n");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    // The Date header must be in the fixed GMT format, for example "Tue, 04 Mar 2025 10:00:00
    // GMT".
    EXPECT_TRUE(std::regex_match(
        r->Header("Date"),
        std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
        << r->Header("Date");
  }
}

TEST_F(HttpServerTest, HeadAnswersCarryNoBody) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /x", [](ResponseWriter& w, Request&) { w.Write("hello"); }));
  const int port = Start(router);
  ASSERT_NE(port, 0);
  auto c = TestConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(c);
  auto head = (*c)->Request("HEAD", "/x");
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 200);
  // HEAD reports the length the GET body would have (5 for "hello") but sends no body.
  EXPECT_EQ(head->Header("Content-Length"), "5");
  // The next answer on the same connection starts right where the HEAD
  // answer ended: no stray body bytes in between.
  auto get = (*c)->Request("GET", "/x");
  ASSERT_TRUE(get) << get.error().message();
  EXPECT_EQ(get->body, "hello");
  auto post = (*c)->Request("POST", "/x");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  // A pattern registered as "GET /x" also answers HEAD, and other methods get 405 with both
  // methods listed.
  EXPECT_EQ(post->Header("Allow"), "GET, HEAD");
  auto missing = (*c)->Request("GET", "/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
}

TEST_F(HttpServerTest, AnswerFraming) {
  Router router;
  ASSERT_TRUE(router.Handle("/empty", [](ResponseWriter& w, Request&) { w.WriteHeader(204); }));
  ASSERT_TRUE(router.Handle("/binary", [](ResponseWriter& w, Request&) {
    w.Write(std::string("\x00\x01\x02", 3));
  }));
  ASSERT_TRUE(router.Handle("/inject", [](ResponseWriter& w, Request&) {
    w.Header().Set("X-Good", "fine");
    w.Header().Set("X-Bad", "a\r\nInjected: yes");
    w.Header().Set("Bad Name", "x");
    w.Header().Set("Content-Length", "1000");
    w.Write("ok");
  }));
  ASSERT_TRUE(router.Handle("/close", [](ResponseWriter& w, Request&) {
    w.Header().Set("Connection", "close");
    w.Write("bye");
  }));
  const int port = Start(router);
  ASSERT_NE(port, 0);
  auto c = TestConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(c);

  auto empty = (*c)->Request("GET", "/empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  // A 204 answer carries no Content-Length.
  EXPECT_FALSE(empty->HasHeader("Content-Length"));

  auto bin = (*c)->Request("GET", "/binary");
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->body, std::string("\x00\x01\x02", 3));
  // A body written without a Content-Type gets the binary default.
  EXPECT_EQ(bin->Header("Content-Type"), "application/octet-stream");

  // Header fields that would break the framing are dropped, the length is
  // the server's.
  auto inj = (*c)->Request("GET", "/inject");
  ASSERT_TRUE(inj) << inj.error().message();
  EXPECT_EQ(inj->body, "ok");
  EXPECT_EQ(inj->Header("X-Good"), "fine");
  EXPECT_FALSE(inj->HasHeader("X-Bad"));
  EXPECT_FALSE(inj->HasHeader("Injected"));
  EXPECT_FALSE(inj->HasHeader("Bad Name"));
  // The handler's Content-Length of 1000 is replaced by the real length of "ok".
  EXPECT_EQ(inj->Header("Content-Length"), "2");

  auto bye = (*c)->Request("GET", "/close");
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->body, "bye");
  EXPECT_EQ(bye->Header("Connection"), "close");
  // The handler's Connection: close makes the server close the connection after the answer.
  EXPECT_TRUE((*c)->WaitClosed(5s));
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  const int port = Start(Echo);
  ASSERT_NE(port, 0);
  auto c = TestConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(c);
  // Both requests go out in one write, so the second is already buffered while the first is
  // answered.
  ASSERT_TRUE((*c)->Write("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* path : {"/one", "/two"}) {
    auto r = (*c)->ReadReply();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NE(r->body.find(std::string("path=") + path + "\n"), std::string::npos) << r->body;
  }
}

TEST_F(HttpServerTest, MalformedRequests) {
  struct Case {
    std::string name;
    std::string raw;
    int status;
    bool closes;
  };
  // closes says whether the server should hang up after the answer. An HTTP/1.0 request without
  // Host is served but not kept open, while OPTIONS with "*" and an absolute-form target stay
  // open.
  const Case cases[] = {
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400, true},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
      {"http/1.0 without host", "GET /ok HTTP/1.0\r\n\r\n", 200, true},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
      {"garbage", "HELLO\r\n\r\n", 400, true},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400, true},
      {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400, true},
      {"unknown expectation", "POST / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 1\r\n\r\na",
       417, true},
      {"options star", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
      {"get star", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
      {"absolute target", "GET http://x/ok HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
  };
  auto opts = FastOptions();
  opts.idle_timeout = 30s;  // a connection that stays open must not be closed for idling
  const int port = Start(Echo, opts);
  ASSERT_NE(port, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = TestConn::Dial("127.0.0.1", port);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Write(c.raw));
    auto r = (*conn)->ReadReply();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status) << r->body;
    // For connections expected to stay open, WaitClosed must time out after 300 ms, well below the
    // 30 s idle deadline.
    EXPECT_EQ((*conn)->WaitClosed(c.closes ? 5s : 300ms), c.closes);
  }
}

TEST_F(HttpServerTest, ExpectContinue) {
  const int port = Start(Echo);
  ASSERT_NE(port, 0);
  auto c = TestConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Write("PUT /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = (*c)->ReadReply();
  ASSERT_TRUE(interim) << interim.error().message();
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE((*c)->Write("hello"));
  auto r = (*c)->ReadReply();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("body=hello\n"), std::string::npos);
}

TEST_F(HttpServerTest, SizeLimits) {
  auto opts = FastOptions();
  opts.max_body_bytes = 1024;
  opts.max_header_bytes = 4096;
  // Counts handler calls; only the 1024-byte request reaches the handler, so the count is 1 at the
  // end.
  std::atomic<int> calls{0};
  const int port = Start([&](ResponseWriter& w, Request& r) {
    calls.fetch_add(1);
    w.Write(std::to_string(r.Body().size()));
  }, opts);
  ASSERT_NE(port, 0);

  // A body of exactly max_body_bytes is accepted.
  auto ok = HttpDo("127.0.0.1", port, "POST", "/", std::string(1024, 'a'));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "1024");

  struct Case {
    std::string name;
    std::string raw;
    int status;
  };
  const std::string chunk(600, 'b');
  // The hex chunk size 258 is 600 bytes, so two chunks total 1200 bytes, more than the 1024 limit.
  // The 8192-byte header is twice max_header_bytes.
  const Case cases[] = {
      // Refused from the announced length alone, before any body is read.
      {"announced length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n", 413},
      {"huge announced length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", 413},
      {"chunked past the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk + "\r\n258\r\n" +
           chunk + "\r\n0\r\n\r\n",
       413},
      {"large header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8192, 'h') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = TestConn::Dial("127.0.0.1", port);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Write(c.raw));
    auto r = (*conn)->ReadReply();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    // Every rejected request also closes its connection.
    EXPECT_TRUE((*conn)->WaitClosed(5s));
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(HttpServerTest, AFullQueueIsAnswered503AtOnce) {
  auto opts = FastOptions();
  // One worker and a queue of one: at most one request runs and one waits, and any further request
  // is refused.
  opts.workers = 1;
  opts.queue_limit = 1;
  Gate gate;
  Router router;
  ASSERT_TRUE(router.Handle("/block", [&](ResponseWriter& w, Request&) {
    gate.Arrive();
    gate.Wait();
    w.Write("done");
  }));
  ASSERT_TRUE(router.Handle("/fast", [](ResponseWriter& w, Request&) { w.Write("fast"); }));
  const int port = Start(router, opts);
  ASSERT_NE(port, 0);

  // One request occupies the only worker.
  auto running = std::async(std::launch::async, [&] { return Fetch(port, "/block"); });
  // Waiting for the handler to arrive makes sure the worker is taken before the next two requests
  // are sent.
  ASSERT_TRUE(gate.WaitArrivals(1));
  // Of two more, one waits in the queue and the other is turned away.
  auto b = std::async(std::launch::async, [&] { return Fetch(port, "/fast"); });
  auto c = std::async(std::launch::async, [&] { return Fetch(port, "/fast"); });
  // The rejected one comes back while the worker is still held.
  bool got_busy = false;
  // It is not known which of b and c is refused, so both are polled. Each round waits up to 50 ms
  // per future, for at most about 20 s in all.
  for (int i = 0; i < 200 && !got_busy; ++i) {
    for (auto* f : {&b, &c}) {
      if (f->valid() && f->wait_for(50ms) == std::future_status::ready) {
        // get() empties the future, so the loop below skips the refused one through valid().
        const Got r = f->get();
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, "server busy; retry later\n");
        EXPECT_EQ(r.retry_after, "1");
        got_busy = true;
        break;
      }
    }
  }
  ASSERT_TRUE(got_busy);
  gate.Open();
  const Got done = running.get();
  ASSERT_EQ(done.error, "");
  EXPECT_EQ(done.body, "done");
  for (auto* f : {&b, &c}) {
    if (!f->valid()) continue;
    const Got r = f->get();
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "fast");
  }
  // With the worker free again, requests are served.
  auto after = HttpDo("127.0.0.1", port, "GET", "/fast");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// A client that never finishes its headers is cut off after the header
// deadline, and does not hold up anybody else meanwhile.
TEST_F(HttpServerTest, SlowClientsAreCutOffWithoutBlockingOthers) {
  auto opts = FastOptions();
  // With one I/O thread, the requests below can only be served if the hanging connections do not
  // block that thread.
  opts.io_threads = 1;  // the slow client shares the only I/O thread
  opts.read_header_timeout = 500ms;
  const int port = Start(Echo, opts);
  ASSERT_NE(port, 0);

  auto silent = TestConn::Dial("127.0.0.1", port);
  auto partial = TestConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(silent && partial);
  // This connection sends part of a header and never ends it; the silent one sends nothing.
  ASSERT_TRUE((*partial)->Write("GET / HTTP/1.1\r\nHost: x\r\n"));

  // Others are served while the slow ones hang.
  for (int i = 0; i < 3; ++i) {
    auto r = HttpDo("127.0.0.1", port, "GET", "/meanwhile");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_TRUE((*silent)->WaitClosed(10s));
  EXPECT_TRUE((*partial)->WaitClosed(10s));

  // A client that keeps sending a byte at a time never gets more than the
  // one deadline for the whole header: its writes start failing, or the
  // server hangs up, long before it would finish.
  auto trickle = TestConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(trickle);
  // The header is 233 bytes; at one byte per 50 ms that is about 11.6 s, far past the 500 ms
  // header deadline.
  const std::string header = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'z');
  bool cut = false;
  for (char ch : header) {
    if (!(*trickle)->Write(std::string(1, ch))) {
      cut = true;
      break;
    }
    // The 50 ms wait both paces the bytes and notices a close by the server.
    if ((*trickle)->WaitClosed(50ms)) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut) << "a client sending one byte every 50 ms held its connection for "
                   << header.size() * 50 << " ms";
}

TEST_F(HttpServerTest, IdleKeptAliveConnectionsAreClosed) {
  const int port = Start(Echo);
  ASSERT_NE(port, 0);
  auto c = TestConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(c);
  auto r = (*c)->Request("GET", "/");
  ASSERT_TRUE(r);
  // The idle deadline from FastOptions (400 ms) closes the connection after the answer.
  EXPECT_TRUE((*c)->WaitClosed(10s));
}

TEST_F(HttpServerTest, SlowBodyIsCutOff) {
  const int port = Start(Echo);
  ASSERT_NE(port, 0);
  auto c = TestConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(c);
  // Only 9 of the announced 100 body bytes arrive, so the 400 ms body deadline closes the
  // connection.
  ASSERT_TRUE((*c)->Write("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part"));
  EXPECT_TRUE((*c)->WaitClosed(10s));
}

TEST_F(HttpServerTest, HandlerThatThrowsGets500) {
  const int port = Start([](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  ASSERT_NE(port, 0);
  auto c = TestConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(c);
  auto r = (*c)->Request("GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // After a handler throws, the server answers 500 and does not keep the connection.
  EXPECT_TRUE((*c)->WaitClosed(5s));
}

TEST_F(HttpServerTest, ListenErrors) {
  const int port = Start(Echo);
  ASSERT_NE(port, 0);
  const std::string taken = "127.0.0.1:" + std::to_string(port);
  HttpServer second({{taken, nullptr}}, Echo);
  auto st = second.Listen();
  ASSERT_FALSE(st);
  // The port is taken by the first server, so binding it again fails with this exact message.
  EXPECT_EQ(st.error().message(), "listen tcp " + taken + ": bind: address already in use");
  // A server with one bad listener binds none of them.
  HttpServer mixed({{"127.0.0.1:0", nullptr}, {taken, nullptr}}, Echo);
  // The first listener could bind, but after the second fails none are left bound and Addrs is
  // empty.
  EXPECT_FALSE(mixed.Listen());
  EXPECT_TRUE(mixed.Addrs().empty());

  // These addresses have no port, a port over 65535, a named port and an unclosed bracket; only
  // the message's "listen tcp ADDR: " prefix is checked.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:99999", "127.0.0.1:http", "[::1:80"}) {
    HttpServer s({{bad, nullptr}}, Echo);
    auto e = s.Listen();
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message().rfind(std::string("listen tcp ") + bad + ": ", 0), 0u)
        << e.error().message();
  }
}

TEST_F(HttpServerTest, ListensOnEveryAddressAndOnIPv6) {
  // ":0" has an empty host, so the server listens on every address.
  const int any = Start(Echo, FastOptions(), nullptr, ":0");
  ASSERT_NE(any, 0);
  auto v4 = HttpDo("127.0.0.1", any, "GET", "/");
  ASSERT_TRUE(v4) << v4.error().message();
  // A client reaching a dual-stack socket over IPv4 is shown as IPv4.
  EXPECT_NE(v4->body.find("remote=127.0.0.1:"), std::string::npos) << v4->body;

  // The probe is only bound to see whether ::1 can be used; it never serves.
  HttpServer probe({{"[::1]:0", nullptr}}, Echo);
  if (!probe.Listen()) GTEST_SKIP() << "no IPv6 loopback here";
  const int v6port = Start(Echo, FastOptions(), nullptr, "[::1]:0");
  ASSERT_NE(v6port, 0);
  // IPv6 addresses are shown in brackets with the bound port.
  EXPECT_EQ(Last().Addrs(), std::vector<std::string>{"[::1]:" + std::to_string(v6port)});
  auto c = TestConn::Dial("::1", v6port);
  ASSERT_TRUE(c) << c.error().message();
  auto r = (*c)->Request("GET", "/");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("remote=[::1]:" + std::to_string((*c)->LocalPort()) + "\n"), std::string::npos)
      << r->body;
  auto via_any = HttpDo("::1", any, "GET", "/");
  ASSERT_TRUE(via_any) << via_any.error().message();
  // The all-addresses listener also takes IPv6 connections.
  EXPECT_NE(via_any->body.find("remote=[::1]:"), std::string::npos);
}

TEST_F(HttpServerTest, ShutdownClosesConnectionsAtOnce) {
  Gate gate;
  Router router;
  ASSERT_TRUE(router.Handle("/block", [&](ResponseWriter& w, Request&) {
    gate.Arrive();
    gate.Wait();
    w.Write("late");
  }));
  ASSERT_TRUE(router.Handle("/", Echo));
  auto opts = FastOptions();
  opts.idle_timeout = 60s;
  opts.read_header_timeout = 60s;
  const int port = Start(router, opts);
  ASSERT_NE(port, 0);

  // Three connections in different states: one idle after an answer, one with a half-sent request
  // line, and one whose handler is blocked at the gate.
  auto idle = TestConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(idle);
  ASSERT_TRUE((*idle)->Request("GET", "/"));
  auto half = TestConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(half);
  ASSERT_TRUE((*half)->Write("GET / HTTP/1.1\r\n"));
  auto busy = TestConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(busy);
  ASSERT_TRUE((*busy)->Write("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.WaitArrivals(1));

  // Shutdown runs on another thread because it blocks until the running handler returns.
  auto stopped = std::async(std::launch::async, [&] { Last().Shutdown(); });
  // Connections close without waiting for their (minute-long) deadlines;
  // the running handler is waited for.
  EXPECT_TRUE((*idle)->WaitClosed(5s));
  EXPECT_TRUE((*half)->WaitClosed(5s));
  EXPECT_TRUE((*busy)->WaitClosed(5s));
  // Shutdown is still waiting for the blocked handler.
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  gate.Open();
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  // Nothing listens any more.
  EXPECT_FALSE(TestConn::Dial("127.0.0.1", port));
  // A stopped server stays stopped.
  EXPECT_FALSE(Last().Serve());
}

// ---- TLS ----

class HttpServerTLSTest : public HttpServerTest {
 protected:
  void SetUp() override {
    // dir_ is built before SetUp runs; any failing ASSERT here stops the test before tls_ is used.
    ASSERT_TRUE(dir_.ok()) << dir_.error();
    auto ca = testutil::TestCA::New("server test root");
    ASSERT_TRUE(ca) << ca.error().message();
    ca_.emplace(std::move(*ca));
    auto ca_file = ca_->WriteRoot(dir_.path(), "ca.pem");
    ASSERT_TRUE(ca_file);
    ca_file_ = *ca_file;
    auto srv = ca_->IssueServer("api one");
    ASSERT_TRUE(srv);
    auto files = srv->WriteFiles(dir_.path(), "api");
    ASSERT_TRUE(files);
    files_ = *files;
    // Loads the "api" files once. The test that replaces the certificate later writes new files
    // under the same name.
    auto tls = tlsutil::ServerTLSConfig(files_.cert, files_.key);
    ASSERT_TRUE(tls) << tls.error().message();
    tls_ = *tls;
  }

  // Trusts only the test root. A client certificate is sent only when cert is given; name is the
  // server name the client asks for.
  ClientTLS Client(const testutil::CertFiles* cert = nullptr, std::string name = "localhost") {
    ClientTLS c;
    c.ca_file = ca_file_;
    c.server_name = std::move(name);
    if (cert != nullptr) {
      c.cert_file = cert->cert;
      c.key_file = cert->key;
    }
    return c;
  }

  testutil::TempDir dir_{"api-tls"};
  std::optional<testutil::TestCA> ca_;
  std::string ca_file_;
  testutil::CertFiles files_;
  std::shared_ptr<const tlsutil::ServerTLS> tls_;
};

TEST_F(HttpServerTLSTest, HandlersSeeTLSAndTheClientChain) {
  const int port = Start(Echo, FastOptions(), tls_);
  ASSERT_NE(port, 0);
  auto node = ca_->IssueClient("node-1");
  ASSERT_TRUE(node);
  auto node_files = node->WriteFiles(dir_.path(), "node");
  ASSERT_TRUE(node_files);
  auto inter = ca_->NewIntermediate("client intermediate");
  ASSERT_TRUE(inter);
  auto chained = inter->IssueClient("node-2");
  ASSERT_TRUE(chained);
  auto chained_files = chained->WriteFiles(dir_.path(), "chained");
  ASSERT_TRUE(chained_files);
  auto other_ca = testutil::TestCA::New("someone else");
  ASSERT_TRUE(other_ca);
  auto stranger = other_ca->IssueClient("stranger");
  ASSERT_TRUE(stranger);
  auto stranger_files = stranger->WriteFiles(dir_.path(), "stranger");
  ASSERT_TRUE(stranger_files);

  struct Case {
    std::string name;
    const testutil::CertFiles* cert;
    std::string server_name;
    std::string certs;
  };
  // The server does not verify client chains, so a certificate from another CA is still passed to
  // the handler. An intermediate follows the leaf in the chain.
  const Case cases[] = {
      {"no client certificate", nullptr, "localhost", "certs=\n"},
      {"by address", nullptr, "127.0.0.1", "certs=\n"},
      {"client certificate", &*node_files, "localhost", "certs=node-1;\n"},
      {"with intermediate", &*chained_files, "localhost", "certs=node-2;client intermediate;\n"},
      {"unknown issuer is passed on", &*stranger_files, "localhost", "certs=stranger;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientTLS tls = Client(c.cert, c.server_name);
    auto conn = TestConn::Dial("127.0.0.1", port, &tls);
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ((*conn)->ALPN(), "http/1.1");
    // The second request on the same connection must still show the TLS state and the client
    // chain.
    for (int i = 0; i < 2; ++i) {
      auto r = (*conn)->Request("GET", "/v1/sys/health");
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_NE(r->body.find("tls=true\n"), std::string::npos) << r->body;
      EXPECT_NE(r->body.find("remote=127.0.0.1:" + std::to_string((*conn)->LocalPort()) + "\n"),
                std::string::npos);
      EXPECT_NE(r->body.find(c.certs), std::string::npos) << r->body;
    }
  }
}

TEST_F(HttpServerTLSTest, OldProtocolsAndPlainHTTPAreRefused) {
  const int port = Start(Echo, FastOptions(), tls_);
  ASSERT_NE(port, 0);
  ClientTLS old = Client();
  // The server requires TLS 1.2 or later, so a client limited to 1.1 cannot connect.
  old.max_version = TLS1_1_VERSION;
  EXPECT_FALSE(TestConn::Dial("127.0.0.1", port, &old));
  // Plain HTTP to the TLS port gets no answer, and the port keeps working.
  auto plain = TestConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(plain);
  ASSERT_TRUE((*plain)->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE((*plain)->WaitClosed(5s));
  const ClientTLS good = Client();
  auto r = HttpDo("127.0.0.1", port, "GET", "/", "", &good);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpServerTLSTest, StalledHandshakesAreCutOff) {
  const int port = Start(Echo, FastOptions(), tls_);
  ASSERT_NE(port, 0);
  // This connection never starts a handshake, so the 400 ms handshake deadline closes it, while
  // the client below is served meanwhile.
  auto stalled = TestConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(stalled);
  const ClientTLS good = Client();
  auto r = HttpDo("127.0.0.1", port, "GET", "/", "", &good);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE((*stalled)->WaitClosed(10s));
}

TEST_F(HttpServerTLSTest, ReplacedCertificateIsServedAtTheNextHandshake) {
  const int port = Start(Echo, FastOptions(), tls_);
  ASSERT_NE(port, 0);
  const ClientTLS tls = Client();
  auto first = TestConn::Dial("127.0.0.1", port, &tls);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(testutil::CommonName((*first)->PeerCertificate()), "api one");

  // A longer name: the files' total size changes whatever the clock says.
  auto next = ca_->IssueServer("api two, renewed");
  ASSERT_TRUE(next);
  // Writing under the same "api" name replaces the files the server loaded in SetUp.
  ASSERT_TRUE(next->WriteFiles(dir_.path(), "api"));
  auto second = TestConn::Dial("127.0.0.1", port, &tls);
  ASSERT_TRUE(second) << second.error().message();
  // The changed size gives the files a new stamp, so the next handshake reloads them.
  EXPECT_EQ(testutil::CommonName((*second)->PeerCertificate()), "api two, renewed");
  // The connection made before the change still works.
  auto r = (*first)->Request("GET", "/");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);

  // With the files gone, the reload fails and the last good certificate is still presented.
  std::filesystem::remove(files_.cert);
  std::filesystem::remove(files_.key);
  auto third = TestConn::Dial("127.0.0.1", port, &tls);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(testutil::CommonName((*third)->PeerCertificate()), "api two, renewed");
}

TEST_F(HttpServerTLSTest, PlainAndTLSListenersSideBySide) {
  // One server with a plain listener at index 0 and a TLS listener at index 1; Port takes that
  // index.
  HttpServer s({{"127.0.0.1:0", nullptr}, {"127.0.0.1:0", tls_}}, Echo, FastOptions());
  ASSERT_TRUE(s.Serve());
  const ClientTLS tls = Client();
  auto plain = HttpDo("127.0.0.1", s.Port(0), "GET", "/");
  auto secure = HttpDo("127.0.0.1", s.Port(1), "GET", "/", "", &tls);
  ASSERT_TRUE(plain && secure);
  EXPECT_NE(plain->body.find("tls=false"), std::string::npos);
  EXPECT_NE(secure->body.find("tls=true"), std::string::npos);
  // This server is not kept with the fixture's servers, so TearDown would not stop it.
  s.Shutdown();
}

}  // namespace
}  // namespace tavik::api
