/*
 * Serves HTTP/1.0 and 1.1, plain or over TLS, on Boost.Asio and Beast. Each listener accepts
 * sockets onto their own strand. A Session per connection reads a header, checks it, reads the
 * body, and hands a Request to the worker pool; the worker posts the finished answer back to the
 * session's strand, which writes it and then reads the next request or closes. The server moves
 * from new to listening, serving and stopped under state_mu. Shutdown stops the I/O threads before
 * it touches any socket. Parser buffers, header fields and bodies use storage that is zeroed
 * before it is freed.
 */
#include "api/httpserver.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "api/workerpool.h"
#include "base/format.h"
#include "base/net.h"
#include "base/wipe.h"

namespace tavik::api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Memory that held request or response bytes (tokens, keys, secrets in
// bodies) is zeroed before it is given back.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  // Converting constructor that lets containers rebind the allocator to their internal element
  // types.
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(implicit)
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  // OPENSSL_cleanse zeroes the n * sizeof(T) bytes in a way the compiler cannot drop, before the
  // memory goes back to the heap.
  void deallocate(T* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  // The allocator is stateless, so any instance may free memory from any other, and containers can
  // move storage between instances freely.
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using Fields = http::basic_fields<WipingAllocator<char>>;
using Buffer = beast::basic_flat_buffer<WipingAllocator<char>>;

// A string body whose storage, when it grows, zeroes what it leaves behind.
struct WipingStringBody {
  using value_type = std::string;
  // Payload length of a body, as Beast asks for it when it serializes the body.
  static std::uint64_t size(const value_type& v) { return v.size(); }

  // Beast's parser calls init once, put for each run of body bytes, and finish at the end.
  class reader {
   public:
    template <bool isRequest, class F>
    reader(http::header<isRequest, F>&, value_type& body) : body_(body) {}
    // length is the announced Content-Length when there is one. For example, a claim of 10 GiB
    // reserves only 1 MiB, and any further growth goes through AppendWiping in put.
    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      // Reserve what the client announced, within reason: a large claim
      // costs nothing until the bytes arrive.
      constexpr std::uint64_t kMaxReserve = 1 << 20;
      if (length) body_.reserve(static_cast<std::size_t>(std::min(*length, kMaxReserve)));
      ec = {};
    }
    // Appends every buffer through AppendWiping, so storage left behind on growth is zeroed, and
    // reports all bytes as consumed.
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        AppendWiping(body_, std::string_view(static_cast<const char*>(b.data()), b.size()));
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };

  using writer = http::string_body::writer;
};

using Parser = http::request_parser<WipingStringBody, WipingAllocator<char>>;
using Response = http::response<WipingStringBody, Fields>;

// System and generic errors go through ErrnoText. Any other message that starts with a capital
// letter gets a lower-case first letter, so it reads well after a colon in a log line.
std::string ErrText(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return ErrnoText(ec.value());
  }
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  const std::string port = std::to_string(ep.port());
  return a.is_v6() ? "[" + a.to_string() + "]:" + port : a.to_string() + ":" + port;
}

// Builds the Date value in GMT from fixed English day and month names, so the locale cannot change
// it.
std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return Sprintf("%s, %02d %s %d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                 kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A name must be non-empty visible ASCII without any separator character, so a blank or colon in a
// name cannot corrupt the header block.
bool ValidHeaderName(std::string_view name) {
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return c > 0x20 && c < 0x7f && kSeparators.find(c) == std::string_view::npos;
  });
}

// Rejects control bytes other than tab, and DEL. This keeps CR and LF out, so a value cannot start
// a new header line; bytes from 0x80 up pass.
bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// Errors of the HTTP parser that mean a malformed request (answered 400,
// 413 or 431), as opposed to the connection ending or timing out.
bool IsParseError(const error_code& ec) {
  // Only errors of Beast's HTTP category qualify. Among those, end_of_stream, partial_message and
  // need_more mean the peer stopped sending, not that it sent something malformed.
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more;
}

}  // namespace

