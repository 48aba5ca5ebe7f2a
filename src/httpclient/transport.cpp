/*
 * Turns PEM text into certificates and certificates back into PEM, builds trust stores of the
 * system roots plus extra roots, and holds the process-wide default transport. TrustStore runs
 * SystemRoots, then AddCertificates, which feeds on ParseCertificates. StandardTransport guards
 * its settings with a mutex and hands out copies. The default transport lives in a holder that is
 * never destroyed and is read and replaced under its own mutex.
 */
#include "httpclient/transport.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

namespace tavik::httpclient {

std::vector<ossl::X509Ptr> ParseCertificates(std::string_view pem) {
  std::vector<ossl::X509Ptr> out;
  if (pem.empty()) return out;
  // BIO_new_mem_buf takes an int length, so larger text yields no certificates at all instead of a
  // truncated read.
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return out;
  ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    ERR_clear_error();
    return out;
  }
  for (;;) {
    // Recorded so a failed read that consumed nothing ends the loop instead of repeating forever.
    const auto pending = BIO_pending(bio.get());
    char* name_raw = nullptr;
    char* header_raw = nullptr;
    unsigned char* data_raw = nullptr;
    long len = 0;
    const int ok = PEM_read_bio(bio.get(), &name_raw, &header_raw, &data_raw, &len);
    ossl::OpenSSLPtr<char> name(name_raw);
    ossl::OpenSSLPtr<char> header(header_raw);
    ossl::OpenSSLPtr<unsigned char> data(data_raw);
    if (ok != 1) {
      const unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      // No further block: done. A malformed block was consumed: go on with
      // the rest of the text.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      if (BIO_eof(bio.get()) || BIO_pending(bio.get()) == pending) break;
      continue;
    }
    // Only plain certificate blocks count; encrypted or annotated blocks
    // (with headers) and other types are skipped.
    if (std::string_view(name.get()) != "CERTIFICATE" || (header && header.get()[0] != '\0')) {
      continue;
    }
    const unsigned char* p = data.get();
    ossl::X509Ptr cert(d2i_X509(nullptr, &p, len));
    // The decoder must consume exactly len bytes; a block with trailing bytes after the
    // certificate is skipped.
    if (!cert || p != data.get() + len) {
      ERR_clear_error();
      continue;
    }
    out.push_back(std::move(cert));
  }
  return out;
}

Result<std::string> EncodeCertificates(const std::vector<ossl::X509Ptr>& certs) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return Fail(ossl::OpenSSLError("encode certificates"));
  for (const auto& c : certs) {
    if (PEM_write_bio_X509(bio.get(), c.get()) != 1) {
      return Fail(ossl::OpenSSLError("encode certificates"));
    }
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // An empty list gives an empty string.
  if (n <= 0) return std::string();
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::size_t> AddCertificates(X509_STORE* store, std::string_view pem) {
  std::size_t added = 0;
  for (const auto& cert : ParseCertificates(pem)) {
    // A certificate already in the store counts as added.
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      return Fail(ossl::OpenSSLError("add trusted certificate"));
    }
    ++added;
  }
  return added;
}

ossl::X509StorePtr SystemRoots() {
  ossl::X509StorePtr store(X509_STORE_new());
  // If the default roots fail to load, a fresh empty store replaces any partial one; queued errors
  // are dropped either way.
  if (store && X509_STORE_set_default_paths(store.get()) != 1) {
    store.reset(X509_STORE_new());
  }
  ERR_clear_error();
  return store;
}

Result<ossl::X509StorePtr> TrustStore(const ClientTLS& tls) {
  auto store = SystemRoots();
  // store is null only when even the empty store could not be allocated.
  if (!store) return Fail(ossl::OpenSSLError("trusted roots"));
  if (auto added = AddCertificates(store.get(), tls.extra_roots_pem); !added) {
    return Fail(added.error());
  }
  return store;
}

ClientTLS StandardTransport::TLS() const {
  std::lock_guard lock(mu_);
  return tls_;
}

void StandardTransport::SetTLS(ClientTLS tls) {
  std::lock_guard lock(mu_);
  tls_ = std::move(tls);
}

// The clone is independent: SetTLS on either one does not affect the other.
std::shared_ptr<StandardTransport> StandardTransport::Clone() const {
  return std::make_shared<StandardTransport>(TLS());
}

namespace {

struct DefaultHolder {
  std::mutex mu;
  std::shared_ptr<Transport> transport = std::make_shared<StandardTransport>();
};

DefaultHolder& Holder() {
  // Allocated and never freed, so it stays usable during static destruction.
  static DefaultHolder* holder = new DefaultHolder();  // never destroyed: used until exit
  return *holder;
}

}  // namespace

// Returns a shared copy, so a caller keeps its transport even after SetDefaultTransport replaces
// it.
std::shared_ptr<Transport> DefaultTransport() {
  auto& h = Holder();
  std::lock_guard lock(h.mu);
  return h.transport;
}

void SetDefaultTransport(std::shared_ptr<Transport> transport) {
  if (!transport) transport = std::make_shared<StandardTransport>();
  auto& h = Holder();
  std::lock_guard lock(h.mu);
  h.transport = std::move(transport);
}

}  // namespace tavik::httpclient
