// The server command, driven as an operator runs it: flags, start, the API
// over HTTP, a second server on a taken port, and a clean stop on SIGTERM.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/proc.h"
#include "support/httptest.h"
#include "support/ports.h"
#include "support/tempdir.h"
#include "support/testca.h"
#include "base/encoding.h"
#include "base/ossl.h"

namespace tavik::e2e {
namespace {

// Each case is a flag set the server must refuse: exit code 2, with standard error that starts
// with the case's message, so any text after it (such as usage) does not matter.
TEST(ServerFlags, RefusedConfigurations) {
  testutil::TempDir dir("e2e-flags");
  ASSERT_TRUE(dir.ok());
  const std::string d = dir.Join("data");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"server"}, "tavik server: -node-id required\n"},
      {{"server", "-node-id", "n1", "-tls-key", "k.pem"},
       "tavik server: -tls-cert and -tls-key go together; give both or neither\n"},
      {{"server", "-node-id", "n1", "-http-bind", "localhost:8200"},
       "tavik server: a non-loopback -http-bind needs -tls-cert/-tls-key: tokens must not cross the network in "
       "cleartext\n"},
      {{"server", "-node-id", "n1", "-http-bind", "0.0.0.0:8200", "-tls-cert", "c.pem", "-tls-key", "k.pem"},
       "tavik server: a non-loopback -http-bind needs -admin-token-hashes: secrets are never served "
       "unauthenticated\n"},
      {{"server", "-node-id", "n1", "-raft-tls-cert", "c", "-raft-tls-key", "k", "-raft-ca", "ca"},
       "tavik server: -raft-tls-cert, -raft-tls-key, -raft-ca and -raft-peer-names go together; give all four or "
       "none\n"},
      {{"server", "-node-id", "n1", "-raft-bind", "10.1.2.3:7000"},
       "tavik server: a non-loopback -raft-bind needs Raft mutual TLS (-raft-tls-cert, -raft-tls-key, -raft-ca, "
       "-raft-peer-names)\n"},
      {{"server", "-node-id", "n1", "-nope"},
       "flag provided but not defined: -nope\n"},
  };
  for (const auto& c : cases) {
    // -data-dir is added after each case's own flags; every case shares the same path d.
    std::vector<std::string> args = c.args;
    args.push_back("-data-dir");
    args.push_back(d);
    // RunTavik uses default Options: a 120s timeout, the inherited environment and /dev/null on
    // standard input. A failed Result means the binary could not be run at all, which is not the
    // same as a refusal.
    auto out = RunTavik(args);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->exit_code, 2) << c.err;
    EXPECT_TRUE(out->err.starts_with(c.err)) << out->err;
  }
}

// Each test gets a fresh temporary directory. Start gives each node id its own data directory
// under it, so starting the same id again reuses that node's data.
class ServerProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  Result<Process> Start(const std::string& id, int httpPort, int raftPort, bool bootstrap = true) {
    std::vector<std::string> args = {"server",     "-node-id",  id,
                                     "-data-dir",  dir_.Join(id), "-http-bind", "127.0.0.1:" + std::to_string(httpPort),
                                     "-raft-bind", "127.0.0.1:" + std::to_string(raftPort)};
    if (bootstrap) args.push_back("-bootstrap");
    // Process::Start returns once the child is running, not once it serves; callers wait for the
    // banner before they send requests.
    return Process::Start(TavikBinary(), args);
  }

  testutil::TempDir dir_{"e2e-server"};
};

