/*
 * Wraps OpenSSL for error reporting, random bytes, SHA-256, constant-time comparison and a cached
 * AES-256-GCM cipher. OpenSSLError drains the calling thread's error queue into one message.
 * RandomBytes calls it right after a failing RAND_bytes, while the queue still holds that
 * failure's reasons.
 */
#include "base/ossl.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <string>

namespace tavik::ossl {

Error OpenSSLError(std::string_view what) {
  std::string msg(what);
  bool first = true;
  const char* data = nullptr;
  int flags = 0;
  unsigned long code;
  // Pops the oldest entry each turn; data and flags describe that entry's optional extra text.
  while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    msg += first ? ": " : "; ";
    first = false;
    // Uses the short reason text when there is one, and otherwise the formatted error code.
    if (const char* reason = ERR_reason_error_string(code); reason != nullptr) {
      msg += reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      msg += buf;
    }
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') {
      msg += " (";
      msg += data;
      msg += ")";
    }
  }
  ERR_clear_error();
  return Error(std::move(msg));
}

Status RandomBytes(std::span<std::uint8_t> buf) {
  // RAND_bytes takes an int count: draw large buffers in pieces.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  while (!buf.empty()) {
    const std::size_t n = std::min(buf.size(), kChunk);
    if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
      return Fail(OpenSSLError("random source"));
    }
    buf = buf.subspan(n);
  }
  return Ok();
}

Bytes Sha256(ByteView data) {
  Bytes out(kSha256Size);
  Sha256Into(data, std::span<std::uint8_t, kSha256Size>(out.data(), kSha256Size));
  return out;
}

void Sha256Into(ByteView data, std::span<std::uint8_t, kSha256Size> out) {
  SHA256(data.data(), data.size(), out.data());
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal without passing their pointers to CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

const EVP_CIPHER* Aes256Gcm() {
  // A function-local static is initialised once, even with concurrent callers. A failed fetch
  // stays null and is not retried.
  static const CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  return cipher.get();
}

}  // namespace tavik::ossl