// Type-erased base, so one map can hold both plain and TLS sessions.
struct SessionBase {
  virtual ~SessionBase() = default;
  // Closes the socket at once; only called while no I/O thread runs.
  virtual void CloseNow() = 0;
};

// One per configured address. retry times the pause after a failed accept, and addr and port are
// filled from the bound socket, so a requested port 0 shows the port actually chosen.
struct Listener {
  explicit Listener(net::io_context& ioc) : acceptor(ioc), retry(ioc) {}
  tcp::acceptor acceptor;
  net::steady_timer retry;
  std::shared_ptr<const tlsutil::ServerTLS> tls;
  std::string addr;
  int port = 0;
  std::chrono::milliseconds backoff{0};
};

struct HttpServer::Impl {
  // pool and ioc read opts, which is declared, and so initialized, before them; that declaration
  // order must stay.
  Impl(std::vector<ListenerConfig> cfgs, Handler h, ServerOptions o)
      : configs(std::move(cfgs)),
        handler(std::move(h)),
        opts(std::move(o)),
        pool(opts.workers, opts.queue_limit),
        ioc(std::max(opts.io_threads, 1)) {}

  template <typename... Args>
  void Log(std::string_view fmt, const Args&... args) const {
    // Messages are dropped when no error_log callback is set.
    if (opts.error_log) opts.error_log(Sprintf(fmt, args...));
  }

  Status ListenLocked();
  void Accept(Listener& l);
  void OnAccept(Listener& l, const error_code& ec, tcp::socket socket);
  void StartSession(Listener& l, tcp::socket socket);
  void RunIo();
  void RunHandler(ResponseWriter& w, Request& r);
  // Called from a session's destructor, which can run on any thread that drops the last reference,
  // hence the mutex.
  void Unregister(std::uint64_t id) {
    std::lock_guard lock(sessions_mu);
    sessions.erase(id);
  }

  std::vector<ListenerConfig> configs;
  Handler handler;
  ServerOptions opts;
  WorkerPool pool;

  std::mutex sessions_mu;
  // Holds weak references only: a session is kept alive by the shared_ptr captured in its pending
  // handlers, and this map just lets Shutdown reach the sessions still alive.
  std::unordered_map<std::uint64_t, std::weak_ptr<SessionBase>> sessions;
  // Guarded by sessions_mu, like the map.
  std::uint64_t next_session = 0;
  // Read without a lock by sessions on I/O threads, so that they stop reading new requests once
  // Shutdown begins.
  std::atomic<bool> stopping{false};

  enum class State { kNew, kListening, kServing, kStopped };
  mutable std::mutex state_mu;
  State state = State::kNew;

  // Declared after everything a session touches when it is destroyed:
  // handlers still queued in the io_context are destroyed with it.
  net::io_context ioc;
  // Keeps ioc.run from returning while no operation is pending; Shutdown resets it.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<std::thread> threads;
};

namespace {

using TlsStream = net::ssl::stream<beast::tcp_stream>;

// Each async call captures shared_from_this, so the session lives exactly as long as some
// operation of it is pending. When the last one completes, it is destroyed and unregisters itself.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  // executor_ is copied from stream_ after the move; its declaration after stream_ guarantees that
  // order. Workers use it to post answers back onto the session's strand.
  Session(HttpServer::Impl& srv, std::uint64_t id, Stream stream, std::shared_ptr<ConnInfo> info,
          std::shared_ptr<const tlsutil::ServerTLS> tls)
      : srv_(srv),
        id_(id),
        stream_(std::move(stream)),
        executor_(stream_.get_executor()),
        info_(std::move(info)),
        tls_(std::move(tls)) {}

  ~Session() override { srv_.Unregister(id_); }

