// The system endpoints and admin authentication of the API server, driven
// through the route table with requests built in memory. The node is a real
// follower (opened without bootstrap: no leader).
#include "api/server.h"

#include <gtest/gtest.h>

#include "cluster/node.h"
#include "seal/seal.h"
#include "support/tempdir.h"

namespace tavik::api {
namespace {

// The unseal material used in UnsealAndSeal, sent once with an upper-case member name and once
// with a lower-case one.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Answer {
  int status;
  std::string body;
  Headers headers;
};

// Each test opens a real node in its own temporary directory. With no bootstrap it never leads, so
// leader-dependent answers take the follower path.
class SystemEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok()) << dir_.error();
    cluster::Config cfg;
    cfg.NodeID = "n1";
    // Port 0 leaves the choice of a free port to the operating system.
    cfg.RaftBind = "127.0.0.1:0";
    cfg.DataDir = dir_.Join("data");
    auto node = cluster::Node::Open(cfg);
    ASSERT_TRUE(node) << node.error().message();
    node_ = std::move(*node);
  }
  // node_ stays null when SetUp stopped before Open succeeded, so only an opened node is shut
  // down.
  void TearDown() override {
    if (node_) {
      EXPECT_TRUE(node_->Shutdown());
    }
  }

  // Builds a server; pki null means "no PKI handler".
  void Build(std::shared_ptr<PKIHandler> pki) {
    // The server keeps raw pointers to node_ and seal_. Members are destroyed in reverse order of
    // declaration, so handler_ and server_ go before seal_, node_ and the directory.
    server_ = std::make_unique<Server>(node_.get(), &seal_, std::move(pki),
                                       std::map<std::string, std::string>{{"raft", ""}, {"api", "/x.pem"}});
    auto h = server_->Handler();
    ASSERT_TRUE(h) << h.error().message();
    handler_ = *h;
  }

  // Builds a PKI handler with CleartextOK and no admin digests. The AdminAuthentication rows show
  // this is development mode: a loopback peer on plain HTTP passes without a token.
  static std::shared_ptr<PKIHandler> DevPKI() {
    auto p = std::make_shared<PKIHandler>();
    p->CleartextOK = true;
    return p;
  }

  // The defaults describe a plain-HTTP client on loopback with a port, the peer that development
  // mode accepts.
  Answer Do(std::string method, std::string target, std::string body = "", Headers headers = {},
            std::string remote = "127.0.0.1:5000", bool tls = false) {
    auto conn = std::make_shared<ConnInfo>();
    conn->tls = tls;
    conn->remote_addr = std::move(remote);
    auto req = Request::Make(std::move(method), std::move(target), std::move(headers), std::move(body), conn);
    EXPECT_TRUE(req);
    ResponseWriter w;
    handler_(w, *req);
    return Answer{w.status(), w.body(), w.headers()};
  }

  testutil::TempDir dir_{"api-server"};
  std::unique_ptr<cluster::Node> node_;
  seal::State seal_;
  std::unique_ptr<Server> server_;
  api::Handler handler_;
};

// Health answers every method with the same JSON. The in-memory writer records the body even for
// HEAD.
TEST_F(SystemEndpointsTest, HealthAndSealStatusOnASealedFollower) {
  Build(DevPKI());
  for (const char* method : {"GET", "POST", "HEAD"}) {
    auto a = Do(method, "/v1/sys/health");
    EXPECT_EQ(a.status, 200) << method;
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(a.body, "{\"initialized\":true,\"sealed\":true,\"leader\":false,\"leader_addr\":\"\"}\n");
  }
  auto s = Do("GET", "/v1/sys/seal-status");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "{\"sealed\":true,\"leader\":false,\"leader_addr\":\"\"}\n");
}

