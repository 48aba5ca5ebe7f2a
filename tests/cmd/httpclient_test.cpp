// The libcurl client against a real local server: methods and bodies,
// redirects, timeouts, the body limit, connection reuse, TLS trust, client
// certificates, expected server names, minimum versions and proxies.
#include "httpclient/client.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "cmd/fake_server.h"
#include "support/ports.h"
#include "support/tempdir.h"
#include "support/testca.h"

namespace tavik::httpclient {
namespace {

using namespace std::chrono_literals;
using cmd::testing::FakeServer;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Echoes what it received: "METHOD PATH BODY".
void Echo(api::ResponseWriter& w, api::Request& r) {
  w.Header().Set("X-Method", r.Method());
  w.Write(r.Method() + " " + r.Path() + " " + r.Body());
}

Client MustClient(Settings s = {}, std::optional<ClientTLS> tls = std::nullopt) {
  auto c = tls ? Client::New(std::move(s), *tls) : Client::New(std::move(s));
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

TEST(ClientTest, MethodsBodiesAndHeaders) {
  FakeServer srv(Echo);
  Client c = MustClient({.timeout = 10s});
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string content_type;  // set on the request when not empty
    std::string want_body;
  };
  const std::string binary("a\0b\xff\n", 5);
  const Case cases[] = {
      {"GET", std::nullopt, "", "GET /x "},
      {"POST", std::string("{}"), "application/json", "POST /x {}"},
      {"POST", std::nullopt, "", "POST /x "},
      {"PUT", binary, "application/octet-stream", "PUT /x " + binary},
      {"DELETE", std::nullopt, "", "DELETE /x "},
      {"PATCH", std::string("p"), "", "PATCH /x p"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method);
    Request req{tc.method, srv.url() + "/x"};
    if (tc.body) req.body = wipe::Buffer::Copy(std::string_view(*tc.body));
    if (!tc.content_type.empty()) req.SetHeader("Content-Type", tc.content_type);
    req.SetHeader("X-Extra", "1");
    auto resp = c.Do(std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.view(), tc.want_body);
    EXPECT_EQ(resp->Header("x-method"), tc.method);
    const auto seen = srv.seen().back();
    EXPECT_EQ(seen.method, tc.method);
    // A content type only when the caller chose one; no 100-continue wait.
    EXPECT_EQ(seen.has_content_type, !tc.content_type.empty());
    EXPECT_EQ(seen.content_type, tc.content_type);
    EXPECT_EQ(seen.expect, "");
  }

  Request head{"HEAD", srv.url() + "/x"};
  auto resp = c.Do(std::move(head));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->body.empty());
}

TEST(ClientTest, StatusesAreAnswersNotErrors) {
  FakeServer srv([](api::ResponseWriter& w, api::Request&) {
    w.WriteHeader(503);
    w.Write("sealed\n");
  });
  Client c = MustClient();
  auto resp = c.Do(Request{"GET", srv.url() + "/"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body.view(), "sealed\n");
}

TEST(ClientTest, RedirectsFollowedOrHandedBack) {
  FakeServer srv([](api::ResponseWriter& w, api::Request& r) {
    if (r.Path() == "/from") {
      w.Header().Set("Location", "/to");
      w.WriteHeader(302);
      w.Write("moved\n");
    } else if (r.Path() == "/file") {
      w.Header().Set("Location", "file:///etc/passwd");
      w.WriteHeader(302);
    } else if (r.Path() == "/loop") {
      w.Header().Set("Location", "/loop");
      w.WriteHeader(302);
    } else {
      w.Header().Set("X-Final", "yes");
      w.Write("arrived");
    }
  });

  Client follow = MustClient({.timeout = 10s, .follow_redirects = true});
  auto r1 = follow.Do(Request{"GET", srv.url() + "/from"});
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body.view(), "arrived");
  EXPECT_EQ(r1->url, srv.url() + "/to");
  // Only the final answer's header fields.
  EXPECT_EQ(r1->Header("X-Final"), "yes");
  EXPECT_EQ(r1->Header("Location"), "");

  // Never to a scheme other than http(s), and not forever.
  auto r2 = follow.Do(Request{"GET", srv.url() + "/file"});
  EXPECT_FALSE(r2);
  auto r3 = follow.Do(Request{"GET", srv.url() + "/loop"});
  EXPECT_FALSE(r3);

  Client direct = MustClient({.timeout = 10s, .follow_redirects = false});
  const std::size_t before = srv.seen().size();
  auto r4 = direct.Do(Request{"GET", srv.url() + "/from"});
  ASSERT_TRUE(r4) << r4.error().message();
  EXPECT_EQ(r4->status, 302);
  EXPECT_EQ(r4->body.view(), "moved\n");
  EXPECT_EQ(r4->Header("Location"), "/to");
  EXPECT_EQ(srv.seen().size(), before + 1);
}

TEST(ClientTest, TimeoutFailsWithTheURL) {
  FakeServer srv([](api::ResponseWriter& w, api::Request&) {
    std::this_thread::sleep_for(3s);
    w.Write("late");
  });
  Client c = MustClient({.timeout = 10s});
  Request req{"GET", srv.url() + "/slow"};
  req.timeout = 200ms;
  auto resp = c.Do(std::move(req));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(kErrTimeout)) << resp.error().message();
  EXPECT_NE(resp.error().message().find("GET \"" + srv.url() + "/slow\": "), std::string::npos)
      << resp.error().message();
}

