// The API listener's TLS settings, exercised by handshakes between an
// OpenSSL client and the server context over an in-memory pipe.
#include "tlsutil/servertls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <filesystem>

#include "support/tempdir.h"
#include "support/testca.h"

namespace tavik::tlsutil {
namespace {

// Options for one test client; a zero version field or a null pointer leaves that setting at the
// client's default.
struct ClientSetup {
  X509* trust = nullptr;        // root to verify the server with (none: no verification)
  const testutil::Issued* cert = nullptr;  // client certificate to present
  // Zero keeps OpenSSL's default bound; a non-zero value is passed on as the minimum or maximum
  // protocol version.
  int max_version = 0;
  int min_version = 0;
  bool alpn = false;
  SSL_SESSION* resume = nullptr;  // a session to resume
};

// Result of one handshake; on failure only ok (false) and error are set.
struct Outcome {
  bool ok = false;
  std::string error;
  ossl::X509Ptr server_cert;                // as the client saw it
  std::vector<std::string> client_chain_cns;  // as the server saw it, leaf first
  std::string version;
  std::string alpn;
  // Read from the server side, so it reports whether the server accepted the offered session.
  bool reused = false;
  std::shared_ptr<SSL_SESSION> session;  // the client's session, for resumption
};

// Runs one handshake between a fresh client and a session of the server
// context, passing bytes through a BIO pair.
Outcome Handshake(const ServerTLS& server, const ClientSetup& setup) {
  Outcome out;
  // A new client context for every call, so nothing carries over between handshakes except a
  // session passed in setup.resume.
  ossl::SslCtxPtr cctx(SSL_CTX_new(TLS_client_method()));
  if (setup.min_version != 0) SSL_CTX_set_min_proto_version(cctx.get(), setup.min_version);
  if (setup.max_version != 0) {
    SSL_CTX_set_max_proto_version(cctx.get(), setup.max_version);
    // Below TLS 1.2 the security level is dropped to 0 so the client itself can still offer those
    // versions and their ciphers.
    if (setup.max_version < TLS1_2_VERSION) SSL_CTX_set_cipher_list(cctx.get(), "DEFAULT:@SECLEVEL=0");
  }
  if (setup.trust != nullptr) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx.get()), setup.trust);
    // With a trust root the client rejects any server chain that does not verify to it; without
    // one it checks nothing.
    SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  if (setup.cert != nullptr) {
    // Send exactly the chain given, not one completed from the trust store.
    SSL_CTX_set_mode(cctx.get(), SSL_MODE_NO_AUTO_CHAIN);
    SSL_CTX_use_certificate(cctx.get(), setup.cert->cert.get());
    SSL_CTX_use_PrivateKey(cctx.get(), setup.cert->key.get());
    // Intermediates of the chain, if any, after the leaf.
    ossl::BioPtr bio(BIO_new_mem_buf(setup.cert->chain_pem.data(),
                                     static_cast<int>(setup.cert->chain_pem.size())));
    // The first PEM block is the leaf, already installed above, so it is read and freed; only the
    // blocks after it become extra chain certificates.
    X509* first = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    X509_free(first);
    // On success the context takes ownership of extra, which is why the loop does not free it; the
    // loop stops when no PEM block is left.
    while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      SSL_CTX_add_extra_chain_cert(cctx.get(), extra);
    }
    // Reading past the last PEM block leaves an error on the queue; clearing it keeps it out of
    // later messages built from the queue.
    ERR_clear_error();
  }
  if (setup.alpn) {
    // ALPN wire format: each name is preceded by its length, so 2 for "h2" and 8 for "http/1.1",
    // 12 bytes in all, with h2 listed first.
    static const unsigned char kProtos[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(cctx.get(), kProtos, sizeof kProtos);
  }
  ossl::SslPtr client(SSL_new(cctx.get()));
  // On failure the server's error message is returned with ok still false.
  auto srv = server.NewSession();
  if (!srv) {
    out.error = srv.error().message();
    return out;
  }
  ossl::SslPtr& s = *srv;
  BIO* cb = nullptr;
  BIO* sb = nullptr;
  // Zero sizes take the default buffer size; what one side writes is what the other reads, and
  // each SSL object owns its end after SSL_set_bio.
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(client.get(), cb, cb);
  SSL_set_bio(s.get(), sb, sb);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(s.get());
  // Sends SNI as "localhost".
  SSL_set_tlsext_host_name(client.get(), "localhost");
  if (setup.resume != nullptr) SSL_set_session(client.get(), setup.resume);

  bool c_done = false;
  bool s_done = false;
  // Alternates client and server; each call runs until that side waits for the other's bytes, and
  // the 50-round bound turns a stuck exchange into "handshake did not finish" instead of an
  // endless loop.
  for (int round = 0; round < 50 && !(c_done && s_done); ++round) {
    for (auto [ssl, done, who] : {std::tuple{client.get(), &c_done, "client"},
                                  std::tuple{s.get(), &s_done, "server"}}) {
      // A side that has finished is skipped while the other completes, e.g. when the client
      // finishes one step before the server.
      if (*done) continue;
      const int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
        continue;
      }
      const int e = SSL_get_error(ssl, rc);
      // Only want-read and want-write mean "wait for the peer"; any other error ends the attempt
      // with the OpenSSL message, prefixed by the side that failed.
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        out.error = ossl::OpenSSLError(std::string(who) + " handshake").message();
        return out;
      }
    }
  }
  if (!(c_done && s_done)) {
    out.error = "handshake did not finish";
    return out;
  }
  // Let the client read what follows the handshake (TLS 1.3 session
  // tickets) before its session is taken.
  char byte;
  // No application data is ever sent, so this read is expected to fail after processing any
  // tickets; the error is cleared for the same reason as above.
  SSL_read(client.get(), &byte, 1);
  ERR_clear_error();
  // SSL_get1_session adds a reference that the shared_ptr releases, so the session stays usable
  // after the client SSL is gone.
  out.session.reset(SSL_get1_session(client.get()), SSL_SESSION_free);
  out.reused = SSL_session_reused(s.get()) == 1;
  out.ok = true;
  // The get1 call hands over a reference owned by server_cert, while the get0 call below only
  // borrows.
  out.server_cert.reset(SSL_get1_peer_certificate(client.get()));
  // On the server side the peer chain excludes the leaf, so the leaf goes first and the chain
  // entries follow; with no client certificate both calls yield nothing and the list stays empty.
  if (X509* leaf = SSL_get0_peer_certificate(s.get())) {
    out.client_chain_cns.push_back(testutil::CommonName(leaf));
  }
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(s.get())) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      out.client_chain_cns.push_back(testutil::CommonName(sk_X509_value(chain, i)));
    }
  }
  out.version = SSL_get_version(s.get());
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(s.get(), &p, &n);
  // With nothing negotiated n is 0 and alpn stays empty.
  out.alpn.assign(reinterpret_cast<const char*>(p), n);
  // A clean close: OpenSSL forgets sessions of connections that end
  // without one.
  SSL_shutdown(client.get());
  SSL_shutdown(s.get());
  return out;
}

