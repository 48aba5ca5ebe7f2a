#include "tlsutil/servertls.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>

namespace tavik::tlsutil {
namespace {

// The reloader is kept in the context's extra data as a heap-held shared
// pointer, freed with the context.
void FreeReloader(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<CertReloader>*>(ptr);
}

int ReloaderIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeReloader);
  return index;
}

// Runs at every handshake, when the client hello has been read: present the
// reloader's current certificate.
int CertCallback(SSL* ssl, void*) {
  auto* holder = static_cast<std::shared_ptr<CertReloader>*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ReloaderIndex()));
  if (holder == nullptr || !*holder) return 0;
  auto cert = (*holder)->GetCertificate();
  if (!cert) return 0;
  const Certificate& c = **cert;
  if (SSL_use_cert_and_key(ssl, c.leaf.get(), c.key.get(), c.chain.get(), 1) != 1) return 0;
  return 1;
}

// Client certificates are taken as presented; the handlers that accept them
// check them against their own trust.
int AcceptAnyChain(X509_STORE_CTX*, void*) { return 1; }

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    if (n == sizeof kHttp11 && std::memcmp(in + i + 1, kHttp11, n) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

Result<ossl::SslPtr> ServerTLS::NewSession() const {
  ossl::SslPtr ssl(SSL_new(ctx_.get()));
  if (!ssl) return Fail(ossl::OpenSSLError("tls: new session"));
  return ssl;
}

Result<std::shared_ptr<const ServerTLS>> NewServerTLS(std::shared_ptr<CertReloader> reloader) {
  if (!reloader) return Fail("tls: no certificate reloader");
  const int index = ReloaderIndex();
  if (index < 0) return Fail(ossl::OpenSSLError("tls: extra data index"));
  ossl::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Fail(ossl::OpenSSLError("tls: new context"));
  SSL_CTX* c = ctx.get();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1) {
    return Fail(ossl::OpenSSLError("tls: minimum version"));
  }
  // No session tickets: a session resumed from a ticket only knows the
  // client's leaf certificate, not the chain it presented, so handlers would
  // see a different chain on a resumed connection. Sessions are kept in the
  // server's own cache instead, with everything the full handshake saw.
  // Plaintext buffers are zeroed once used.
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                             SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET |
                             SSL_OP_CLEANSE_PLAINTEXT);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(c, 4096);
  auto* holder = new std::shared_ptr<CertReloader>(std::move(reloader));
  if (SSL_CTX_set_ex_data(c, index, holder) != 1) {
    delete holder;
    return Fail(ossl::OpenSSLError("tls: extra data"));
  }
  SSL_CTX_set_cert_cb(c, CertCallback, nullptr);
  // Ask for a client certificate, accept a handshake without one, and do not
  // judge the one presented.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(c, AcceptAnyChain, nullptr);
  // Resumed sessions keep the client certificate of the full handshake;
  // without a session context OpenSSL refuses to resume when it asks for
  // client certificates.
  static const unsigned char kSessionContext[] = {'t', 'a', 'v', 'i', 'k'};
  if (SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext) != 1) {
    return Fail(ossl::OpenSSLError("tls: session context"));
  }
  SSL_CTX_set_alpn_select_cb(c, SelectAlpn, nullptr);
  return std::make_shared<const ServerTLS>(std::move(ctx));
}

Result<std::shared_ptr<const ServerTLS>> ServerTLSConfig(const std::string& cert_file,
                                                         const std::string& key_file) {
  auto reloader = NewCertReloader(cert_file, key_file);
  if (!reloader) return Fail(reloader.error());
  return NewServerTLS(std::move(*reloader));
}

}  // namespace tavik::tlsutil
