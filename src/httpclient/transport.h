// Client TLS settings and the process-wide default transport.
//
// Every HTTP client of the process is built from the default transport (or
// a clone of it) and takes its TLS settings at that moment. The command line
// installs an operator's CA bundle there once (trustTavikCA), before any
// client exists; later clients then trust it in addition to the system roots.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ossl.h"

namespace tavik::httpclient {

// ClientTLS describes how a client verifies servers and identifies itself.
struct ClientTLS {
  // Lowest protocol version accepted, as OpenSSL's TLS1_2_VERSION etc.
  int min_version = TLS1_2_VERSION;
  // PEM certificates trusted in addition to the system's roots (each a
  // "CERTIFICATE" block). Empty: the system's roots alone.
  std::string extra_roots_pem;
  // Client certificate and key files for mutual TLS; empty: none.
  std::string client_cert_file;
  std::string client_key_file;
  // Name expected in the server's certificate; empty: the host of the URL.
  std::string server_name;
};

// The certificates of every "CERTIFICATE" block in pem, in order. Blocks of
// other types and blocks that do not hold a well-formed certificate are
// skipped.
std::vector<ossl::X509Ptr> ParseCertificates(std::string_view pem);

// The PEM text of the certificates, one block each.
Result<std::string> EncodeCertificates(const std::vector<ossl::X509Ptr>& certs);

// Adds every certificate of pem to store and returns how many it added.
// Meant for the SSL context of a client, whose store already holds the
// system's roots.
Result<std::size_t> AddCertificates(X509_STORE* store, std::string_view pem);

// A store with the system's default roots; an empty store when they cannot
// be loaded.
ossl::X509StorePtr SystemRoots();

// The trusted roots of the settings: the system's roots plus the extra ones.
Result<ossl::X509StorePtr> TrustStore(const ClientTLS& tls);

// Transport is what HTTP clients send through. Only the standard transport
// exists in the program; tests may install another kind.
class Transport {
 public:
  virtual ~Transport() = default;
};

// The standard transport: its TLS settings are read by every client built
// from it and may be replaced at any time (thread-safe).
class StandardTransport final : public Transport {
 public:
  StandardTransport() = default;
  explicit StandardTransport(ClientTLS tls) : tls_(std::move(tls)) {}

  ClientTLS TLS() const;
  void SetTLS(ClientTLS tls);
  // A new transport with a copy of the current settings.
  std::shared_ptr<StandardTransport> Clone() const;

 private:
  mutable std::mutex mu_;
  ClientTLS tls_;
};

// The process-wide default transport: a StandardTransport unless replaced.
std::shared_ptr<Transport> DefaultTransport();
// Replaces the default transport (tests); a null argument restores a new
// standard transport with default settings.
void SetDefaultTransport(std::shared_ptr<Transport> transport);

}  // namespace tavik::httpclient
