/*
 * Mints keys and X.509 certificates with OpenSSL for tests. MakeCert is the single builder: from a
 * CertSpec it sets the serial, validity, subject and issuer, then the extensions, and signs with
 * the issuer's key. TestCA::New and NewIntermediate use it for CA certificates, and Issue uses it
 * for leaves with fresh keys, which it also renders as a PEM chain and key. An intermediate TestCA
 * holds counted references to every CA above it, nearest first, so Issue can build the chain it
 * presents and RootPEM can find the top.
 */
#include "support/testca.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <cctype>

#include "base/format.h"
#include "support/tempdir.h"

namespace tavik::testutil {
namespace {

// Copies the whole contents of a memory BIO; an empty BIO gives an empty string.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Builds one extension from OpenSSL's config-string syntax, for example "critical,CA:TRUE", and
// appends it to cert. issuer goes into the context because the authority key identifier is read
// from it. ext is freed here because X509_add_ext stores its own copy.
Status AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return Fail(ossl::OpenSSLError(Sprintf("extension %s=%s", OBJ_nid2sn(nid), value)));
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return Fail(ossl::OpenSSLError("add extension"));
  return Ok();
}

// Truncates the time point to whole seconds since the epoch before writing it into the ASN1_TIME.
Status SetTime(ASN1_TIME* field, std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (ASN1_TIME_set(field, static_cast<time_t>(secs)) == nullptr) {
    return Fail(ossl::OpenSSLError("set validity"));
  }
  return Ok();
}

// Joins with commas and no spaces, so {"serverAuth","clientAuth"} gives "serverAuth,clientAuth",
// which is the list form the extension parser takes.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ",";
    out += p;
  }
  return out;
}