TEST(ClientTest, BodyLimit) {
  const std::string big(1000, 'b');
  FakeServer srv([&](api::ResponseWriter& w, api::Request& r) { w.Write(r.Path() == "/small" ? "ok" : big); });
  {
    Client c = MustClient({.max_body_bytes = 1000});
    auto resp = c.Do(Request{"GET", srv.url() + "/"});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body.view(), big);
  }
  {
    Client c = MustClient({.max_body_bytes = 999});
    auto resp = c.Do(Request{"GET", srv.url() + "/"});
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(kErrBodyTooLarge)) << resp.error().message();
    // The client stays usable after a refused body.
    auto again = c.Do(Request{"GET", srv.url() + "/small"});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->body.view(), "ok");
  }
}

TEST(ClientTest, ReusesItsConnection) {
  FakeServer srv(Echo);
  Client a = MustClient();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.Do(Request{"GET", srv.url() + "/a"}));
  Client b = MustClient();
  ASSERT_TRUE(b.Do(Request{"GET", srv.url() + "/b"}));
  const auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].remote, seen[1].remote);
  EXPECT_EQ(seen[1].remote, seen[2].remote);
  EXPECT_NE(seen[2].remote, seen[3].remote);
}

TEST(ClientTest, TransportErrorsNameTheURLButNoCredentials) {
  const int port = testutil::FreePort();  // nothing listens there
  Client c = MustClient({.timeout = 5s});
  Request req{"POST", "http://admin:hunter2@127.0.0.1:" + std::to_string(port) + "/v1/sys/seal"};
  req.SetHeader("Authorization", "Bearer s3cr3t-token");
  req.body = wipe::Buffer::Copy(std::string_view("{\"key\":\"k3y-material\"}"));
  auto resp = c.Do(std::move(req));
  ASSERT_FALSE(resp);
  const std::string& msg = resp.error().message();
  EXPECT_TRUE(msg.starts_with("POST \"http://127.0.0.1:" + std::to_string(port) + "/v1/sys/seal\": ")) << msg;
  for (const char* secret : {"hunter2", "admin", "s3cr3t", "k3y"}) {
    EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
  }
}