// Each test gets a fresh temporary directory, a root named "api root" and an "api one" server
// certificate written under the prefix "api".
class ServerTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok()) << dir_.error();
    auto ca = testutil::TestCA::New("api root");
    ASSERT_TRUE(ca) << ca.error().message();
    // The CA lives in an optional because it can only be built in SetUp and that build may fail.
    ca_.emplace(std::move(*ca));
    auto srv = ca_->IssueServer("api one");
    ASSERT_TRUE(srv) << srv.error().message();
    auto files = srv->WriteFiles(dir_.path(), "api");
    ASSERT_TRUE(files) << files.error().message();
    files_ = *files;
  }

  testutil::TempDir dir_{"servertls"};
  std::optional<testutil::TestCA> ca_;
  testutil::CertFiles files_;
};

// The test expects the replaced files to show up at the very next handshake and a missing file to
// leave the previous certificate in place.
TEST_F(ServerTLSTest, PresentsTheReloadersCertificateAndFollowsReplacement) {
  auto reloader = CertReloader::New(files_.cert, files_.key,
                                    CertReloader::Options{std::chrono::seconds(0), {}});
  ASSERT_TRUE(reloader) << reloader.error().message();
  auto tls = NewServerTLS(*reloader);
  ASSERT_TRUE(tls) << tls.error().message();

  auto first = Handshake(**tls, {.trust = ca_->cert()});
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(testutil::CommonName(first.server_cert.get()), "api one");

  auto next = ca_->IssueServer("api two");
  ASSERT_TRUE(next);
  // Rewrites the same "api" paths, so the reloader sees new contents at unchanged file names.
  ASSERT_TRUE(next->WriteFiles(dir_.path(), "api"));
  auto second = Handshake(**tls, {.trust = ca_->cert()});
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(testutil::CommonName(second.server_cert.get()), "api two");

  // Deleted files: the last good certificate stays in use.
  std::filesystem::remove(files_.cert);
  std::filesystem::remove(files_.key);
  auto third = Handshake(**tls, {.trust = ca_->cert()});
  ASSERT_TRUE(third.ok) << third.error;
  EXPECT_EQ(testutil::CommonName(third.server_cert.get()), "api two");
}