TEST_F(ServerProcess, ServesTheAPIAndStopsCleanlyOnSIGTERM) {
  // FreePort supplies the ports. The same two are passed to the restart below, so the node comes
  // back on the addresses that its Raft data records.
  const int http = testutil::FreePort();
  const int raft = testutil::FreePort();
  auto p = Start("n1", http, raft);
  ASSERT_TRUE(p) << p.error().message();
  const std::string banner = "tavik: http on 127.0.0.1:" + std::to_string(http) + " (tls=false) raft on 127.0.0.1:" +
                             std::to_string(raft) + " bootstrap=true auto-unseal=off\n";
  // The banner goes to standard error and must match byte for byte, down to tls=false,
  // bootstrap=true and auto-unseal=off.
  ASSERT_TRUE(p->WaitForOutput(banner, 20s, /*from_stderr=*/true)) << p->Stderr();

  // The node elects itself; health reports it sealed and leading.
  std::string health;
  // Election takes time. Health is polled up to 100 times, 100ms apart, and only a body that
  // reports leader is kept; failed requests just retry. If no poll succeeds, health stays empty
  // and the check below shows that.
  for (int i = 0; i < 100; ++i) {
    auto r = testutil::HttpDo("127.0.0.1", http, "GET", "/v1/sys/health");
    if (r && r->body.find("\"leader\":true") != std::string::npos) {
      health = r->body;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(health, "{\"initialized\":true,\"sealed\":true,\"leader\":true,\"leader_addr\":\"127.0.0.1:" +
                        std::to_string(raft) + "\"}\n");

  // Development mode: loopback admin without a token.
  auto un = testutil::HttpDo("127.0.0.1", http, "POST", "/v1/sys/unseal", "{\"key\":\"correct horse\"}");
  ASSERT_TRUE(un);
  // A loopback bind without -admin-token-hashes lets unseal through with no Authorization header.
  EXPECT_EQ(un->status, 200);
  auto st = testutil::HttpDo("127.0.0.1", http, "GET", "/v1/sys/seal-status");
  ASSERT_TRUE(st);
  // seal-status is checked by substring, so any other fields in the body do not matter.
  EXPECT_NE(st->body.find("\"sealed\":false"), std::string::npos) << st->body;

  // A second server on the same HTTP port prints its banner, then fails.
  auto second = RunTavik({"server", "-node-id", "n2", "-data-dir", dir_.Join("n2"), "-http-bind",
                          "127.0.0.1:" + std::to_string(http), "-raft-bind",
                          "127.0.0.1:" + std::to_string(testutil::FreePort())});
  // RunTavik waits for the second server to exit. Its exit code 1 is a runtime failure, set apart
  // from the 2 used for refused flags, and its banner is printed before the bind fails.
  ASSERT_TRUE(second);
  EXPECT_EQ(second->exit_code, 1);
  EXPECT_NE(second->err.find("tavik: http on 127.0.0.1:" + std::to_string(http)), std::string::npos);
  EXPECT_NE(second->err.find("tavik http: listen tcp 127.0.0.1:" + std::to_string(http) +
                             ": bind: address already in use\n"),
            std::string::npos)
      << second->err;

  // Stop sends SIGTERM and waits up to 30s; no timeout and exit code 0 mean the server shut down
  // by itself.
  auto done = p->Stop(SIGTERM, 30s);
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.exit_code, 0) << done.err;

  // The data survives: a restart (with -bootstrap again) keeps the cluster,
  // and the node starts sealed.
  auto again = Start("n1", http, raft);
  ASSERT_TRUE(again);
  // Only the banner's prefix is awaited here, because the full text was checked on the first
  // start.
  ASSERT_TRUE(again->WaitForOutput("tavik: http on", 20s, true));
  bool leader = false;
  for (int i = 0; i < 100 && !leader; ++i) {
    auto r = testutil::HttpDo("127.0.0.1", http, "GET", "/v1/sys/health");
    // The restarted node must report sealed and leader together, in that order, within about 10
    // seconds.
    leader = r && r->body.find("\"sealed\":true,\"leader\":true") != std::string::npos;
    if (!leader) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(leader);
  // -bootstrap is given again, yet "bootstrapped" must not appear in standard error: the stored
  // cluster is kept.
  EXPECT_EQ(again->Stderr().find("bootstrapped"), std::string::npos) << again->Stderr();
  // SIGINT must also stop the server with exit code 0.
  EXPECT_EQ(again->Stop(SIGINT, 30s).exit_code, 0);
}

// A node on HTTPS with an admin token hashes file: admin calls need the
// token; health needs nothing; the certificate is the one configured.
TEST_F(ServerProcess, HTTPSWithAdminTokens) {
  auto ca = testutil::TestCA::New();
  ASSERT_TRUE(ca) << ca.error().message();
  // The certificate is issued for "localhost", and the client below trusts only this test CA's
  // root.
  auto issued = ca->IssueServer("localhost");
  ASSERT_TRUE(issued);
  auto files = issued->WriteFiles(dir_.path(), "api");
  ASSERT_TRUE(files) << files.error().message();
  auto root = ca->WriteRoot(dir_.path(), "root");
  ASSERT_TRUE(root);
  const std::string token = "e2e-admin-token";
  // The token's SHA-256 in hex, as tavik operator generate-admin-token prints it.
  auto hashes = dir_.WriteFile("hashes", "# ops\n" + HexEncode(ossl::Sha256(AsBytes(token))) + "\n");
  ASSERT_TRUE(hashes);

  const int http = testutil::FreePort();
  // The bind is loopback, but TLS and token hashes are set anyway, so admin calls are checked here
  // even though a loopback bind does not require it.
  auto p = Process::Start(TavikBinary(), {"server", "-node-id", "t1", "-data-dir", dir_.Join("t1"), "-bootstrap",
                                          "-http-bind", "127.0.0.1:" + std::to_string(http), "-raft-bind",
                                          "127.0.0.1:" + std::to_string(testutil::FreePort()), "-tls-cert",
                                          files->cert, "-tls-key", files->key, "-admin-token-hashes", *hashes});
  ASSERT_TRUE(p);
  // The banner reports tls=true when a certificate and key are configured.
  ASSERT_TRUE(p->WaitForOutput("(tls=true)", 20s, true)) << p->Stderr();

  testutil::ClientTLS tls;
  tls.ca_file = *root;
  // The banner comes just before the listener binds.
  auto health = testutil::HttpDo("127.0.0.1", http, "GET", "/v1/sys/health", {}, &tls);
  // The listener may not be bound yet when the banner appears, so health is retried up to 100
  // times, 100ms apart.
  for (int i = 0; i < 100 && !health; ++i) {
    std::this_thread::sleep_for(100ms);
    health = testutil::HttpDo("127.0.0.1", http, "GET", "/v1/sys/health", {}, &tls);
  }
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);

  // Plain HTTP on a TLS listener gets nowhere.
  auto plain = testutil::HttpDo("127.0.0.1", http, "GET", "/v1/sys/health");
  // A plain HTTP request to the TLS port passes if the request fails outright or returns anything
  // other than 200.
  EXPECT_TRUE(!plain || plain->status != 200);

  auto noToken = testutil::HttpDo("127.0.0.1", http, "POST", "/v1/sys/seal", {}, &tls);
  ASSERT_TRUE(noToken);
  // With no Authorization header the server answers 401 with a Bearer challenge for realm "tavik".
  EXPECT_EQ(noToken->status, 401);
  EXPECT_EQ(noToken->Header("WWW-Authenticate"), "Bearer realm=\"tavik\"");

  auto wrong = testutil::HttpDo("127.0.0.1", http, "POST", "/v1/sys/seal", {}, &tls,
                                {{"Authorization", "Bearer not-it"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);

  // The right bearer token seals the node and gets back the new seal state as JSON.
  auto sealed = testutil::HttpDo("127.0.0.1", http, "POST", "/v1/sys/seal", {}, &tls,
                                 {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->status, 200) << sealed->body;
  EXPECT_EQ(sealed->body, "{\"sealed\":true}\n");

  EXPECT_EQ(p->Stop(SIGTERM, 30s).exit_code, 0);
}

}  // namespace
}  // namespace tavik::e2e