// Builds a certificate for pub under tmpl, signed with issuer_key; without
// an issuer certificate it is self-signed (issuer_key is then pub's own).
Result<ossl::X509Ptr> MakeCert(const CertSpec& tmpl, EVP_PKEY* pub, X509* issuer_cert,
                               EVP_PKEY* issuer_key) {
  ossl::X509Ptr cert(X509_new());
  if (!cert) return Fail(ossl::OpenSSLError("X509_new"));
  X509* c = cert.get();
  X509_set_version(c, X509_VERSION_3);

  // A random positive 128-bit serial: certificates of different test CAs
  // never share one.
  std::array<std::uint8_t, 16> raw{};
  if (auto st = ossl::RandomBytes(raw); !st) return Fail(st.error());
  // Clearing the top bit keeps the DER integer positive. Setting the low bit of the first byte
  // keeps that byte nonzero, so the serial always has the full 16 bytes and is never zero.
  raw[0] &= 0x7f;
  raw[0] |= 0x01;
  ossl::BignumPtr bn(BN_bin2bn(raw.data(), static_cast<int>(raw.size()), nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(c)) == nullptr) {
    return Fail(ossl::OpenSSLError("serial"));
  }

  const auto now = std::chrono::system_clock::now();
  // A time point of zero since the epoch means unset. Validity then runs from one hour before now
  // to 24 hours after now.
  const auto nb = tmpl.not_before.time_since_epoch().count() != 0 ? tmpl.not_before
                                                                   : now - std::chrono::hours(1);
  const auto na = tmpl.not_after.time_since_epoch().count() != 0 ? tmpl.not_after
                                                                  : now + std::chrono::hours(24);
  if (auto st = SetTime(X509_getm_notBefore(c), nb); !st) return Fail(st.error());
  if (auto st = SetTime(X509_getm_notAfter(c), na); !st) return Fail(st.error());

  X509_NAME* name = X509_get_subject_name(c);
  if (!tmpl.common_name.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(tmpl.common_name.c_str()), -1,
                               -1, 0);
  }
  // With no issuer certificate, the subject name also becomes the issuer name, which makes the
  // certificate self-signed.
  X509_set_issuer_name(c, issuer_cert != nullptr ? X509_get_subject_name(issuer_cert) : name);
  if (X509_set_pubkey(c, pub) != 1) return Fail(ossl::OpenSSLError("set public key"));

  // For a self-signed certificate the context's issuer is the certificate itself, so its key
  // identifiers refer to its own key.
  X509* issuer_for_ext = issuer_cert != nullptr ? issuer_cert : c;
  Status st;
  st = AddExt(c, issuer_for_ext, NID_basic_constraints,
              tmpl.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (!st) return Fail(st.error());
  std::string usage = tmpl.is_ca ? "critical,keyCertSign,cRLSign,digitalSignature"
                                 : "critical,digitalSignature";
  // keyEncipherment is added only for RSA leaf keys, because RSA key transport encrypts with the
  // certificate key; EC and Ed25519 leaves get digitalSignature alone.
  if (!tmpl.is_ca && EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA) usage += ",keyEncipherment";
  if (st = AddExt(c, issuer_for_ext, NID_key_usage, usage); !st) return Fail(st.error());
  std::vector<std::string> eku;
  if (tmpl.server_auth) eku.push_back("serverAuth");
  if (tmpl.client_auth) eku.push_back("clientAuth");
  if (!eku.empty()) {
    if (st = AddExt(c, issuer_for_ext, NID_ext_key_usage, Join(eku)); !st) return Fail(st.error());
  }
  if (st = AddExt(c, issuer_for_ext, NID_subject_key_identifier, "hash"); !st) {
    return Fail(st.error());
  }
  // "keyid:always" copies the issuer's subject key identifier and fails if there is none; roots
  // skip this extension.
  if (issuer_cert != nullptr) {
    if (st = AddExt(c, issuer_for_ext, NID_authority_key_identifier, "keyid:always"); !st) {
      return Fail(st.error());
    }
  }
  std::vector<std::string> san;
  for (const auto& d : tmpl.dns) san.push_back("DNS:" + d);
  for (const auto& ip : tmpl.ips) san.push_back("IP:" + ip);
  for (const auto& u : tmpl.uris) san.push_back("URI:" + u);
  if (!san.empty()) {
    if (st = AddExt(c, issuer_for_ext, NID_subject_alt_name, Join(san)); !st) {
      return Fail(st.error());
    }
  }

  const int id = EVP_PKEY_get_base_id(issuer_key);
  // Ed25519 and Ed448 sign the message directly and need a null digest; every other key type signs
  // a SHA-256 digest.
  const EVP_MD* md = (id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
  if (X509_sign(c, issuer_key, md) <= 0) return Fail(ossl::OpenSSLError("sign certificate"));
  return cert;
}

// Takes an extra reference before wrapping, so the new owner and the original owner each release
// their own.
ossl::X509Ptr UpRef(X509* c) {
  X509_up_ref(c);
  return ossl::X509Ptr(c);
}

}  // namespace

// Each key type maps to OpenSSL's one-call generator; EC keys use named curves, and RSA is fixed
// at 2048 bits.
Result<ossl::PkeyPtr> GenerateKey(KeyType type) {
  EVP_PKEY* k = nullptr;
  switch (type) {
    case KeyType::kP256:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyType::kP384:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
      break;
    case KeyType::kEd25519:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyType::kRSA2048:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      break;
  }
  if (k == nullptr) return Fail(ossl::OpenSSLError("generate key"));
  return ossl::PkeyPtr(k);
}

std::string CertToPEM(const X509* cert) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  // If the write fails, the BIO stays empty and the result is an empty string rather than an
  // error.
  PEM_write_bio_X509(bio.get(), const_cast<X509*>(cert));
  return BioText(bio.get());
}