  // A TLS handshake must finish within handshake_timeout; a plain connection goes straight to
  // reading its first request.
  void Start() {
    if constexpr (kTls) {
      Tcp().expires_after(srv_.opts.handshake_timeout);
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = this->shared_from_this()](const error_code& ec) {
                                self->OnHandshake(ec);
                              });
    } else {
      ReadRequest(true);
    }
  }

  // Used only by Shutdown. Setting closed_ makes later completions end at once instead of
  // answering.
  void CloseNow() override {
    closed_ = true;
    Tcp().close();
  }

 private:
  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

  // On a handshake error, the failure is logged and the connection dropped. The client's
  // certificates are stored leaf first. The get0 and chain calls lend pointers without taking a
  // reference, so X509_up_ref gives each stored entry a reference of its own.
  void OnHandshake(const error_code& ec) {
    if (ec) {
      srv_.Log("http: TLS handshake error from %s: %s", info_->remote_addr, ErrText(ec));
      CloseHard();
      return;
    }
    if constexpr (kTls) {
      SSL* ssl = stream_.native_handle();
      if (X509* leaf = SSL_get0_peer_certificate(ssl)) {
        X509_up_ref(leaf);
        info_->peer_certificates.emplace_back(leaf);
        // On the server side the chain excludes the leaf.
        if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
          for (int i = 0; i < sk_X509_num(chain); ++i) {
            X509* c = sk_X509_value(chain, i);
            // The pointer compare keeps the leaf from appearing twice should the chain hold it
            // anyway.
            if (c == leaf) continue;
            X509_up_ref(c);
            info_->peer_certificates.emplace_back(c);
          }
        }
      }
    }
    ReadRequest(true);
  }

  // Every request gets a fresh parser with the configured limits. Beast takes the header limit as
  // 32 bits, so a larger setting is clamped to UINT32_MAX.
  void ReadRequest(bool first) {
    if (closed_ || srv_.stopping.load()) {
      CloseHard();
      return;
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(srv_.opts.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(srv_.opts.max_body_bytes);
    // For the first request, or when bytes of a pipelined request are already buffered, the header
    // is read at once.
    if (first || buffer_.size() > 0) {
      ReadHeader();
      return;
    }
    // Between requests: wait for the next one up to the idle timeout; its
    // header deadline starts with its first byte.
    Tcp().expires_after(srv_.opts.idle_timeout);
    // Any error here, the idle deadline included, closes without an answer.
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                              if (ec) {
                                self->CloseHard();
                                return;
                              }
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    // A single deadline covers the whole header.
    Tcp().expires_after(srv_.opts.read_header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                              self->OnHeader(ec);
                            });
  }

  // HTTP/1.1 requires exactly one Host header, while 1.0 may omit it. An announced Content-Length
  // above the body limit is refused before any body byte is read. Expect is accepted only as
  // "100-continue" on 1.1, and 100 Continue is sent only when a body still has to come. A request
  // with no body is dispatched at once.
  void OnHeader(const error_code& ec) {
    if (ec) {
      OnReadError(ec);
      return;
    }
    const auto& msg = parser_->get();
    version_ = msg.version();
    const auto hosts = msg.count(http::field::host);
    if (version_ >= 11 && hosts == 0) {
      SendError(400, "400 Bad Request: missing required Host header");
      return;
    }
    if (hosts > 1) {
      SendError(400, "400 Bad Request: too many Host headers");
      return;
    }
    if (const auto cl = parser_->content_length(); cl && *cl > srv_.opts.max_body_bytes) {
      SendError(413, "413 Request Entity Too Large");
      return;
    }
    bool send_continue = false;
    if (const auto it = msg.find(http::field::expect); it != msg.end()) {
      if (!EqualFold(it->value(), "100-continue") || version_ < 11) {
        SendError(417, "417 Expectation Failed");
        return;
      }
      send_continue = !parser_->is_done();
    }
    if (parser_->is_done()) {
      Dispatch();
      return;
    }
    if (send_continue) {
      // Static, so the bytes outlive the asynchronous write.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Tcp().expires_after(srv_.opts.write_timeout);
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = this->shared_from_this()](const error_code& wec, std::size_t) {
                         if (wec) {
                           self->CloseHard();
                           return;
                         }
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    Tcp().expires_after(srv_.opts.read_body_timeout);
    // Continues with the same parser until the message is complete, under read_body_timeout.
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                       if (ec) {
                         self->OnReadError(ec);
                         return;
                       }
                       self->Dispatch();
                     });
  }

  // Error answers go through SendError, which always closes the connection afterwards.
  void OnReadError(const error_code& ec) {
    if (ec == http::error::header_limit) {
      SendError(431, "431 Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
      SendError(413, "413 Request Entity Too Large");
    } else if (IsParseError(ec)) {
      SendError(400, "400 Bad Request");
    } else {
      // End of stream, reset, or a deadline passed: nothing to answer.
      CloseHard();
    }
  }

  // Releases the message from the parser and zeroes the read buffer if nothing else is waiting in
  // it. It records keep-alive and HEAD for Send.
  void Dispatch() {
    if (closed_ || srv_.stopping.load()) {
      CloseHard();
      return;
    }
    // No deadline runs while the handler works; the answer gets its own.
    Tcp().expires_never();
    auto msg = parser_->release();
    parser_.reset();
    WipeSpentBuffer();
    keep_alive_ = msg.keep_alive();
    head_ = msg.method() == http::verb::head;

    const std::string target(msg.target());
    // "*" is accepted only with OPTIONS, which is answered 200 with an empty body without calling
    // the handler.
    if (target == "*") {
      if (msg.method() == http::verb::options) {
        ResponseWriter w;
        w.Header().Set("Content-Length", "0");
        w.WriteHeader(200);
        Send(w, false);
      } else {
        SendError(400, "400 Bad Request");
      }
      return;
    }
    Headers headers;
    for (const auto& f : msg) headers.Add(f.name_string(), f.value());
    auto req = Request::Make(std::string(msg.method_string()), target, std::move(headers),
                             std::move(msg.body()), info_);
    // Zeroes msg's body string, whatever of it the move left behind.
    wipe::Bytes(msg.body());
    if (!req) {
      SendError(400, "400 Bad Request: " + req.error().message());
      return;
    }
    // Shared, so the request can travel into the worker closure. The worker resets it right after
    // the handler, so the request's zeroing destructor runs before the answer is posted.
    auto shared_req = std::make_shared<Request>(std::move(*req));
    auto self = this->shared_from_this();
    // Taken by reference: Shutdown stops the pool before Impl goes away.
    HttpServer::Impl& srv = srv_;
    const bool queued = srv_.pool.TrySubmit([self, shared_req, &srv]() mutable {
      auto w = std::make_shared<ResponseWriter>();
      srv.RunHandler(*w, *shared_req);
      shared_req.reset();
      auto exec = self->executor_;
      // Send runs on the session's strand and so never alongside its other handlers. The writer is
      // a shared_ptr because the posted function must be copyable.
      net::post(exec, [self = std::move(self), w = std::move(w)]() { self->OnHandled(*w); });
    });
    // When the pool's queue is full, the answer is 503 with Retry-After 1, sent from the I/O
    // thread, and the connection stays open.
    if (!queued) {
      ResponseWriter w;
      w.Header().Set("Retry-After", "1");
      PlainTextError(w, "server busy; retry later", 503);
      Send(w, false);
    }
  }

  void OnHandled(ResponseWriter& w) {
    // closed_ means Shutdown already closed the socket, so the answer is dropped.
    if (closed_) return;
    Send(w, false);
  }

  void SendError(int status, std::string_view text) {
    ResponseWriter w;
    PlainTextError(w, text, status);
    Send(w, true);
  }

  // Send writes an answer; force_close ends the connection after it.
  void Send(ResponseWriter& w, bool force_close) {
    const int status = w.status();
    res_.emplace();
    Response& res = *res_;
    res.version(version_ == 10 ? 10 : 11);
    res.result(static_cast<unsigned>(status));
    const std::string_view reason = StatusText(status);
    res.reason(reason.empty() ? Sprintf("status code %d", status) : std::string(reason));
    bool handler_close = false;
    bool has_date = false;
    bool has_type = false;
    for (const auto& [name, value] : w.headers().entries()) {
      if (!ValidHeaderName(name) || !ValidHeaderValue(value)) {
        srv_.Log("http: dropped invalid header field %q from the answer", name);
        continue;
      }
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
      if (EqualFold(name, "Connection")) {
        handler_close = handler_close || EqualFold(value, "close");
        continue;
      }
      has_date = has_date || EqualFold(name, "Date");
      has_type = has_type || EqualFold(name, "Content-Type");
      res.insert(name, value);
    }
    if (!has_date) res.set(http::field::date, HttpDate());
    const bool body_allowed = !(status / 100 == 1 || status == 204 || status == 304);
    if (body_allowed) {
      std::string& body = w.mutable_body();
      if (!has_type && !body.empty()) res.set(http::field::content_type, SniffContentType(body));
      res.set(http::field::content_length, std::to_string(body.size()));
      if (!head_) res.body().swap(body);
    }
    // The connection closes after this answer if the caller asks, the handler said close, the
    // client gave no keep-alive, or shutdown has begun.
    close_after_ = force_close || handler_close || !keep_alive_ || srv_.stopping.load();
    res.keep_alive(!close_after_);
    Tcp().expires_after(srv_.opts.write_timeout);
    http::async_write(stream_, res,
                      [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                        self->OnWritten(ec);
                      });
  }

  // The response body is zeroed and released as soon as the write ends, successful or not.
  void OnWritten(const error_code& ec) {
    if (res_) {
      wipe::Bytes(res_->body());
      res_.reset();
    }
    if (ec) {
      CloseHard();
      return;
    }
    if (close_after_) {
      CloseGraceful();
      return;
    }
    ReadRequest(false);
  }

  // Zeroes the read buffer once everything in it was consumed.
  void WipeSpentBuffer() {
    // Runs only when no unread bytes remain. With nothing readable, preparing the full capacity
    // covers the existing storage without growing it.
    if (buffer_.size() != 0 || buffer_.capacity() == 0) return;
    const auto spare = buffer_.prepare(buffer_.capacity());
    OPENSSL_cleanse(spare.data(), spare.size());
  }

  // Starts the linger deadline. TLS sends close_notify and then closes, whatever the outcome. A
  // plain connection closes its sending side and drains what the client still sends.
  void CloseGraceful() {
    if (closed_) return;
    Tcp().expires_after(srv_.opts.linger_timeout);
    if constexpr (kTls) {
      // Send close_notify, and give the client until the linger deadline to
      // answer it.
      stream_.async_shutdown(
          [self = this->shared_from_this()](const error_code&) { self->CloseHard(); });
    } else {
      error_code ignored;
      Tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
      Drain();
    }
  }

  // Reads and drops what the client still sends until it closes, the linger
  // deadline passes, or too much arrived: closing with unread bytes would
  // reset the connection and could destroy our last answer in flight.
  void Drain() {
    // Ends on EOF, any error (the linger deadline included), or once more than kMaxDrain bytes
    // have arrived.
    Tcp().async_read_some(net::buffer(drain_),
                          [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ > kMaxDrain) {
                              self->CloseHard();
                              return;
                            }
                            self->Drain();
                          });
  }

  // Idempotent through closed_, so any number of paths may call it.
  void CloseHard() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Tcp().close();
  }

  static constexpr std::size_t kMaxDrain = 256 * 1024;

  HttpServer::Impl& srv_;
  const std::uint64_t id_;
  Stream stream_;
  const net::any_io_executor executor_;
  // Not const, so the handshake can add certificates; requests receive it as a pointer to const.
  std::shared_ptr<ConnInfo> info_;
  std::shared_ptr<const tlsutil::ServerTLS> tls_;
  // Kept across requests, because it may already hold the start of a pipelined request.
  Buffer buffer_;
  std::optional<Parser> parser_;
  // Lives in the session, because the response must outlive the asynchronous write.
  std::optional<Response> res_;
  // Until a header is read, answers assume HTTP/1.1.
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
  bool close_after_ = false;
  bool closed_ = false;
  std::array<char, 4096> drain_{};
  std::size_t drained_ = 0;
};