TEST(ClientTest, URLTexts) {
  struct Case {
    std::string in, redacted, escaped;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8200/v1/kv/a", "http://127.0.0.1:8200/v1/kv/a", "http://127.0.0.1:8200/v1/kv/a"},
      {"https://u:p@h/x@y", "https://h/x@y", "https://u:p@h/x@y"},
      {"http://u@h", "http://h", "http://u@h"},
      {"http://h/a b", "http://h/a b", "http://h/a%20b"},
      {"http://h/\xc3\xbc/%41?q=1", "http://h/\xc3\xbc/%41?q=1", "http://h/%C3%BC/%41?q=1"},
      {"http://h/<\"x\">{|}\\^`", "http://h/<\"x\">{|}\\^`", "http://h/%3C%22x%22%3E%7B%7C%7D%5C%5E%60"},
      {"not a url", "not a url", "not%20a%20url"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(RedactURL(tc.in), tc.redacted) << tc.in;
    EXPECT_EQ(EscapeURL(tc.in), tc.escaped) << tc.in;
  }
}

TEST(ClientTest, PathsThatNeedEscapingArrive) {
  FakeServer srv(Echo);
  Client c = MustClient();
  auto resp = c.Do(Request{"GET", srv.url() + "/v1/kv/a b/\xc3\xbc"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body.view(), "GET /v1/kv/a b/\xc3\xbc ");
}

class OtherTransport final : public Transport {};

TEST(ClientTest, DefaultTransportMustBeTheStandardOne) {
  SetDefaultTransport(std::make_shared<OtherTransport>());
  auto c = Client::New();
  SetDefaultTransport(nullptr);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(kErrUnexpectedTransport));
  EXPECT_EQ(c.error().message(), "unexpected default transport");
}

// TLS: a server with a certificate from a test CA that no system trusts.
class ClientTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    auto ca = testutil::TestCA::New();
    ASSERT_TRUE(ca) << ca.error().message();
    ca_.emplace(std::move(*ca));
    root_pem_ = ca_->RootPEM();
  }

  std::shared_ptr<const tlsutil::ServerTLS> ServerTLS(const testutil::CertSpec& tmpl) {
    auto issued = ca_->Issue(tmpl);
    EXPECT_TRUE(issued) << issued.error().message();
    auto files = issued->WriteFiles(dir_.path(), tmpl.common_name);
    EXPECT_TRUE(files) << files.error().message();
    auto tls = tlsutil::ServerTLSConfig(files->cert, files->key);
    EXPECT_TRUE(tls) << tls.error().message();
    return *tls;
  }
  std::shared_ptr<const tlsutil::ServerTLS> LocalServerTLS() {
    testutil::CertSpec tmpl;
    tmpl.common_name = "localhost";
    tmpl.dns = {"localhost"};
    tmpl.ips = {"127.0.0.1", "::1"};
    tmpl.server_auth = true;
    return ServerTLS(tmpl);
  }

  testutil::TempDir dir_{"httpclient"};
  std::optional<testutil::TestCA> ca_;
  std::string root_pem_;
};

TEST_F(ClientTLSTest, TrustComesFromTheExtraRoots) {
  FakeServer srv(Echo, LocalServerTLS());
  const std::string url = srv.url("https") + "/v1/sys/health";

  // The system's roots alone do not know the test CA.
  auto untrusted = MustClient({}, ClientTLS{}).Do(Request{"GET", url});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message().find("GET \"" + url + "\": "), std::string::npos);

  ClientTLS tls;
  tls.extra_roots_pem = root_pem_;
  auto trusted = MustClient({}, tls).Do(Request{"GET", url});
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->status, 200);

  // A client made from the default transport takes its settings at the
  // moment it is made.
  auto standard = std::dynamic_pointer_cast<StandardTransport>(DefaultTransport());
  ASSERT_TRUE(standard);
  standard->SetTLS(tls);
  Client from_default = MustClient();
  standard->SetTLS(ClientTLS{});
  Client after_reset = MustClient();
  auto a = from_default.Do(Request{"GET", url});
  EXPECT_TRUE(a) << a.error().message();
  EXPECT_FALSE(after_reset.Do(Request{"GET", url}));
}

