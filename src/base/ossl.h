// OpenSSL glue shared by every subsystem: owning handles for the library's
// objects, errors built from its error queue, and the few primitives that are
// needed everywhere (random bytes, SHA-256, constant-time comparison).
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace tavik::ossl {

// Deleter calling a plain OpenSSL free function.
template <auto FreeFn>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const noexcept {
    FreeFn(p);
  }
};

// A stack of certificates owns its elements: pop and free each, then the
// stack itself.
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_pop_free(s, X509_free); }
};

// Memory handed out by OpenSSL (i2d output, one-line names, hex strings).
struct OpenSSLFree {
  void operator()(void* p) const noexcept { OPENSSL_free(p); }
};

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, FreeWith<&EVP_CIPHER_CTX_free>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, FreeWith<&EVP_CIPHER_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, FreeWith<&EVP_MD_CTX_free>>;
using MdPtr = std::unique_ptr<EVP_MD, FreeWith<&EVP_MD_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<&EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, FreeWith<&EVP_PKEY_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, FreeWith<&X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, FreeWith<&X509_REQ_free>>;
using X509CrlPtr = std::unique_ptr<X509_CRL, FreeWith<&X509_CRL_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, FreeWith<&X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, FreeWith<&X509_STORE_CTX_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, FreeWith<&X509_NAME_free>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using BioPtr = std::unique_ptr<BIO, FreeWith<&BIO_free_all>>;
// BN_clear_free: big numbers sometimes hold key material.
using BignumPtr = std::unique_ptr<BIGNUM, FreeWith<&BN_clear_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, FreeWith<&ASN1_INTEGER_free>>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, FreeWith<&ASN1_TIME_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, FreeWith<&SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, FreeWith<&SSL_free>>;
template <typename T>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLFree>;

// OpenSSLError builds an error "what: reason[; reason...]" from this
// thread's OpenSSL error queue, oldest entry first, and empties the queue.
// With an empty queue the message is "what" alone.
Error OpenSSLError(std::string_view what);

// RandomBytes fills buf from the cryptographic random source.
Status RandomBytes(std::span<std::uint8_t> buf);

inline constexpr std::size_t kSha256Size = 32;

// Sha256 returns the SHA-256 digest of data.
Bytes Sha256(ByteView data);
// Sha256Into writes the digest into out (for digests that are secrets and
// must land in a wiping buffer).
void Sha256Into(ByteView data, std::span<std::uint8_t, kSha256Size> out);

// ConstantTimeEqual compares contents in time independent of where they
// differ. Lengths are not secret: different lengths compare unequal at once.
bool ConstantTimeEqual(ByteView a, ByteView b);

// Aes256Gcm returns the AES-256-GCM implementation, fetched once per
// process; nullptr when the default provider does not offer it.
const EVP_CIPHER* Aes256Gcm();

}  // namespace tavik::ossl