// Where a listener binds: an endpoint, and whether it is the wildcard of
// both families.
struct BindTarget {
  tcp::endpoint endpoint;
  bool any = false;
};

Result<BindTarget> ResolveBind(net::io_context& ioc, const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  const std::string& port_text = hp->port;
  unsigned long port = 0;
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (port = std::stoul(port_text)) > 65535) {
    return Fail(Sprintf("address %s: invalid port", addr));
  }
  const auto p = static_cast<unsigned short>(port);
  if (hp->host.empty()) return BindTarget{tcp::endpoint(tcp::v6(), p), true};
  error_code ec;
  const net::ip::address ip = net::ip::make_address(hp->host, ec);
  if (!ec) return BindTarget{tcp::endpoint(ip, p), false};
  tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(hp->host, port_text, ec);
  if (ec || results.empty()) {
    return Fail(Sprintf("lookup %s: %s", hp->host, ec ? ErrText(ec) : std::string("no such host")));
  }
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return BindTarget{r.endpoint(), false};
  }
  return BindTarget{results.begin()->endpoint(), false};
}

// Opens, binds and listens; returns the failing step's error.
Status Bind(tcp::acceptor& acceptor, const BindTarget& target) {
  error_code ec;
  acceptor.open(target.endpoint.protocol(), ec);
  if (ec) return Fail(Sprintf("socket: %s", ErrText(ec)));
  // A failure to set reuse_address is ignored, because ec is overwritten before the next test.
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  // On the wildcard, clearing v6_only lets one socket accept both families.
  if (target.any) acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.bind(target.endpoint, ec);
  if (ec) return Fail(Sprintf("bind: %s", ErrText(ec)));
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Sprintf("listen: %s", ErrText(ec)));
  return Ok();
}

}  // namespace

