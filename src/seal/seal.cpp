#include "seal/seal.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/ossl.h"

namespace tavik::seal {

namespace {

// EVP takes int lengths: longer inputs go through in pieces.
constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;

Error cipherError() { return ossl::OpenSSLError("cipher"); }

Result<ossl::CipherCtxPtr> newCtx() {
  const EVP_CIPHER* cipher = ossl::Aes256Gcm();
  if (cipher == nullptr) return Fail(ossl::OpenSSLError("cipher: AES-256-GCM is not available"));
  ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(cipherError());
  return ctx;
}

// Nonces come from the cryptographic random source in batches: one draw
// costs microseconds and takes a lock shared by every thread, the batch a
// few nanoseconds per nonce. Nonces are public, so holding the next ones of a
// thread is harmless; handing one out twice is not, so a forked child (which
// inherits the parent's pool) discards its copy before the first use.
std::atomic<std::uint64_t> forkCount{0};

void countFork() { forkCount.fetch_add(1, std::memory_order_relaxed); }

struct NoncePool {
  static constexpr std::size_t kNonces = 256;
  std::array<std::uint8_t, kNonces * kNonceSize> buf{};
  std::size_t next = kNonces;  // empty
  std::uint64_t forks = 0;
};

Status drawNonce(std::span<std::uint8_t, kNonceSize> nonce) {
  static const bool forkSafe = pthread_atfork(nullptr, nullptr, &countFork) == 0;
  if (!forkSafe) return ossl::RandomBytes(nonce);
  thread_local NoncePool pool;
  const std::uint64_t forks = forkCount.load(std::memory_order_relaxed);
  if (pool.next == NoncePool::kNonces || pool.forks != forks) {
    pool.next = NoncePool::kNonces;
    if (auto st = ossl::RandomBytes(pool.buf); !st) return st;
    pool.next = 0;
    pool.forks = forks;
  }
  std::memcpy(nonce.data(), pool.buf.data() + pool.next * kNonceSize, kNonceSize);
  ++pool.next;
  return Ok();
}

// gcmSeal encrypts pt under key and nonce, writing the ciphertext and then
// the tag to out, which has room for pt.size() + kTagSize bytes.
Status gcmSeal(ByteView key, ByteView nonce, ByteView pt, std::uint8_t* out) {
  auto ctx = newCtx();
  if (!ctx) return Fail(std::move(ctx.error()));
  EVP_CIPHER_CTX* c = ctx->get();
  if (EVP_EncryptInit_ex2(c, ossl::Aes256Gcm(), key.data(), nonce.data(), nullptr) != 1) {
    return Fail(cipherError());
  }
  std::size_t done = 0;
  while (done < pt.size()) {
    const int n = static_cast<int>(std::min(pt.size() - done, kMaxUpdate));
    int outl = 0;
    if (EVP_EncryptUpdate(c, out + done, &outl, pt.data() + done, n) != 1 || outl != n) {
      return Fail(cipherError());
    }
    done += static_cast<std::size_t>(n);
  }
  int outl = 0;
  if (EVP_EncryptFinal_ex(c, out + done, &outl) != 1 || outl != 0) return Fail(cipherError());
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + done) != 1) {
    return Fail(cipherError());
  }
  return Ok();
}

// gcmOpen decrypts a record (nonce, ciphertext, tag; at least kOverhead
// bytes) under key into out, which has room for the ciphertext. Bytes
// written to out before the tag check are the caller's to wipe.
Status gcmOpen(ByteView key, ByteView record, std::uint8_t* out) {
  const ByteView nonce = record.first(kNonceSize);
  const ByteView ct = record.subspan(kNonceSize, record.size() - kOverhead);
  const ByteView tag = record.last(kTagSize);
  auto ctx = newCtx();
  if (!ctx) return Fail(std::move(ctx.error()));
  EVP_CIPHER_CTX* c = ctx->get();
  if (EVP_DecryptInit_ex2(c, ossl::Aes256Gcm(), key.data(), nonce.data(), nullptr) != 1) {
    return Fail(cipherError());
  }
  std::size_t done = 0;
  while (done < ct.size()) {
    const int n = static_cast<int>(std::min(ct.size() - done, kMaxUpdate));
    int outl = 0;
    if (EVP_DecryptUpdate(c, out + done, &outl, ct.data() + done, n) != 1 || outl != n) {
      return Fail(cipherError());
    }
    done += static_cast<std::size_t>(n);
  }
  // The tag is only read by the call, whatever the signature says.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return Fail(cipherError());
  }
  int outl = 0;
  if (EVP_DecryptFinal_ex(c, out + done, &outl) != 1) {
    ERR_clear_error();
    return Fail(kErrAuthFailed);
  }
  return Ok();
}

// open decrypts a record of at least kOverhead bytes.
Result<wipe::Buffer> open(ByteView key, ByteView record) {
  wipe::Buffer plain(record.size() - kOverhead);
  if (auto st = gcmOpen(key, record, plain.data()); !st) return Fail(std::move(st.error()));
  return plain;
}

