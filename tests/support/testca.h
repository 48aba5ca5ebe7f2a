// A small certificate authority for tests: it mints, at test time, a root,
// intermediates, server and client certificates, and writes them as PEM files.
// Nothing it makes is meant to leave the test that made it.
//
//   auto ca = testutil::TestCA::New();
//   auto srv = ca->IssueServer();            // SANs 127.0.0.1, ::1, localhost
//   auto files = srv->WriteFiles(dir.path(), "api");   // api.crt, api.key
//   auto cli = ca->IssueClient("node-1");
//   auto root = ca->WriteRoot(dir.path(), "ca.crt");
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ossl.h"

namespace tavik::testutil {

enum class KeyType { kP256, kP384, kEd25519, kRSA2048 };

// GenerateKey makes a fresh private key of the given type.
Result<ossl::PkeyPtr> GenerateKey(KeyType type);

struct CertSpec {
  std::string common_name;
  std::vector<std::string> dns;   // DNS names (subject alternative names)
  std::vector<std::string> ips;   // IP addresses in text form
  std::vector<std::string> uris;  // URIs
  bool server_auth = false;       // extended key usage serverAuth
  bool client_auth = false;       // extended key usage clientAuth
  bool is_ca = false;             // a CA certificate (basic constraints CA:TRUE)
  KeyType key_type = KeyType::kP256;
  // Validity; unset (epoch) means one hour ago / one day from now.
  std::chrono::system_clock::time_point not_before{};
  std::chrono::system_clock::time_point not_after{};
};

struct CertFiles {
  std::string cert;  // PEM chain: the certificate, then its intermediates
  std::string key;   // PEM PKCS#8 private key, mode 0600
};

// A certificate with its private key and the chain above it.
struct Issued {
  ossl::PkeyPtr key;
  ossl::X509Ptr cert;
  std::string cert_pem;   // the certificate alone
  std::string chain_pem;  // the certificate followed by the intermediates (not the root)
  std::string key_pem;    // PKCS#8
  std::string serial_hex; // lower-case hexadecimal serial number

  // WriteFiles writes dir/NAME.crt (chain_pem) and dir/NAME.key (key_pem,
  // mode 0600), replacing existing files.
  Result<CertFiles> WriteFiles(const std::string& dir, std::string_view name) const;
};

class TestCA {
 public:
  // New makes a self-signed root.
  static Result<TestCA> New(std::string_view common_name = "tavik test root",
                            KeyType key_type = KeyType::kP256);

  TestCA(TestCA&&) = default;
  TestCA& operator=(TestCA&&) = default;

  // NewIntermediate makes a CA signed by this one.
  Result<TestCA> NewIntermediate(std::string_view common_name,
                                 KeyType key_type = KeyType::kP256) const;

  // Issue signs a certificate made to tmpl with a fresh key.
  Result<Issued> Issue(const CertSpec& tmpl) const;
  // IssueServer: serverAuth, SANs 127.0.0.1, ::1 and localhost.
  Result<Issued> IssueServer(std::string_view common_name = "localhost") const;
  // IssueClient: clientAuth, no SANs.
  Result<Issued> IssueClient(std::string_view common_name) const;

  X509* cert() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  // This CA's certificate in PEM.
  std::string CertPEM() const;
  // The root at the top of this CA's chain in PEM (this CA's own for a root).
  std::string RootPEM() const;
  // WriteRoot writes RootPEM() to dir/name and returns the path.
  Result<std::string> WriteRoot(const std::string& dir, std::string_view name) const;

 private:
  TestCA() = default;

  ossl::PkeyPtr key_;
  ossl::X509Ptr cert_;
  // The CAs above this one, nearest first; empty for a root.
  std::vector<ossl::X509Ptr> parents_;
};

// PEM text of a certificate.
std::string CertToPEM(const X509* cert);
// The subject common name of a certificate ("" when it has none).
std::string CommonName(const X509* cert);
// The serial number of a certificate in lower-case hexadecimal.
std::string SerialHex(const X509* cert);

}  // namespace tavik::testutil