// All or nothing: listeners are bound into a local vector, which replaces listeners only when
// every one succeeded. On an early return, the acceptors already opened are closed as their
// unique_ptrs are destroyed.
Status HttpServer::Impl::ListenLocked() {
  std::vector<std::unique_ptr<Listener>> bound;
  for (const auto& cfg : configs) {
    auto l = std::make_unique<Listener>(ioc);
    l->tls = cfg.tls;
    auto target = ResolveBind(ioc, cfg.addr);
    if (!target) return Fail(Sprintf("listen tcp %s: %s", cfg.addr, target.error().message()));
    auto st = Bind(l->acceptor, *target);
    if (!st && target->any) {
      // No IPv6 on this host: every IPv4 address instead.
      error_code ignored;
      l->acceptor.close(ignored);
      target->endpoint = tcp::endpoint(tcp::v4(), target->endpoint.port());
      target->any = false;
      st = Bind(l->acceptor, *target);
    }
    if (!st) return Fail(Sprintf("listen tcp %s: %s", cfg.addr, st.error().message()));
    error_code ec;
    // local_endpoint gives the port the system chose when port 0 was asked for.
    const tcp::endpoint local = l->acceptor.local_endpoint(ec);
    l->port = local.port();
    l->addr = FormatEndpoint(local);
    bound.push_back(std::move(l));
  }
  listeners = std::move(bound);
  return Ok();
}