// None of the rejected bodies may unseal. The wrong method answers JSON 405; decoding and
// empty-key errors come back as plain-text lines with 400.
TEST_F(SystemEndpointsTest, UnsealAndSeal) {
  Build(DevPKI());
  struct Case {
    std::string method;
    std::string body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"GET", "", 405, "{\"error\":\"method not allowed\"}\n"},
      {"POST", "", 400, "unexpected end of JSON input\n"},
      {"POST", "[1", 400, "unexpected end of JSON input\n"},
      {"POST", "{\"key\":5}", 400, "json: cannot decode number into field \"key\" (want string)\n"},
      {"POST", "{\"key\":\"\"}", 400, "empty unseal material\n"},
  };
  for (const auto& c : cases) {
    auto a = Do(c.method, "/v1/sys/unseal", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.reply) << c.body;
    EXPECT_TRUE(seal_.Sealed());
  }
  // Only the first JSON value counts; unknown members are ignored.
  auto ok = Do("POST", "/v1/sys/unseal", "{\"KEY\":\"" + std::string(kKey) + "\",\"x\":1} trailing");
  // "KEY" was taken as the key member, so member names match without regard to case.
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"sealed\":false}\n");
  EXPECT_FALSE(seal_.Sealed());
  // A record encrypted while unsealed lets the end of the test show that the same key came back.
  auto record = seal_.Encrypt(AsBytes("secret"));
  ASSERT_TRUE(record);

  // Sealing an already sealed state still answers 200 with the same body.
  for (int i = 0; i < 2; ++i) {
    auto a = Do("POST", "/v1/sys/seal");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"sealed\":true}\n");
    EXPECT_TRUE(seal_.Sealed());
  }
  EXPECT_EQ(Do("PUT", "/v1/sys/seal").status, 405);

  // The key went in exactly as sent: unsealing with it again opens the record.
  ASSERT_EQ(Do("POST", "/v1/sys/unseal", "{\"key\":\"" + std::string(kKey) + "\"}").status, 200);
  auto plain = seal_.Decrypt(*record);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->view(), "secret");
}

// A follower whose leader_addr is empty refuses a join with 307 and a plain-text reason but no
// Location. GET is refused with 405 instead.
TEST_F(SystemEndpointsTest, JoinOnAFollower) {
  Build(DevPKI());
  auto a = Do("POST", "/v1/sys/join", "{\"id\":\"n2\",\"addr\":\"127.0.0.1:7001\"}");
  EXPECT_EQ(a.status, 307);
  EXPECT_EQ(a.body, "not leader\n");
  EXPECT_FALSE(a.headers.Has("Location"));
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Do("GET", "/v1/sys/join").status, 405);
}