// The leaf is issued by an intermediate, and the written certificate file carries the chain.
TEST_F(ServerTLSTest, ServesTheChainAfterTheLeaf) {
  auto inter = ca_->NewIntermediate("api intermediate");
  ASSERT_TRUE(inter);
  auto leaf = inter->IssueServer("api leaf");
  ASSERT_TRUE(leaf);
  auto files = leaf->WriteFiles(dir_.path(), "chained");
  ASSERT_TRUE(files);
  auto tls = ServerTLSConfig(files->cert, files->key);
  ASSERT_TRUE(tls) << tls.error().message();
  // The client trusts only the root: the handshake works only if the server
  // sends the intermediate.
  auto out = Handshake(**tls, {.trust = ca_->cert()});
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(testutil::CommonName(out.server_cert.get()), "api leaf");
}

// The client is capped at each version in turn; the server is expected to refuse 1.0 and 1.1 and
// to report the negotiated version otherwise.
TEST_F(ServerTLSTest, ProtocolVersions) {
  auto tls = ServerTLSConfig(files_.cert, files_.key);
  ASSERT_TRUE(tls) << tls.error().message();
  struct Case {
    int max;
    bool ok;
    std::string version;
  };
  const Case cases[] = {
      {TLS1_VERSION, false, ""},
      {TLS1_1_VERSION, false, ""},
      {TLS1_2_VERSION, true, "TLSv1.2"},
      {TLS1_3_VERSION, true, "TLSv1.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    auto out = Handshake(**tls, {.trust = ca_->cert(), .max_version = c.max});
    EXPECT_EQ(out.ok, c.ok) << out.error;
    if (c.ok) {
      EXPECT_EQ(out.version, c.version);
    }
  }
}

// The server asks for a client certificate but does not verify it: unknown and expired issuers
// still complete, and the chain is seen exactly as sent.
TEST_F(ServerTLSTest, ClientCertificatesAreRequestedButNotJudged) {
  auto tls = ServerTLSConfig(files_.cert, files_.key);
  ASSERT_TRUE(tls) << tls.error().message();
  auto ours = ca_->IssueClient("node-1");
  ASSERT_TRUE(ours);
  auto stranger_ca = testutil::TestCA::New("somebody else");
  ASSERT_TRUE(stranger_ca);
  auto stranger = stranger_ca->IssueClient("stranger");
  ASSERT_TRUE(stranger);
  auto inter = ca_->NewIntermediate("client intermediate");
  ASSERT_TRUE(inter);
  auto chained = inter->IssueClient("node-2");
  ASSERT_TRUE(chained);
  testutil::CertSpec expired_spec;
  expired_spec.common_name = "expired";
  expired_spec.client_auth = true;
  // Valid from 48 to 24 hours ago, so it has been expired for a day.
  expired_spec.not_before = std::chrono::system_clock::now() - std::chrono::hours(48);
  expired_spec.not_after = std::chrono::system_clock::now() - std::chrono::hours(24);
  auto expired = ca_->Issue(expired_spec);
  ASSERT_TRUE(expired);

  struct Case {
    std::string name;
    const testutil::Issued* cert;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"none", nullptr, {}},
      {"issued by our root", &*ours, {"node-1"}},
      {"unknown issuer", &*stranger, {"stranger"}},
      {"expired", &*expired, {"expired"}},
      {"with intermediate", &*chained, {"node-2", "client intermediate"}},
  };
  // Setting minimum and maximum to the same version pins each run to exactly TLS 1.2 or TLS 1.3.
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " " + std::to_string(version));
      auto out = Handshake(**tls, {.trust = ca_->cert(), .cert = c.cert, .max_version = version,
                                   .min_version = version});
      ASSERT_TRUE(out.ok) << out.error;
      EXPECT_EQ(out.client_chain_cns, c.seen);
    }
  }
}