void HttpServer::Impl::Accept(Listener& l) {
  // Each accepted socket gets its own strand, so one session's handlers run one at a time even
  // with several I/O threads.
  l.acceptor.async_accept(net::make_strand(ioc),
                          [this, &l](const error_code& ec, tcp::socket socket) {
                            OnAccept(l, ec, std::move(socket));
                          });
}

// operation_aborted means the acceptor was closed. Other errors back off for 5, 10, 20 and so on
// up to 640 ms, then 1000 ms for as long as they last. Success resets the pause, starts a session
// and arms the next accept.
void HttpServer::Impl::OnAccept(Listener& l, const error_code& ec, tcp::socket socket) {
  if (stopping.load() || ec == net::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or buffers, most likely: try again after a pause
    // that grows while the trouble lasts.
    l.backoff = l.backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(l.backoff * 2, std::chrono::milliseconds(1000));
    Log("http: accept error: %s; retrying in %dms", ErrText(ec), l.backoff.count());
    l.retry.expires_after(l.backoff);
    l.retry.async_wait([this, &l](const error_code& wec) {
      if (!wec && !stopping.load()) Accept(l);
    });
    return;
  }
  l.backoff = std::chrono::milliseconds(0);
  StartSession(l, std::move(socket));
  Accept(l);
}

