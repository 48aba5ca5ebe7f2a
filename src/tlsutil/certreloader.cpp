#include "tlsutil/certreloader.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/format.h"
#include "base/wipe.h"

namespace tavik::tlsutil {
namespace {

// Certificate and key files are small; anything larger is refused rather
// than read into memory.
constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;

// ReadWhole reads a regular file into out. Devices and FIFOs are refused: a
// read that never ends would hold every handshake waiting on the reloader.
Status ReadWhole(const std::string& path, wipe::Buffer& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(Sprintf("open %s: %s", path, ErrnoText(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Sprintf("stat %s: %s", path, ErrnoText(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Sprintf("%s is not a regular file", path));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    return Fail(Sprintf("%s is larger than %d bytes", path, kMaxFileBytes));
  }
  out.Clear();
  std::uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      wipe::Bytes(std::span<std::uint8_t>(chunk));
      return Fail(Sprintf("read %s: %s", path, ErrnoText(err)));
    }
    if (n == 0) break;
    out.Append(ByteView(chunk, static_cast<std::size_t>(n)));
    if (out.size() > kMaxFileBytes) {
      ::close(fd);
      wipe::Bytes(std::span<std::uint8_t>(chunk));
      return Fail(Sprintf("%s is larger than %d bytes", path, kMaxFileBytes));
    }
  }
  ::close(fd);
  wipe::Bytes(std::span<std::uint8_t>(chunk));
  return Ok();
}

// HasPrivateKeyBlock is true when the text holds a PEM block whose label
// ends in "PRIVATE KEY" ("PRIVATE KEY", "EC PRIVATE KEY", "ENCRYPTED PRIVATE
// KEY", ...).
bool HasPrivateKeyBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at + 1)) {
    const std::size_t label = at + kBegin.size();
    const std::size_t end = text.find("-----", label);
    if (end == std::string_view::npos) return false;
    const std::string_view name = text.substr(label, end - label);
    if (name.size() >= 11 && name.substr(name.size() - 11) == "PRIVATE KEY") return true;
  }
  return false;
}

// A read-only memory BIO over buf (an empty buffer reads as empty input).
BIO* MemBio(const wipe::Buffer& buf) {
  static const char kEmpty[1] = {0};
  const void* data = buf.empty() ? static_cast<const void*>(kEmpty) : buf.data();
  return BIO_new_mem_buf(data, static_cast<int>(buf.size()));
}

// A passphrase callback that refuses: an encrypted key fails to load instead
// of OpenSSL prompting on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

// True when the error queue's last entry is the end of PEM input.
bool AtPemEnd() {
  const unsigned long err = ERR_peek_last_error();
  return ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
}

Result<std::shared_ptr<const Certificate>> ParsePair(const std::string& cert_file,
                                                     const std::string& key_file) {
  wipe::Buffer cert_pem;
  if (auto st = ReadWhole(cert_file, cert_pem); !st) return Fail(st.error());
  wipe::Buffer key_pem;
  if (auto st = ReadWhole(key_file, key_pem); !st) return Fail(st.error());

  auto out = std::make_shared<Certificate>();
  out->chain.reset(sk_X509_new_null());
  if (!out->chain) return Fail(ossl::OpenSSLError("allocate certificate chain"));

  ERR_clear_error();
  ossl::BioPtr cbio(MemBio(cert_pem));
  if (!cbio) return Fail(ossl::OpenSSLError("allocate buffer"));
  for (;;) {
    X509* c = PEM_read_bio_X509(cbio.get(), nullptr, NoPassphrase, nullptr);
    if (c == nullptr) {
      if (AtPemEnd()) {
        ERR_clear_error();
        break;
      }
      return Fail(ossl::OpenSSLError(Sprintf("parse certificate %s", cert_file)));
    }
    if (!out->leaf) {
      out->leaf.reset(c);
    } else if (sk_X509_push(out->chain.get(), c) == 0) {
      X509_free(c);
      return Fail(ossl::OpenSSLError("allocate certificate chain"));
    }
  }
  if (!out->leaf) return Fail(Sprintf("no certificate found in %s", cert_file));

  if (!HasPrivateKeyBlock(key_pem.view())) return Fail(Sprintf("no private key found in %s", key_file));
  ossl::BioPtr kbio(MemBio(key_pem));
  if (!kbio) return Fail(ossl::OpenSSLError("allocate buffer"));
  out->key.reset(PEM_read_bio_PrivateKey(kbio.get(), nullptr, NoPassphrase, nullptr));
  if (!out->key) {
    if (AtPemEnd()) {
      ERR_clear_error();
      return Fail(Sprintf("no private key found in %s", key_file));
    }
    return Fail(ossl::OpenSSLError(Sprintf("parse private key %s", key_file)));
  }
  if (X509_check_private_key(out->leaf.get(), out->key.get()) != 1) {
    ERR_clear_error();
    return Fail("private key does not match the certificate's public key");
  }
  return std::shared_ptr<const Certificate>(std::move(out));
}