TEST_F(SystemEndpointsTest, NotLeaderAnswer) {
  Build(DevPKI());
  ResponseWriter w;
  // errNotLeader puts the leader address after "retry against ", here empty, and still sets no
  // Location.
  server_->errNotLeader(w);
  EXPECT_EQ(w.status(), 307);
  EXPECT_EQ(w.body(), "not leader; retry against \n");
  EXPECT_FALSE(w.headers().Has("Location"));
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(SystemEndpointsTest, StartTimeAndListeners) {
  Build(DevPKI());
  const auto t = server_->startedAt();
  EXPECT_GT(t, 1700000000);
  EXPECT_EQ(server_->startedAt(), t);
  // The names come back sorted, the key order of the std::map handed to the Server.
  EXPECT_EQ(server_->listeners(), (std::vector<std::string>{"api", "raft"}));
}

TEST_F(SystemEndpointsTest, AdminAuthentication) {
  const std::string token = "the-admin-token";
  const std::string hash = HashToken(token);
  AdminAuth::Digest d{};
  // Reads the first 64 characters of HashToken's result as hex, two digits per byte, into the
  // 32-byte digest; "ff" becomes 255.
  for (std::size_t i = 0; i < 32; ++i) d[i] = static_cast<std::uint8_t>(std::stoi(hash.substr(2 * i, 2), nullptr, 16));

  const std::string k401 =
      "{\"error\":\"admin bearer token required in the Authorization header (tavik: -token-file); over https "
      "unless the listener is loopback\"}\n";
  const std::string k503NotConfigured =
      "{\"error\":\"admin authentication is not configured on this node; restart tavik server with "
      "-admin-token-hashes FILE\"}\n";
  const std::string k503NoPKI =
      "{\"error\":\"this server has no authentication configured; restart tavik server with "
      "-admin-token-hashes FILE\"}\n";

  struct Case {
    std::string name;
    bool hasPKI;
    bool hasAdmin;
    bool cleartextOK;
    std::optional<std::string> authorization;
    std::string remote;
    bool tls;
    int status;         // 200: authenticated (the seal handler ran)
    std::string body;   // checked when not 200
  };
  // The rows give these rules. Without digests, only a plain connection with CleartextOK from a
  // loopback address with a port passes. With digests, "Bearer" plus one space plus the token
  // passes over TLS, or over plain HTTP when CleartextOK; anything else is 401.
  const std::vector<Case> cases = {
      {"no PKI handler", false, false, true, std::nullopt, "127.0.0.1:1", false, 503, k503NoPKI},
      {"development mode", true, false, true, std::nullopt, "127.0.0.1:1", false, 200, ""},
      {"development mode from ::1", true, false, true, std::nullopt, "[::1]:1", false, 200, ""},
      {"development mode, remote peer", true, false, true, std::nullopt, "10.0.0.1:1", false, 503, k503NotConfigured},
      {"development mode, unparsable peer", true, false, true, std::nullopt, "127.0.0.1", false, 503,
       k503NotConfigured},
      {"no hashes, not loopback listener", true, false, false, std::nullopt, "127.0.0.1:1", false, 503,
       k503NotConfigured},
      {"no hashes over TLS", true, false, true, std::nullopt, "127.0.0.1:1", true, 503, k503NotConfigured},
      {"token over TLS", true, true, false, "Bearer " + token, "10.0.0.1:1", true, 200, ""},
      {"token on loopback plain listener", true, true, true, "Bearer " + token, "127.0.0.1:1", false, 200, ""},
      {"token over non-loopback plain HTTP", true, true, false, "Bearer " + token, "10.0.0.1:1", false, 401, k401},
      {"no token with hashes, from loopback", true, true, true, std::nullopt, "127.0.0.1:1", false, 401, k401},
      {"lower-case bearer", true, true, false, "bearer " + token, "10.0.0.1:1", true, 401, k401},
      {"bearer without token", true, true, false, "Bearer", "10.0.0.1:1", true, 401, k401},
      {"two blanks", true, true, false, "Bearer  " + token, "10.0.0.1:1", true, 401, k401},
      {"wrong token", true, true, false, "Bearer nope", "10.0.0.1:1", true, 401, k401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<PKIHandler> pki;
    if (c.hasPKI) {
      pki = std::make_shared<PKIHandler>();
      pki->CleartextOK = c.cleartextOK;
      // AdminAuth holds the single digest built above, so only that token matches.
      if (c.hasAdmin) pki->Admin = AdminAuth({d});
    }
    Build(pki);
    Headers h;
    if (c.authorization) h.Add("Authorization", *c.authorization);
    auto a = Do("POST", "/v1/sys/seal", "", h, c.remote, c.tls);
    EXPECT_EQ(a.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(a.body, c.body);
      EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
      // Only a 401 carries a WWW-Authenticate challenge; the 503 answers do not.
      EXPECT_EQ(a.headers.Has("WWW-Authenticate"), c.status == 401);
      if (c.status == 401) {
        EXPECT_EQ(a.headers.Get("WWW-Authenticate"), "Bearer realm=\"tavik\"");
      }
    }

    // pkiAdmin: an accepted token over an acceptable connection; never
    // development mode.
    auto conn = std::make_shared<ConnInfo>();
    conn->tls = c.tls;
    conn->remote_addr = c.remote;
    auto req = Request::Make("GET", "/", h, "", conn);
    ASSERT_TRUE(req);
    // pkiAdmin is checked on a fresh request to another path. Development-mode passes do not
    // count, so it needs digests as well as a 200.
    const bool wantPKIAdmin = c.status == 200 && c.hasAdmin;
    EXPECT_EQ(server_->pkiAdmin(*req), wantPKIAdmin);
  }
}

TEST_F(SystemEndpointsTest, AdminActorNamesTheToken) {
  const std::string token = "tok";
  const std::string hash = HashToken(token);
  AdminAuth::Digest d{};
  for (std::size_t i = 0; i < 32; ++i) d[i] = static_cast<std::uint8_t>(std::stoi(hash.substr(2 * i, 2), nullptr, 16));
  auto pki = std::make_shared<PKIHandler>();
  pki->Admin = AdminAuth({d});
  Build(pki);
  Headers h;
  h.Add("Authorization", "Bearer " + token);
  auto conn = std::make_shared<ConnInfo>();
  conn->tls = true;
  conn->remote_addr = "10.1.1.1:443";
  auto req = Request::Make("POST", "/v1/sys/seal", h, "", conn);
  ASSERT_TRUE(req);
  ResponseWriter w;
  // adminActor names the caller by the first 12 characters of its token hash and, on success,
  // leaves the writer untouched.
  auto actor = server_->adminActor(w, *req);
  ASSERT_TRUE(actor);
  EXPECT_EQ(actor->String(), "admin:" + hash.substr(0, 12));
  EXPECT_FALSE(w.written());
}

// Development mode answers only clients on this machine that also name it:
// a web page in a local browser (cross-site form, DNS rebinding) carries a
// foreign Host or Origin and is refused.
TEST_F(SystemEndpointsTest, DevelopmentModeRefusesForeignHostOrOrigin) {
  Build(DevPKI());
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> origin;
    int status;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 200},
      {"127.0.0.1:8200", std::nullopt, 200},
      {"localhost:8200", std::nullopt, 200},
      {"LOCALHOST", std::nullopt, 200},
      {"[::1]:8200", std::nullopt, 200},
      {"127.0.0.1:8200", "http://localhost:3000", 200},
      {"127.0.0.1:8200", "http://127.0.0.1:8200", 200},
      {"attacker.example", std::nullopt, 503},
      {"attacker.example:8200", std::nullopt, 503},
      {"127.0.0.1:8200", "http://attacker.example", 503},
      {"127.0.0.1:8200", "null", 503},
      {"127.0.0.1:8200", "http://127.0.0.1.attacker.example", 503},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.host) h.Add("Host", *c.host);
    if (c.origin) h.Add("Origin", *c.origin);
    // Every request comes from Do's default plain loopback peer, so only Host and Origin decide
    // the answer.
    auto a = Do("POST", "/v1/sys/seal", "", h);
    EXPECT_EQ(a.status, c.status) << (c.host ? *c.host : "<no host>") << " " << (c.origin ? *c.origin : "");
  }
}

TEST(RemoteAddress, IPAndLoopback) {
  struct Case {
    std::string remote;
    std::string ip;  // "" when none
    bool loopback;
  };
  const Case cases[] = {
      {"[::1]:5000", "::1", true},
      {"10.0.0.1:5000", "10.0.0.1", false},
      {"127.0.0.2:5000", "127.0.0.2", true},
      {"127.0.0.1", "127.0.0.1", false},  // no port: an IP, but not "from loopback"
      {"garbage:1", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<ConnInfo>();
    conn->remote_addr = c.remote;
    auto req = Request::Make("GET", "/", {}, "", conn);
    ASSERT_TRUE(req);
    auto ip = remoteIP(*req);
    EXPECT_EQ(ip ? ip->String() : "", c.ip) << c.remote;
    EXPECT_EQ(fromLoopback(*req), c.loopback) << c.remote;
  }
}

}  // namespace
}  // namespace tavik::api
