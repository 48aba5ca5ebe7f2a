// Client TLS settings from a CA bundle file, and trust in TAVIK_CACERT.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/ossl.h"
#include "cmd/common.h"
#include "httpclient/transport.h"

namespace tavik::cmd {
namespace {

// Tests how tlsConfig turns a CA bundle file into client TLS settings and how trustTavikCA
// installs those settings on the process-wide default transport from TAVIK_CACERT. MakeCert builds
// two in-memory roots and a leaf signed by the first; CertPEM and KeyPEM serialize them into
// bundle files in a per-test directory. Verify checks the leaf against a trust store built from
// the resulting settings. TLSTest saves and clears TAVIK_CACERT and resets the default transport
// in TearDown, so tests that change the environment or the global transport leave nothing behind
// for later tests.
struct KeyAndCert {
  ossl::PkeyPtr key;
  ossl::X509Ptr cert;
};

// A certificate for cn, signed by issuer (self-signed when null).
KeyAndCert MakeCert(const std::string& cn, bool ca, const KeyAndCert* issuer) {
  KeyAndCert out;
  // Each certificate gets its own fresh P-256 key.
  out.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  out.cert.reset(X509_new());
  // On allocation failure an empty pair comes back; SetUp asserts that every certificate exists.
  if (!out.key || !out.cert) return {};
  X509* c = out.cert.get();
  X509_set_version(c, X509_VERSION_3);
  // A single counter across all calls gives each certificate made by the test binary a distinct
  // serial number.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Validity starts a minute in the past so a certificate made just now is already valid, and it
  // lasts one day.
  X509_gmtime_adj(X509_getm_notBefore(c), -60);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Chain building matches the issuer name against the signer's subject; a self-signed certificate
  // names itself.
  X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(c, out.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer->cert.get() : c, c, nullptr, nullptr, 0);
  // Critical basicConstraints: CA:TRUE lets a root sign the leaf, and CA:FALSE keeps the leaf from
  // acting as an issuer.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints,
                                            ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  X509_add_ext(c, ext, -1);
  X509_EXTENSION_free(ext);
  // Signed with the issuer's key, or with the certificate's own key when self-signed.
  X509_sign(c, issuer != nullptr ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

std::string CertPEM(const X509* cert) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), const_cast<X509*>(cert));
  char* data = nullptr;
  // BIO_get_mem_data yields the length and a pointer into the BIO's buffer; the bytes are copied
  // into the string before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string KeyPEM(const EVP_PKEY* key) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  // Written without a cipher, so the key block is plain PEM.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Whether leaf verifies against store, X509_V_OK or the failure code.
int Verify(X509_STORE* store, X509* leaf) {
  // No untrusted intermediates are supplied; the result is read from the context's error code,
  // which is X509_V_OK when the chain verifies.
  ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store, leaf, nullptr);
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, which is why the template is a writable std::string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavik-tls-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The inherited value is kept for TearDown, since the tests set and clear TAVIK_CACERT in the
    // process environment.
    const char* saved = std::getenv("TAVIK_CACERT");
    had_env_ = saved != nullptr;
    if (had_env_) saved_env_ = saved;
    ::unsetenv("TAVIK_CACERT");

    ca_ = MakeCert("Test Root CA", true, nullptr);
    other_ca_ = MakeCert("Other CA", true, nullptr);
    leaf_ = MakeCert("server.test", false, &ca_);
    ASSERT_TRUE(ca_.cert && other_ca_.cert && leaf_.cert);
  }
  void TearDown() override {
    // Tests replace or alter the global default transport; passing nullptr brings back a standard
    // one for the next test.
    httpclient::SetDefaultTransport(nullptr);
    if (had_env_) {
      ::setenv("TAVIK_CACERT", saved_env_.c_str(), 1);
    } else {
      ::unsetenv("TAVIK_CACERT");
    }
    std::filesystem::remove_all(dir_);
  }