// A peer that has already gone fails remote_endpoint and is dropped. Errors when setting no_delay
// and keep_alive are ignored. A session is registered before Start, so that Shutdown can find it;
// after that its pending operation keeps it alive once s and base go out of scope.
void HttpServer::Impl::StartSession(Listener& l, tcp::socket socket) {
  error_code ec;
  auto info = std::make_shared<ConnInfo>();
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  info->remote_addr = FormatEndpoint(remote);
  const auto local = socket.local_endpoint(ec);
  if (!ec) info->local_addr = FormatEndpoint(local);
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(net::socket_base::keep_alive(true), ec);

  std::shared_ptr<SessionBase> base;
  std::uint64_t id;
  {
    std::lock_guard lock(sessions_mu);
    id = ++next_session;
  }
  if (l.tls) {
    info->tls = true;
    auto ssl = l.tls->NewSession();
    // Without a TLS session, the socket is dropped and closed when it goes out of scope.
    if (!ssl) {
      Log("http: %s", ssl.error().message());
      return;
    }
    auto s = std::make_shared<Session<TlsStream>>(
        *this, id, TlsStream(beast::tcp_stream(std::move(socket)), ssl->release()), info, l.tls);
    base = s;
    {
      std::lock_guard lock(sessions_mu);
      sessions.emplace(id, base);
    }
    s->Start();
  } else {
    auto s = std::make_shared<Session<beast::tcp_stream>>(*this, id, beast::tcp_stream(std::move(socket)),
                                                          info, nullptr);
    base = s;
    {
      std::lock_guard lock(sessions_mu);
      sessions.emplace(id, base);
    }
    s->Start();
  }
}

// An exception thrown by a completion handler ends run. It is logged and run resumes; the loop
// returns only when ioc stops or runs out of work.
void HttpServer::Impl::RunIo() {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      Log("http: %s", e.what());
    } catch (...) {
      Log("http: unknown exception on an I/O thread");
    }
  }
}

// A throwing handler is logged with method, path and client. If nothing was written yet, the
// answer becomes a 500 that closes the connection.
void HttpServer::Impl::RunHandler(ResponseWriter& w, Request& r) {
  try {
    handler(w, r);
    return;
  } catch (const std::exception& e) {
    Log("http: handler for %s %s from %s threw: %s", r.Method(), r.Path(), r.RemoteAddr(), e.what());
  } catch (...) {
    Log("http: handler for %s %s from %s threw", r.Method(), r.Path(), r.RemoteAddr());
  }
  if (!w.written()) {
    w.Header().Set("Connection", "close");
    PlainTextError(w, "internal server error", 500);
  } else {
    w.Header().Set("Connection", "close");
  }
}