// A resumed session shows the handler the same client chain as the full
// handshake did.
TEST_F(ServerTLSTest, ResumedSessionsKeepTheClientChain) {
  auto tls = ServerTLSConfig(files_.cert, files_.key);
  ASSERT_TRUE(tls) << tls.error().message();
  auto inter = ca_->NewIntermediate("client intermediate");
  ASSERT_TRUE(inter);
  auto chained = inter->IssueClient("node-2");
  ASSERT_TRUE(chained);
  const std::vector<std::string> want = {"node-2", "client intermediate"};
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    ClientSetup setup{.trust = ca_->cert(), .cert = &*chained, .max_version = version,
                      .min_version = version};
    // The full handshake yields the session used next; under TLS 1.3 it exists only because
    // Handshake reads the tickets first.
    auto full = Handshake(**tls, setup);
    ASSERT_TRUE(full.ok) << full.error;
    EXPECT_FALSE(full.reused);
    EXPECT_EQ(full.client_chain_cns, want);
    ASSERT_TRUE(full.session);
    setup.resume = full.session.get();
    auto again = Handshake(**tls, setup);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_TRUE(again.reused);
    // After resumption the chain comes from the stored session, not from certificates sent again.
    EXPECT_EQ(again.client_chain_cns, want);
  }
}

// The client offers h2 and http/1.1; the server is expected to pick http/1.1, and with no offer
// nothing is selected.
TEST_F(ServerTLSTest, NegotiatesHttp11) {
  auto tls = ServerTLSConfig(files_.cert, files_.key);
  ASSERT_TRUE(tls);
  auto with = Handshake(**tls, {.trust = ca_->cert(), .alpn = true});
  ASSERT_TRUE(with.ok) << with.error;
  EXPECT_EQ(with.alpn, "http/1.1");
  auto without = Handshake(**tls, {.trust = ca_->cert()});
  ASSERT_TRUE(without.ok) << without.error;
  EXPECT_EQ(without.alpn, "");
}

TEST_F(ServerTLSTest, ConfigFailsWhenTheFirstLoadFails) {
  auto tls = ServerTLSConfig(dir_.Join("missing.crt"), files_.key);
  ASSERT_FALSE(tls);
  // rfind with position 0 only matches at the start, so this checks that the message begins with
  // the expected prefix.
  EXPECT_EQ(tls.error().message().rfind("load certificate " + dir_.Join("missing.crt") + " / key " +
                                            files_.key + ": stat ",
                                        0),
            0u)
      << tls.error().message();
}

// The context keeps its reloader: sessions made from it still get a
// certificate after every other owner is gone.
TEST_F(ServerTLSTest, SessionsOutliveTheSettingsObject) {
  auto tls = ServerTLSConfig(files_.cert, files_.key);
  ASSERT_TRUE(tls);
  SSL_CTX* raw = (*tls)->native_handle();
  // The extra reference keeps the raw context alive after the settings object is released on the
  // next lines.
  SSL_CTX_up_ref(raw);
  ossl::SslCtxPtr kept(raw);
  tls->reset();
  // The new wrapper takes over that reference; a certificate served now can only come from state
  // the context itself keeps.
  ServerTLS again(std::move(kept));
  auto out = Handshake(again, {.trust = ca_->cert()});
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(testutil::CommonName(out.server_cert.get()), "api one");
}

}  // namespace
}  // namespace tavik::tlsutil