std::string CommonName(const X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  // Only the first common-name entry is used, and its bytes are copied as stored, with no charset
  // conversion.
  const int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

std::string SerialHex(const X509* cert) {
  ossl::BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return "";
  ossl::OpenSSLPtr<char> hex(BN_bn2hex(bn.get()));
  std::string out = hex ? hex.get() : "";
  // BN_bn2hex produces upper-case digits; they are lowered to give the documented form.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

Result<CertFiles> Issued::WriteFiles(const std::string& dir, std::string_view name) const {
  CertFiles files;
  // If the key write fails, the chain file that was already written stays in place.
  auto cert_path = WriteFile(dir + "/" + std::string(name) + ".crt", chain_pem, 0644);
  if (!cert_path) return Fail(cert_path.error());
  auto key_path = WriteFile(dir + "/" + std::string(name) + ".key", key_pem, 0600);
  if (!key_path) return Fail(key_path.error());
  files.cert = *cert_path;
  files.key = *key_path;
  return files;
}

Result<TestCA> TestCA::New(std::string_view common_name, KeyType key_type) {
  auto key = GenerateKey(key_type);
  if (!key) return Fail(key.error());
  CertSpec tmpl;
  tmpl.common_name = std::string(common_name);
  tmpl.is_ca = true;
  // CA certificates are valid for 30 days rather than the one-day leaf default; the start still
  // defaults to one hour ago.
  tmpl.not_after = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
  auto cert = MakeCert(tmpl, key->get(), nullptr, key->get());
  if (!cert) return Fail(cert.error());
  TestCA ca;
  ca.key_ = std::move(*key);
  ca.cert_ = std::move(*cert);
  return ca;
}

Result<TestCA> TestCA::NewIntermediate(std::string_view common_name, KeyType key_type) const {
  auto key = GenerateKey(key_type);
  if (!key) return Fail(key.error());
  CertSpec tmpl;
  tmpl.common_name = std::string(common_name);
  tmpl.is_ca = true;
  tmpl.not_after = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
  auto cert = MakeCert(tmpl, key->get(), cert_.get(), key_.get());
  if (!cert) return Fail(cert.error());
  TestCA ca;
  ca.key_ = std::move(*key);
  ca.cert_ = std::move(*cert);
  // The parents list is this CA followed by its own parents, so the nearest CA comes first and the
  // root last.
  ca.parents_.push_back(UpRef(cert_.get()));
  for (const auto& p : parents_) ca.parents_.push_back(UpRef(p.get()));
  return ca;
}

Result<Issued> TestCA::Issue(const CertSpec& tmpl) const {
  auto key = GenerateKey(tmpl.key_type);
  if (!key) return Fail(key.error());
  auto cert = MakeCert(tmpl, key->get(), cert_.get(), key_.get());
  if (!cert) return Fail(cert.error());
  Issued out;
  out.cert_pem = CertToPEM(cert->get());
  out.chain_pem = out.cert_pem;
  // The chain a server or client presents: this CA when it is an
  // intermediate, and the intermediates above it, never the root.
  if (!parents_.empty()) {
    // For an intermediate, the chain is the leaf, this CA, then every parent except the last one,
    // which is the root. For example, CA I2 with parents_ {I1, Root} emits leaf, I2, I1.
    out.chain_pem += CertToPEM(cert_.get());
    for (std::size_t i = 0; i + 1 < parents_.size(); ++i) out.chain_pem += CertToPEM(parents_[i].get());
  }
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  // With a null cipher and password, the key is written unencrypted as PKCS#8 PEM.
  if (PEM_write_bio_PrivateKey(bio.get(), key->get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(ossl::OpenSSLError("write key"));
  }
  out.key_pem = BioText(bio.get());
  out.serial_hex = SerialHex(cert->get());
  out.key = std::move(*key);
  out.cert = std::move(*cert);
  return out;
}

Result<Issued> TestCA::IssueServer(std::string_view common_name) const {
  CertSpec tmpl;
  tmpl.common_name = std::string(common_name);
  tmpl.dns = {"localhost"};
  tmpl.ips = {"127.0.0.1", "::1"};
  tmpl.server_auth = true;
  return Issue(tmpl);
}

Result<Issued> TestCA::IssueClient(std::string_view common_name) const {
  CertSpec tmpl;
  tmpl.common_name = std::string(common_name);
  tmpl.client_auth = true;
  return Issue(tmpl);
}

std::string TestCA::CertPEM() const { return CertToPEM(cert_.get()); }

std::string TestCA::RootPEM() const {
  // parents_.back() is the root because parents are stored nearest first.
  return parents_.empty() ? CertPEM() : CertToPEM(parents_.back().get());
}

Result<std::string> TestCA::WriteRoot(const std::string& dir, std::string_view name) const {
  return WriteFile(dir + "/" + std::string(name), RootPEM(), 0644);
}

}  // namespace tavik::testutil
