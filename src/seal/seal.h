// The seal state and the sealed record format.
//
// A sealed record is the AES-256-GCM encryption of a plaintext under the
// 32-byte record key: a 12-byte random nonce, the ciphertext, and the 16-byte
// tag, with no additional authenticated data, so a record is always 28 bytes
// longer than its plaintext. The record key is derived from unseal material
// (DeriveKey) and lives only in the memory of an unsealed node.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/wipe.h"

namespace tavik::seal {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kOverhead = kNonceSize + kTagSize;

// A conditional unseal found the node unsealed or sealed by someone else
// since the caller read the generation.
inline constexpr ErrorKind kErrSealChanged{"the seal state changed while the operation was in flight"};
// The verification callback of a conditional unseal rejected the key.
inline constexpr ErrorKind kErrKeyMismatch{
    "the unwrapped key does not open this node's data (stale wrapped file?)"};
// Returned by verification callbacks that could not test the key at all.
inline constexpr ErrorKind kErrKeyUnchecked{"the key was not checked against this node's data"};
// A record that does not authenticate under the key: changed, truncated, or
// sealed under another key.
inline constexpr ErrorKind kErrAuthFailed{"cipher: message authentication failed"};

// Tests a candidate record key (32 bytes) against this node's data.
using VerifyFunc = std::function<Status(ByteView key)>;

// DeriveKey turns unseal material into the record key: 64 hexadecimal digits
// (either case) are decoded; anything else is hashed with SHA-256. The
// material is used exactly as given (no trimming).
Result<wipe::Buffer> DeriveKey(ByteView material);
inline Result<wipe::Buffer> DeriveKey(std::string_view material) {
  return DeriveKey(AsBytes(material));
}

// Verify tests that key opens one sealed record; the plaintext is discarded.
Status Verify(ByteView key, ByteView record);

// GenerateUnsealKey returns 32 random bytes as 64 lower-case hexadecimal
// digits (also the form of admin tokens).
Result<wipe::Buffer> GenerateUnsealKey();

// State holds the record key of an unsealed node. It starts sealed at
// generation 0; every seal and unseal adds 1 to the generation. Safe for
// concurrent use: encryption and decryption hold the lock shared for their
// whole run, so sealing waits for them and never zeroes a key in use.
class State {
 public:
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  bool Sealed() const;
  std::uint64_t Generation() const;

  // UnsealBytes installs the key derived from material, replacing any key
  // held. The key is not tested against stored data.
  Status UnsealBytes(ByteView material);
  Status UnsealBytes(std::string_view material) { return UnsealBytes(AsBytes(material)); }

  // UnsealBytesIfUnchanged derives the key, tests it with verify (when set;
  // called without the lock), and installs it only if the node is still
  // sealed at the expected generation. On failure the state is unchanged.
  Status UnsealBytesIfUnchanged(ByteView material, std::uint64_t expected_generation,
                                const VerifyFunc& verify);
  Status UnsealBytesIfUnchanged(std::string_view material, std::uint64_t expected_generation,
                                const VerifyFunc& verify) {
    return UnsealBytesIfUnchanged(AsBytes(material), expected_generation, verify);
  }

  // Seal zeroes and drops the key.
  void Seal();

  // Encrypt seals plaintext into a new record; fails with "sealed" while
  // sealed.
  Result<Bytes> Encrypt(ByteView plaintext) const;
  Result<Bytes> Encrypt(std::string_view plaintext) const { return Encrypt(AsBytes(plaintext)); }

  // Decrypt opens a record; fails with "sealed" while sealed, "ciphertext
  // too short" under 12 bytes, and kErrAuthFailed when the record does not
  // authenticate.
  Result<wipe::Buffer> Decrypt(ByteView record) const;

 private:
  mutable WriterFirstMutex mu_;
  bool sealed_ = true;
  wipe::Buffer key_;
  std::uint64_t generation_ = 0;
};

}  // namespace tavik::seal
