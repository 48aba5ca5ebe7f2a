// Record sealing throughput: the seal state's Encrypt and Decrypt against
// AES-256-GCM driven through EVP directly, once with a fresh context per
// record (what the state does) and once with one context reused.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/ossl.h"
#include "seal/seal.h"

namespace {

using tavik::Bytes;

// Key material handed to UnsealBytes once, when the shared state is first created.
constexpr std::string_view kMaterial = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A deterministic pattern where byte i is (i * 31 + 7) mod 256. For example, i = 0 gives 7, and i
// = 9 gives 286 mod 256 = 30.
Bytes Plaintext(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// The state is heap-allocated once and never destroyed, so every benchmark shares one unsealed
// state. A failed unseal aborts the whole run.
tavik::seal::State& Unsealed() {
  static tavik::seal::State* s = [] {
    auto* st = new tavik::seal::State();
    if (!st->UnsealBytes(kMaterial)) std::abort();
    return st;
  }();
  return *s;
}

void SealEncrypt(benchmark::State& state) {
  const Bytes pt = Plaintext(static_cast<std::size_t>(state.range(0)));
  auto& s = Unsealed();
  for (auto _ : state) {
    // The timing includes whatever Encrypt allocates for each record.
    auto rec = s.Encrypt(pt);
    if (!rec) state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(rec->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void SealDecrypt(benchmark::State& state) {
  const Bytes pt = Plaintext(static_cast<std::size_t>(state.range(0)));
  auto& s = Unsealed();
  // The record is made once, outside the timed loop. Each iteration decrypts that same record.
  const Bytes rec = *s.Encrypt(pt);
  for (auto _ : state) {
    auto out = s.Decrypt(rec);
    if (!out) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Raw EVP, same layout, fixed nonce, output buffer allocated once.
const std::uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// One fixed nonce is used for every raw record. RawOpen instead reads the nonce from the record's
// first 12 bytes.
const std::uint8_t kNonce[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

// The output layout is a 12-byte nonce, then the ciphertext, then a 16-byte tag, so out must be
// pt.size() + 28 bytes. This function writes only the ciphertext and tag. Reinitialising with key
// and IV on each call lets one context be reused.
bool RawSeal(EVP_CIPHER_CTX* c, const Bytes& pt, Bytes& out) {
  int len = 0;
  return EVP_EncryptInit_ex2(c, tavik::ossl::Aes256Gcm(), kKey, kNonce, nullptr) == 1 &&
         EVP_EncryptUpdate(c, out.data() + 12, &len, pt.data(), static_cast<int>(pt.size())) == 1 &&
         EVP_EncryptFinal_ex(c, out.data() + 12 + len, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + pt.size()) == 1;
}

// The ciphertext length is the record size minus 28. A 1052-byte record gives n = 1024. The tag is
// set before Final, which checks it and fails on a mismatch.
bool RawOpen(EVP_CIPHER_CTX* c, const Bytes& rec, Bytes& out) {
  int len = 0;
  const int n = static_cast<int>(rec.size() - 28);
  return EVP_DecryptInit_ex2(c, tavik::ossl::Aes256Gcm(), kKey, rec.data(), nullptr) == 1 &&
         EVP_DecryptUpdate(c, out.data(), &len, rec.data() + 12, n) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(rec.data() + 12 + n)) == 1 &&
         EVP_DecryptFinal_ex(c, out.data() + len, &len) == 1;
}

// Creating and freeing a context each iteration mirrors the per-record cost in the seal state.
void RawEncryptFreshCtx(benchmark::State& state) {
  const Bytes pt = Plaintext(static_cast<std::size_t>(state.range(0)));
  Bytes out(pt.size() + 28);
  for (auto _ : state) {
    tavik::ossl::CipherCtxPtr c(EVP_CIPHER_CTX_new());
    if (!RawSeal(c.get(), pt, out)) state.SkipWithError("raw encrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// One context serves every iteration, so the difference against the fresh-context run is the
// context setup cost.
void RawEncryptReusedCtx(benchmark::State& state) {
  const Bytes pt = Plaintext(static_cast<std::size_t>(state.range(0)));
  Bytes out(pt.size() + 28);
  tavik::ossl::CipherCtxPtr c(EVP_CIPHER_CTX_new());
  for (auto _ : state) {
    if (!RawSeal(c.get(), pt, out)) state.SkipWithError("raw encrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Copies the nonce into the front of the record, since RawSeal fills only the ciphertext and tag.
// Aborts if sealing fails.
Bytes RawRecord(const Bytes& pt) {
  Bytes rec(pt.size() + 28);
  std::copy(std::begin(kNonce), std::end(kNonce), rec.begin());
  tavik::ossl::CipherCtxPtr c(EVP_CIPHER_CTX_new());
  if (!RawSeal(c.get(), pt, rec)) std::abort();
  return rec;
}

void RawDecryptFreshCtx(benchmark::State& state) {
  const Bytes pt = Plaintext(static_cast<std::size_t>(state.range(0)));
  const Bytes rec = RawRecord(pt);
  Bytes out(pt.size());
  for (auto _ : state) {
    tavik::ossl::CipherCtxPtr c(EVP_CIPHER_CTX_new());
    if (!RawOpen(c.get(), rec, out)) state.SkipWithError("raw decrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void RawDecryptReusedCtx(benchmark::State& state) {
  const Bytes pt = Plaintext(static_cast<std::size_t>(state.range(0)));
  const Bytes rec = RawRecord(pt);
  Bytes out(pt.size());
  tavik::ossl::CipherCtxPtr c(EVP_CIPHER_CTX_new());
  for (auto _ : state) {
    if (!RawOpen(c.get(), rec, out)) state.SkipWithError("raw decrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// Each benchmark runs at 1 KiB and 64 KiB. Bytes processed count plaintext bytes only.
BENCHMARK(SealEncrypt)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(RawEncryptFreshCtx)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(RawEncryptReusedCtx)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(SealDecrypt)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(RawDecryptFreshCtx)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(RawDecryptReusedCtx)->Arg(1024)->Arg(64 * 1024);

BENCHMARK_MAIN();
