// A local HTTP(S) server for client tests: the project's own HttpServer on
// 127.0.0.1 with a handler of the test's choosing, recording what arrived.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/http.h"
#include "api/httpserver.h"
#include "tlsutil/servertls.h"

namespace tavik::cmd::testing {

// What the server saw of one request.
struct Seen {
  // One request as captured before the handler runs. has_content_type tells an absent Content-Type
  // header from an empty one, and client_certs counts the certificates the peer presented.
  std::string method;
  std::string target;
  std::string path;
  std::string body;
  std::string remote;
  std::string authorization;
  std::string content_type;
  bool has_content_type = false;
  std::string expect;
  std::size_t client_certs = 0;
};

class FakeServer {
 public:
  using Handler = std::function<void(api::ResponseWriter&, api::Request&)>;

  explicit FakeServer(Handler handler, std::shared_ptr<const tlsutil::ServerTLS> tls = nullptr)
      : handler_(std::move(handler)) {
    api::ListenerConfig l{"127.0.0.1:0", std::move(tls)};
    api::ServerOptions opts;
    opts.workers = 4;
    server_ = std::make_unique<api::HttpServer>(
        std::vector<api::ListenerConfig>{l},
        [this](api::ResponseWriter& w, api::Request& r) {
          // The request is recorded before the test's handler runs, so it shows up in seen() even
          // if the handler writes nothing.
          Seen s;
          s.method = r.Method();
          s.target = r.Target();
          s.path = r.Path();
          s.body = r.Body();
          s.remote = r.RemoteAddr();
          s.authorization = r.Header().Get("Authorization");
          s.has_content_type = r.Header().Has("Content-Type");
          s.content_type = r.Header().Get("Content-Type");
          s.expect = r.Header().Get("Expect");
          s.client_certs = r.PeerCertificates().size();
          {
            // Up to four workers can run this callback at once, so the vector is appended to and
            // copied only under mu_.
            std::lock_guard lock(mu_);
            seen_.push_back(s);
          }
          handler_(w, r);
        },
        opts);
    auto st = server_->Serve();
    EXPECT_TRUE(st) << st.error().message();
  }
  ~FakeServer() { server_->Shutdown(); }

  int port() const { return server_->Port(); }
  std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port());
  }
  // Returns a copy so the caller can inspect it while further requests keep arriving.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last so it is destroyed first, before the handler, mutex and vector that its callback
  // uses.
  std::unique_ptr<api::HttpServer> server_;
};

}  // namespace tavik::cmd::testing