  std::string Write(const std::string& name, const std::string& content) {
    const auto p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  static httpclient::ClientTLS CurrentTLS() {
    // A default transport of any other type is recorded as a failure and yields empty settings.
    auto t = std::dynamic_pointer_cast<httpclient::StandardTransport>(httpclient::DefaultTransport());
    EXPECT_NE(t, nullptr);
    return t ? t->TLS() : httpclient::ClientTLS{};
  }

  std::filesystem::path dir_;
  bool had_env_ = false;
  std::string saved_env_;
  KeyAndCert ca_, other_ca_, leaf_;
};

TEST_F(TLSTest, EmptyPathGivesSystemRoots) {
  // An empty path means no bundle: TLS 1.2 minimum, no extra roots, no client certificate and no
  // server-name override.
  auto tls = tlsConfig("");
  ASSERT_TRUE(tls) << tls.error().message();
  EXPECT_EQ(tls->min_version, TLS1_2_VERSION);
  EXPECT_EQ(tls->extra_roots_pem, "");
  EXPECT_EQ(tls->client_cert_file, "");
  EXPECT_EQ(tls->server_name, "");
}

TEST_F(TLSTest, BundleCertificatesAreTrustedBesideTheSystemRoots) {
  // Junk, a private key and a malformed certificate block around two good
  // certificates: only the certificates count.
  const std::string bad_block =
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // The second root is rewritten with CRLF line endings to check that such a block still parses.
  std::string crlf_other;
  for (char c : CertPEM(other_ca_.cert.get())) {
    if (c == '\n') crlf_other += '\r';
    crlf_other += c;
  }
  const std::string path = Write("bundle.pem", "# operator bundle\n" + KeyPEM(ca_.key.get()) +
                                                   CertPEM(ca_.cert.get()) + bad_block + "junk\n" +
                                                   crlf_other);
  auto tls = tlsConfig(path);
  ASSERT_TRUE(tls) << tls.error().message();
  EXPECT_EQ(tls->min_version, TLS1_2_VERSION);

  auto certs = httpclient::ParseCertificates(tls->extra_roots_pem);
  // Exactly the two good certificates remain, in file order; the key, the malformed block and the
  // junk are dropped.
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(X509_cmp(certs[0].get(), ca_.cert.get()), 0);
  EXPECT_EQ(X509_cmp(certs[1].get(), other_ca_.cert.get()), 0);
  EXPECT_EQ(tls->extra_roots_pem.find("PRIVATE KEY"), std::string::npos);

  // A server certificate issued by the bundle's CA verifies with these
  // settings, and not with the system's roots alone.
  auto store = httpclient::TrustStore(*tls);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(Verify(store->get(), leaf_.cert.get()), X509_V_OK);
  auto system = httpclient::SystemRoots();
  ASSERT_NE(system, nullptr);
  // With system roots alone the leaf's issuer is unknown, which proves the trust came from the
  // bundle.
  EXPECT_EQ(Verify(system.get(), leaf_.cert.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  // The SSL-context path: adding the settings' certificates to a store.
  auto added = httpclient::AddCertificates(system.get(), tls->extra_roots_pem);
  ASSERT_TRUE(added) << added.error().message();
  // AddCertificates reports how many certificates it added to the given store, here both roots.
  EXPECT_EQ(*added, 2u);
  EXPECT_EQ(Verify(system.get(), leaf_.cert.get()), X509_V_OK);
}

TEST_F(TLSTest, FilesWithoutCertificates) {
  const std::string cert = CertPEM(ca_.cert.get());
  std::string with_headers = cert;
  // Encryption headers are inserted after the BEGIN line; a certificate block carrying them is
  // rejected.
  with_headers.insert(with_headers.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n");
  std::string wrong_type = cert;
  // Each CERTIFICATE label becomes X509 CRL; starting the next search 20 characters on skips the
  // replaced label, e.g. a label at 11 ends with its dashes at 24, and the search resumes at 31.
  for (auto pos = wrong_type.find("CERTIFICATE"); pos != std::string::npos;
       pos = wrong_type.find("CERTIFICATE", pos + 20)) {
    wrong_type.replace(pos, 11, "X509 CRL");
  }
  const std::pair<std::string, std::string> files[] = {
      {"empty.pem", ""},
      {"text.pem", "this is not a certificate\n"},
      {"key.pem", KeyPEM(ca_.key.get())},
      {"bad.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
      {"unterminated.pem", cert.substr(0, cert.size() / 2)},
      {"headers.pem", with_headers},
      {"crl.pem", wrong_type},
  };
  // Each of these files, from empty to mislabelled, must fail with the same "PATH: no PEM
  // certificates" message.
  for (const auto& [name, content] : files) {
    const std::string path = Write(name, content);
    auto tls = tlsConfig(path);
    ASSERT_FALSE(tls) << name;
    EXPECT_EQ(tls.error().message(), path + ": no PEM certificates") << name;
  }
}

TEST_F(TLSTest, ReadErrorsNameThePath) {
  const std::string missing = (dir_ / "missing.pem").string();
  auto tls = tlsConfig(missing);
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().message(), "open " + missing + ": no such file or directory");

  // A directory opens but cannot be read, so its message starts with "read", not "open".
  auto dir = tlsConfig(dir_.string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + dir_.string() + ": is a directory");
}

TEST_F(TLSTest, TrustTavikCAUnsetOrEmptyDoesNothing) {
  // Even a foreign default transport is left alone when nothing is to be trusted.
  class Foreign final : public httpclient::Transport {};
  auto foreign = std::make_shared<Foreign>();
  // A transport of an unknown type stays installed when TAVIK_CACERT is unset or empty, and
  // trustTavikCA still succeeds.
  httpclient::SetDefaultTransport(foreign);
  EXPECT_TRUE(trustTavikCA());
  ::setenv("TAVIK_CACERT", "", 1);
  EXPECT_TRUE(trustTavikCA());
  EXPECT_EQ(httpclient::DefaultTransport(), foreign);

  httpclient::SetDefaultTransport(nullptr);
  ASSERT_TRUE(trustTavikCA());
  // After the reset, the standard default transport carries no extra roots.
  EXPECT_EQ(CurrentTLS().extra_roots_pem, "");
}

TEST_F(TLSTest, TrustTavikCABadBundleLeavesTransportAlone) {
  const std::string nopem = Write("nopem.pem", "nothing\n");
  const std::string missing = (dir_ / "missing.pem").string();
  const std::pair<std::string, std::string> cases[] = {
      {nopem, "TAVIK_CACERT: " + nopem + ": no PEM certificates"},
      {missing, "TAVIK_CACERT: open " + missing + ": no such file or directory"},
  };
  for (const auto& [path, message] : cases) {
    ::setenv("TAVIK_CACERT", path.c_str(), 1);
    auto st = trustTavikCA();
    ASSERT_FALSE(st) << path;
    EXPECT_EQ(st.error().message(), message);
    // A failed bundle, with its error prefixed "TAVIK_CACERT: ", must leave the default transport
    // without extra roots.
    EXPECT_EQ(CurrentTLS().extra_roots_pem, "");
  }
}

TEST_F(TLSTest, TrustTavikCAInstallsTheBundle) {
  const std::string path = Write("ca.pem", CertPEM(ca_.cert.get()));
  ::setenv("TAVIK_CACERT", path.c_str(), 1);
  ASSERT_TRUE(trustTavikCA());

  const httpclient::ClientTLS tls = CurrentTLS();
  EXPECT_EQ(tls.min_version, TLS1_2_VERSION);
  auto store = httpclient::TrustStore(tls);
  ASSERT_TRUE(store);
  EXPECT_EQ(Verify(store->get(), leaf_.cert.get()), X509_V_OK);

  // Transports cloned from the default one carry the trust too.
  auto def = std::dynamic_pointer_cast<httpclient::StandardTransport>(httpclient::DefaultTransport());
  ASSERT_NE(def, nullptr);
  // A clone copies the TLS settings of the default transport.
  auto clone = def->Clone();
  EXPECT_EQ(clone->TLS().extra_roots_pem, tls.extra_roots_pem);
  // A clone is independent of later changes to the default.
  def->SetTLS(httpclient::ClientTLS{});
  EXPECT_EQ(clone->TLS().extra_roots_pem, tls.extra_roots_pem);
}

TEST_F(TLSTest, TrustTavikCARefusesAnUnexpectedDefaultTransport) {
  class Foreign final : public httpclient::Transport {};
  httpclient::SetDefaultTransport(std::make_shared<Foreign>());

  const std::string good = Write("ca.pem", CertPEM(ca_.cert.get()));
  ::setenv("TAVIK_CACERT", good.c_str(), 1);
  // A good bundle with a foreign default transport fails, since there is no standard transport to
  // install the roots on.
  auto st = trustTavikCA();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected default transport");

  // The bundle is checked first.
  const std::string bad = Write("bad.pem", "nothing\n");
  ::setenv("TAVIK_CACERT", bad.c_str(), 1);
  // With a bad bundle the bundle error wins, so the file is read before the transport type is
  // examined.
  auto st2 = trustTavikCA();
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), "TAVIK_CACERT: " + bad + ": no PEM certificates");
}

}  // namespace
}  // namespace tavik::cmd
