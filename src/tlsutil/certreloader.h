// A TLS certificate and key read from PEM files and read again when the
// files change, so an operator can replace a certificate without a restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/ossl.h"

namespace tavik::tlsutil {

// Certificate is a certificate chain with its private key, as loaded from
// files. It is never changed after loading: a reload builds a new one, so a
// handshake holding the old one keeps a consistent pair.
struct Certificate {
  ossl::X509Ptr leaf;
  // The certificates after the leaf, in file order (never null, may be empty).
  ossl::X509StackPtr chain;
  ossl::PkeyPtr key;
};

// LoadX509KeyPair reads a PEM certificate chain (the leaf first) and the PEM
// private key matching it. Errors read "load certificate CERT / key KEY:
// REASON".
Result<std::shared_ptr<const Certificate>> LoadX509KeyPair(const std::string& cert_file,
                                                            const std::string& key_file);

// How long a loaded certificate is used without reading its files again,
// even when their stamp did not change.
inline constexpr std::chrono::seconds kRecheck{60};

// CertReloader serves the certificate of two files and reloads it when the
// files' stamp (the later modification time, at full precision, and the sum
// of their sizes) changes, or after the recheck interval. A reload that fails
// keeps the last good certificate in use and is tried again at the next
// request. All methods are safe to call from many threads.
class CertReloader {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    std::chrono::steady_clock::duration recheck = kRecheck;
    // Source of the current time; the steady clock when empty.
    Clock now;
  };

  // New loads the files once; a failure of that first load is returned.
  static Result<std::shared_ptr<CertReloader>> New(std::string cert_file, std::string key_file,
                                                   Options options);

  CertReloader(const CertReloader&) = delete;
  CertReloader& operator=(const CertReloader&) = delete;

  // GetCertificate returns the certificate to present, reloading it first
  // when the files changed or the recheck interval passed. It fails only
  // when no certificate was ever loaded.
  Result<std::shared_ptr<const Certificate>> GetCertificate();

  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  struct FileStamp {
    std::int64_t mod_sec = 0;
    std::int64_t mod_nsec = 0;
    std::int64_t size = 0;
    bool operator==(const FileStamp&) const = default;
  };

  CertReloader(std::string cert_file, std::string key_file, Options options);
  Result<FileStamp> Stamp() const;
  std::chrono::steady_clock::time_point Now() const;
  // Called with mu_ held.
  Result<std::shared_ptr<const Certificate>> LoadLocked();

  const std::string cert_file_;
  const std::string key_file_;
  const Options options_;

  std::mutex mu_;
  std::shared_ptr<const Certificate> cert_;
  FileStamp stamp_;
  std::chrono::steady_clock::time_point loaded_at_;
};

// NewCertReloader makes a reloader with the standard 60 s recheck interval.
Result<std::shared_ptr<CertReloader>> NewCertReloader(const std::string& cert_file,
                                                      const std::string& key_file);

}  // namespace tavik::tlsutil