HttpServer::HttpServer(std::vector<ListenerConfig> listeners, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(listeners), std::move(handler), std::move(options))) {}

// Shutdown returns at once if the server is already stopped, so destroying the server after an
// explicit Shutdown is harmless.
HttpServer::~HttpServer() { Shutdown(); }

// Calling Listen again while listening or serving succeeds without doing anything; after Shutdown
// it fails.
Status HttpServer::Listen() {
  std::lock_guard lock(impl_->state_mu);
  switch (impl_->state) {
    case Impl::State::kNew:
      break;
    case Impl::State::kListening:
    case Impl::State::kServing:
      return Ok();
    case Impl::State::kStopped:
      return Fail("http: server closed");
  }
  if (auto st = impl_->ListenLocked(); !st) return st;
  impl_->state = Impl::State::kListening;
  return Ok();
}

// Empty until Listen has bound.
std::vector<std::string> HttpServer::Addrs() const {
  std::lock_guard lock(impl_->state_mu);
  std::vector<std::string> out;
  for (const auto& l : impl_->listeners) out.push_back(l->addr);
  return out;
}

// Returns 0 for an index past the listeners.
int HttpServer::Port(std::size_t i) const {
  std::lock_guard lock(impl_->state_mu);
  return i < impl_->listeners.size() ? impl_->listeners[i]->port : 0;
}

// Binds first if Listen was not called. It then starts the workers, holds ioc open, arms every
// acceptor and starts the I/O threads, and returns without waiting for them.
Status HttpServer::Serve() {
  std::lock_guard lock(impl_->state_mu);
  switch (impl_->state) {
    case Impl::State::kNew:
      if (auto st = impl_->ListenLocked(); !st) return st;
      break;
    case Impl::State::kListening:
      break;
    case Impl::State::kServing:
      return Fail("http: server already serving");
    case Impl::State::kStopped:
      return Fail("http: server closed");
  }
  impl_->state = Impl::State::kServing;
  impl_->pool.Start();
  impl_->work.emplace(impl_->ioc.get_executor());
  for (auto& l : impl_->listeners) impl_->Accept(*l);
  for (int i = 0; i < std::max(impl_->opts.io_threads, 1); ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] { impl->RunIo(); });
  }
  return Ok();
}

// The order matters. First the I/O threads are joined, so this thread alone touches sockets. Then
// the acceptors are closed, the retry timers canceled and the sessions closed, and the pool
// stopped. restart and poll then run the aborted completions, so their captured shared_ptrs
// release every session. listeners is cleared last because those completions hold references to
// Listener objects.
void HttpServer::Shutdown() {
  Impl& m = *impl_;
  std::lock_guard lock(m.state_mu);
  if (m.state == Impl::State::kStopped) return;
  m.state = Impl::State::kStopped;
  m.stopping.store(true);

  // Stop the I/O threads first: from here on only this thread touches
  // sockets.
  m.work.reset();
  m.ioc.stop();
  for (auto& t : m.threads) t.join();
  m.threads.clear();

  error_code ignored;
  for (auto& l : m.listeners) {
    l->acceptor.close(ignored);
    l->retry.cancel();
  }
  // The weak references are copied out and the lock released before locking them. Dropping the
  // last reference destroys a session, and its destructor takes sessions_mu.
  std::vector<std::weak_ptr<SessionBase>> live;
  {
    std::lock_guard slock(m.sessions_mu);
    for (const auto& [id, s] : m.sessions) live.push_back(s);
  }
  for (auto& weak : live) {
    if (auto s = weak.lock()) s->CloseNow();
  }
  live.clear();

  // Queued requests are dropped; running handlers finish (their answers go
  // nowhere, the sockets are closed).
  m.pool.Stop();

  // Let the aborted operations complete so every session is released now.
  try {
    m.ioc.restart();
    m.ioc.poll();
  } catch (...) {
  }
  m.listeners.clear();
}

}  // namespace tavik::api
