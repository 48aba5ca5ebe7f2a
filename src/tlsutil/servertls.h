// TLS settings of a server listener whose certificate comes from a
// CertReloader at every handshake.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/ossl.h"
#include "tlsutil/certreloader.h"

namespace tavik::tlsutil {

// ServerTLS owns the OpenSSL context of a TLS listener:
//  - TLS 1.2 at least;
//  - the certificate and key asked from the reloader at every handshake
//    (a replaced certificate is presented from the next handshake on);
//  - client certificates requested but neither required nor verified here:
//    whoever accepts a client certificate verifies it itself;
//  - ALPN "http/1.1" when the client offers it; no renegotiation;
//  - sessions resumed from the server's cache (not from tickets), so that a
//    resumed connection shows the same client chain as the full handshake.
// The context keeps the reloader alive for as long as any connection uses it.
class ServerTLS {
 public:
  explicit ServerTLS(ossl::SslCtxPtr ctx) : ctx_(std::move(ctx)) {}

  SSL_CTX* native_handle() const { return ctx_.get(); }
  // NewSession returns a server-side connection object using this context.
  Result<ossl::SslPtr> NewSession() const;

 private:
  ossl::SslCtxPtr ctx_;
};

// ServerTLSConfig loads the certificate and key once (that first load's
// error is returned) and returns the settings of the API listener.
Result<std::shared_ptr<const ServerTLS>> ServerTLSConfig(const std::string& cert_file,
                                                         const std::string& key_file);

// NewServerTLS builds the same settings around an existing reloader.
Result<std::shared_ptr<const ServerTLS>> NewServerTLS(std::shared_ptr<CertReloader> reloader);

}  // namespace tavik::tlsutil