Error LoadError(const std::string& cert_file, const std::string& key_file, const Error& why) {
  return Errorf("load certificate %s / key %s: %w", cert_file, key_file, why);
}

}  // namespace

Result<std::shared_ptr<const Certificate>> LoadX509KeyPair(const std::string& cert_file,
                                                            const std::string& key_file) {
  auto pair = ParsePair(cert_file, key_file);
  if (!pair) return Fail(LoadError(cert_file, key_file, pair.error()));
  return pair;
}

CertReloader::CertReloader(std::string cert_file, std::string key_file, Options options)
    : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)), options_(std::move(options)) {}

Result<std::shared_ptr<CertReloader>> CertReloader::New(std::string cert_file,
                                                        std::string key_file, Options options) {
  std::shared_ptr<CertReloader> r(
      new CertReloader(std::move(cert_file), std::move(key_file), std::move(options)));
  std::lock_guard lock(r->mu_);
  if (auto first = r->LoadLocked(); !first) return Fail(first.error());
  return r;
}

Result<std::shared_ptr<CertReloader>> NewCertReloader(const std::string& cert_file,
                                                      const std::string& key_file) {
  return CertReloader::New(cert_file, key_file, CertReloader::Options{});
}

std::chrono::steady_clock::time_point CertReloader::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

Result<CertReloader::FileStamp> CertReloader::Stamp() const {
  FileStamp stamp;
  bool first = true;
  for (const std::string* path : {&cert_file_, &key_file_}) {
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return Fail(Sprintf("stat %s: %s", *path, ErrnoText(errno)));
    const FileStamp mine{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                         static_cast<std::int64_t>(st.st_mtim.tv_nsec), 0};
    if (first || mine.mod_sec > stamp.mod_sec ||
        (mine.mod_sec == stamp.mod_sec && mine.mod_nsec > stamp.mod_nsec)) {
      stamp.mod_sec = mine.mod_sec;
      stamp.mod_nsec = mine.mod_nsec;
    }
    stamp.size += static_cast<std::int64_t>(st.st_size);
    first = false;
  }
  return stamp;
}

Result<std::shared_ptr<const Certificate>> CertReloader::GetCertificate() {
  std::lock_guard lock(mu_);
  return LoadLocked();
}

Result<std::shared_ptr<const Certificate>> CertReloader::LoadLocked() {
  auto stamp = Stamp();
  if (stamp && cert_ && *stamp == stamp_ && Now() - loaded_at_ < options_.recheck) return cert_;
  // The stamp is taken before the files are read: a change that lands
  // during the read shows as a new stamp at the next call.
  auto loaded = stamp ? ParsePair(cert_file_, key_file_)
                      : Result<std::shared_ptr<const Certificate>>(Fail(stamp.error()));
  if (!loaded) {
    // Keep serving the last good certificate; the files are tried again at
    // the next call.
    if (cert_) return cert_;
    return Fail(LoadError(cert_file_, key_file_, loaded.error()));
  }
  cert_ = std::move(*loaded);
  stamp_ = *stamp;
  loaded_at_ = Now();
  return cert_;
}

}  // namespace tavik::tlsutil