// Value of one hexadecimal digit, or -1, without branching on the digit.
int hexValue(std::uint8_t ch) {
  const int c = ch;
  const int digit = c - '0';
  const int lower = (c | 0x20) - 'a' + 10;
  // Masks are all ones when the condition holds.
  const int isDigit = ((digit >= 0) & (digit <= 9)) * -1;
  const int isLetter = ((lower >= 10) & (lower <= 15)) * -1;
  return (digit & isDigit) | (lower & isLetter) | ~(isDigit | isLetter);
}

}  // namespace

Result<wipe::Buffer> DeriveKey(ByteView material) {
  if (material.empty()) return Fail("empty unseal material");
  wipe::Buffer key(kKeySize);
  if (material.size() == 2 * kKeySize) {
    int bad = 0;
    for (std::size_t i = 0; i < kKeySize; ++i) {
      const int hi = hexValue(material[2 * i]);
      const int lo = hexValue(material[2 * i + 1]);
      bad |= hi | lo;  // negative once any digit was invalid
      key.data()[i] = static_cast<std::uint8_t>(((hi & 0x0f) << 4) | (lo & 0x0f));
    }
    if (bad >= 0) return key;
    // Not a hexadecimal key after all: drop what was decoded.
    wipe::Bytes(key.span());
  }
  ossl::Sha256Into(material, key.span().first<kKeySize>());
  return key;
}

Status Verify(ByteView key, ByteView record) {
  if (key.size() != kKeySize) return Fail("the key is not a 32-byte key");
  if (record.size() < kOverhead) return Fail("ciphertext too short");
  auto plain = open(key, record);
  if (!plain) return Fail(Errorf("the key does not open this record: %w", plain.error()));
  return Ok();
}

Result<wipe::Buffer> GenerateUnsealKey() {
  wipe::Buffer raw(kKeySize);
  if (auto st = ossl::RandomBytes(raw.span()); !st) return Fail(std::move(st.error()));
  static constexpr char kDigits[] = "0123456789abcdef";
  wipe::Buffer text(2 * kKeySize);
  for (std::size_t i = 0; i < kKeySize; ++i) {
    text.data()[2 * i] = static_cast<std::uint8_t>(kDigits[raw.data()[i] >> 4]);
    text.data()[2 * i + 1] = static_cast<std::uint8_t>(kDigits[raw.data()[i] & 0x0f]);
  }
  return text;
}

bool State::Sealed() const {
  std::shared_lock lock(mu_);
  return sealed_;
}

std::uint64_t State::Generation() const {
  std::shared_lock lock(mu_);
  return generation_;
}

Status State::UnsealBytes(ByteView material) {
  auto key = DeriveKey(material);
  if (!key) return Fail(std::move(key.error()));
  std::unique_lock lock(mu_);
  key_ = std::move(*key);  // zeroes the old key
  sealed_ = false;
  ++generation_;
  return Ok();
}

Status State::UnsealBytesIfUnchanged(ByteView material, std::uint64_t expected_generation,
                                     const VerifyFunc& verify) {
  auto key = DeriveKey(material);
  if (!key) return Fail(std::move(key.error()));
  if (verify) {
    if (auto st = verify(key->span()); !st) {
      key->Clear();
      if (st.error().Is(kErrKeyUnchecked)) return Fail(std::move(st.error()));
      return Fail(Errorf("%w: %v", kErrKeyMismatch, st.error()));
    }
  }
  std::unique_lock lock(mu_);
  if (!sealed_ || generation_ != expected_generation) {
    lock.unlock();
    key->Clear();
    return Fail(kErrSealChanged);
  }
  key_ = std::move(*key);
  sealed_ = false;
  ++generation_;
  return Ok();
}

void State::Seal() {
  std::unique_lock lock(mu_);
  key_.Clear();
  sealed_ = true;
  ++generation_;
}

Result<Bytes> State::Encrypt(ByteView plaintext) const {
  std::shared_lock lock(mu_);
  if (sealed_ || key_.size() != kKeySize) return Fail("sealed");
  Bytes record(kNonceSize + plaintext.size() + kTagSize);
  const std::span<std::uint8_t, kNonceSize> nonce(record.data(), kNonceSize);
  if (auto st = drawNonce(nonce); !st) return Fail(std::move(st.error()));
  if (auto st = gcmSeal(key_.span(), nonce, plaintext, record.data() + kNonceSize); !st) {
    return Fail(std::move(st.error()));
  }
  return record;
}

Result<wipe::Buffer> State::Decrypt(ByteView record) const {
  std::shared_lock lock(mu_);
  if (sealed_ || key_.size() != kKeySize) return Fail("sealed");
  if (record.size() < kNonceSize) return Fail("ciphertext too short");
  if (record.size() < kOverhead) return Fail(kErrAuthFailed);
  return open(key_.span(), record);
}

}  // namespace tavik::seal