TEST_F(ClientTLSTest, ExpectedServerName) {
  // A certificate for a name only: connecting by address needs the name.
  testutil::CertSpec tmpl;
  tmpl.common_name = "node-a.tavik.test";
  tmpl.dns = {"node-a.tavik.test"};
  tmpl.server_auth = true;
  FakeServer srv(Echo, ServerTLS(tmpl));
  const std::string url = srv.url("https") + "/";
  struct Case {
    std::string server_name;
    bool ok;
  };
  const Case cases[] = {{"", false}, {"node-a.tavik.test", true}, {"node-b.tavik.test", false}, {"127.0.0.1", false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.server_name);
    ClientTLS tls;
    tls.extra_roots_pem = root_pem_;
    tls.server_name = tc.server_name;
    auto resp = MustClient({}, tls).Do(Request{"GET", url});
    EXPECT_EQ(resp.has_value(), tc.ok) << (resp ? "" : resp.error().message());
  }
}

TEST_F(ClientTLSTest, ClientCertificate) {
  FakeServer srv(Echo, LocalServerTLS());
  auto issued = ca_->IssueClient("node-7");
  ASSERT_TRUE(issued);
  auto files = issued->WriteFiles(dir_.path(), "client");
  ASSERT_TRUE(files);
  ClientTLS tls;
  tls.extra_roots_pem = root_pem_;
  ASSERT_TRUE(MustClient({}, tls).Do(Request{"GET", srv.url("https") + "/"}));
  tls.client_cert_file = files->cert;
  tls.client_key_file = files->key;
  ASSERT_TRUE(MustClient({}, tls).Do(Request{"GET", srv.url("https") + "/"}));
  const auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].client_certs, 0u);
  EXPECT_GE(seen[1].client_certs, 1u);

  tls.client_key_file = dir_.Join("absent.key");
  EXPECT_FALSE(MustClient({}, tls).Do(Request{"GET", srv.url("https") + "/"}));
}

TEST_F(ClientTLSTest, MinimumVersion) {
  auto server_tls = LocalServerTLS();
  ASSERT_EQ(SSL_CTX_set_max_proto_version(server_tls->native_handle(), TLS1_2_VERSION), 1);
  FakeServer srv(Echo, server_tls);
  ClientTLS tls;
  tls.extra_roots_pem = root_pem_;
  tls.min_version = TLS1_2_VERSION;
  EXPECT_TRUE(MustClient({}, tls).Do(Request{"GET", srv.url("https") + "/"}));
  tls.min_version = TLS1_3_VERSION;
  EXPECT_FALSE(MustClient({}, tls).Do(Request{"GET", srv.url("https") + "/"}));
}

// Proxies from the environment: a second local server plays the proxy. A
// made-up host name is pinned to 127.0.0.1, so nothing is resolved.
TEST(ClientProxyTest, EnvironmentProxyUsedOnlyWhenAskedAndNeverForLoopback) {
  FakeServer origin([](api::ResponseWriter& w, api::Request&) { w.Write("origin"); });
  FakeServer proxy([](api::ResponseWriter& w, api::Request& r) { w.Write("proxy " + r.Target()); });
  ScopedEnv env("http_proxy", proxy.url());
  ScopedEnv env2("no_proxy", "");
  const std::string host = "tavik-origin.test";
  const std::string port = std::to_string(origin.port());
  const std::string named = "http://" + host + ":" + port + "/v1/sys/health";
  const std::vector<std::string> pin = {host + ":" + port + ":127.0.0.1"};

  auto via = MustClient({.env_proxy = true, .resolve = pin}).Do(Request{"GET", named});
  ASSERT_TRUE(via) << via.error().message();
  EXPECT_EQ(via->body.view(), "proxy " + named);

  auto direct = MustClient({.env_proxy = false, .resolve = pin}).Do(Request{"GET", named});
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->body.view(), "origin");

  for (const std::string& local : {origin.url(), "http://localhost:" + port}) {
    auto loop = MustClient({.env_proxy = true}).Do(Request{"GET", local + "/v1/sys/health"});
    ASSERT_TRUE(loop) << loop.error().message();
    EXPECT_EQ(loop->body.view(), "origin") << local;
  }
  EXPECT_EQ(proxy.seen().size(), 1u);
}

}  // namespace
}  // namespace tavik::httpclient
