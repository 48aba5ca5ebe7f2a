/*
 * Tests the seal package. DeriveKey turns unseal material into a 32-byte key: exactly 64 hex
 * digits are decoded, and any other text is hashed with SHA-256. State holds that key across Seal
 * and UnsealBytes transitions, each counted in Generation. Encrypt, Decrypt and Verify work on
 * AES-256-GCM records laid out as a 12-byte nonce, the ciphertext, then a 16-byte tag, and RefSeal
 * and RefOpen check that layout directly against OpenSSL EVP. Later tests cover
 * UnsealBytesIfUnchanged, which installs a key only while the node is still sealed at the
 * generation the caller read, and one State shared by several threads while another seals and
 * unseals it.
 */
#include "seal/seal.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"

namespace tavik::seal {
namespace {

// Two different strings of exactly 64 hex digits; each decodes directly into its own 32-byte key.
const std::string kHexKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kOtherHexKey = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Bad hex is recorded as a test failure; empty Bytes is returned so the caller can go on and
// report its own mismatch.
Bytes Unhex(std::string_view s) {
  auto b = HexDecode(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b ? *b : Bytes{};
}

Bytes ToVec(ByteView b) { return Bytes(b.begin(), b.end()); }

// Returns a copy with one character changed; used to make 64-character strings that are not all
// hex.
std::string Replace(std::string s, std::size_t pos, char c) {
  s[pos] = c;
  return s;
}

// Reference AES-256-GCM written straight against EVP, independent of the
// code under test, to pin the record layout: nonce || ciphertext || tag.
Bytes RefSeal(ByteView key, ByteView nonce, ByteView pt) {
  // The nonce is copied in first, then the buffer is sized for ciphertext plus a 16-byte tag. The
  // offsets of 12 below assume a 12-byte nonce; for example, a 5-byte plaintext gives 12 + 5 + 16
  // = 33 bytes, with the tag starting at byte 17.
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(nonce.begin(), nonce.end());
  out.resize(nonce.size() + pt.size() + 16);
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(c, out.data() + 12, &len, pt.data(), static_cast<int>(pt.size())), 1);
  // GCM writes no bytes at Final, so len only has to be a valid target here.
  EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + 12 + len, &len), 1);
  // The tag is written right after the ciphertext, at 12 + pt.size().
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + pt.size()), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

bool RefOpen(ByteView key, ByteView rec, Bytes* pt) {
  // 28 is the nonce plus the tag, the smallest record that can hold both; anything shorter is
  // rejected before OpenSSL runs.
  if (rec.size() < 28) return false;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  pt->assign(rec.size() - 28, 0);
  int len = 0;
  // The && chain stops at the first failing step. The tag has to be set before DecryptFinal_ex,
  // whose result is the authentication check, and the context is freed on every path.
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), rec.data()) == 1 &&
            EVP_DecryptUpdate(c, pt->data(), &len, rec.data() + 12, static_cast<int>(pt->size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<std::uint8_t*>(rec.data() + rec.size() - 16)) == 1 &&
            EVP_DecryptFinal_ex(c, pt->data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// --- DeriveKey ----------------------------------------------------------

TEST(DeriveKey, SixtyFourHexDigitsAreDecodedInEitherCase) {
  // All five spellings must take the decode path: lowercase, full uppercase, every third character
  // uppercased, and the all-F and all-0 extremes, which decode to 32 bytes of 0xff and 0x00.
  const Bytes want = Unhex(kHexKey);
  std::string upper = kHexKey;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  });
  std::string mixed = kHexKey;
  for (std::size_t i = 0; i < mixed.size(); i += 3) {
    mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
  }
  // The expected value is chosen per string: the two extremes compare against fixed bytes, and the
  // other three against kHexKey decoded.
  for (const std::string& m : {kHexKey, upper, mixed, std::string(64, 'F'), std::string(64, '0')}) {
    auto k = DeriveKey(m);
    ASSERT_TRUE(k.has_value()) << m;
    Bytes expect = m == std::string(64, 'F')   ? Bytes(32, 0xff)
                   : m == std::string(64, '0') ? Bytes(32, 0x00)
                                               : want;
    EXPECT_EQ(ToVec(k->span()), expect) << m;
  }
}

// Anything that is not exactly 64 hex digits is hashed as given: 63 or 65 digits, or one character
// just outside the hex ranges in ASCII ('/', ':', '@', 'G', '`', 'g', a space or 'x'), at the
// start, the end or inside.
TEST(DeriveKey, AnythingElseIsHashedWithSha256) {
  // Digests computed independently (Python hashlib) over the exact bytes.
  struct Case {
    std::string material;
    const char* sha256;
  };
  const std::vector<Case> cases = {
      {kHexKey.substr(0, 63), "057ee79ece0b9a849552ab8d3c335fe9a5f1c46ef5f1d9b190c295728628299c"},
      {kHexKey + "0", "2a6ad82f3620d3ebe9d678c812ae12312699d673240d5be8fac0910a70000d93"},
      {Replace(kHexKey, 40, 'g'), "b31cf8520b968bfb1b4672f384f797242878c0c8d541d618340f816a69817a49"},
      {Replace(kHexKey, 0, 'x'), "1b79521df3dababb7300db5892839e4acf5502e395f4c5e085c4ebe9e71b5252"},
      {Replace(kHexKey, 63, ':'), "184702dc0a597de1828eda03f478e7f2764ce04e4e4a02418c212d30ccd22309"},
      {Replace(kHexKey, 20, '@'), "972ee7a730d07c6911486f9808d0d9bda56de06f748e2bd31ad8813dfc859030"},
      {Replace(kHexKey, 30, '`'), "5e47177febade9075c17faa84e8a2f8e997f9b68d1c7bb26caf7e03f139c9a4a"},
      {Replace(kHexKey, 50, 'G'), "89c6728c82260883dd682a291014da7de635a8bf370dc31ab1406e12fe4e8c2d"},
      {Replace(kHexKey, 10, '/'), "9c3acfbe439b1f31c110654e7e21ee9fb36e0621a0b017e8c07b023ef598deae"},
      {Replace(kHexKey, 11, 'g'), "83e77b73be4d0bb913fa1e8afa58422cecb5a8f5ac33758611dd77509fb0b898"},
      {Replace(kHexKey, 5, ' '), "59a4bcc9da793fe9b34686086c04c6643834e3261d04c34c6db2e16dd83f642a"},
      // Material is used as given: surrounding white space is not trimmed.
      {" " + kHexKey, "633e52f73bc08cff54f3c82a24af0c3b8c91b7b99c12240f5e6982651b009ddd"},
      {kHexKey + "\n", "694ff60b8fa08c3df3bc8acf79dd84ea9da54b66cf1597d9ecc4bd6d02d446c8"},
      {"correct horse battery staple", "c4bbcb1fbec99d65bf59d85c8cb62ee2db963f0fe106f483d9afa73bd4e39a8a"},
  };
  for (const Case& c : cases) {
    auto k = DeriveKey(c.material);
    ASSERT_TRUE(k.has_value()) << c.material;
    // Quote prints the material with any white space made visible, so the failing case can be told
    // apart.
    EXPECT_EQ(HexEncode(k->span()), c.sha256) << Quote(c.material);
  }
}

TEST(DeriveKey, EmptyMaterialFails) {
  // Empty material is an error rather than the SHA-256 of nothing.
  auto k = DeriveKey(std::string_view{});
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().message(), "empty unseal material");
}

TEST(GenerateUnsealKey, SixtyFourLowerHexDigitsThatDecodeToTheKey) {
  // Two calls must give different keys, and each key's text must go through DeriveKey's decode
  // path, not the hashing one, which the final comparison with Unhex proves.
  auto a = GenerateUnsealKey();
  auto b = GenerateUnsealKey();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(a->size(), 64u);
  for (char ch : a->view()) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << ch;
  EXPECT_NE(a->view(), b->view());
  auto k = DeriveKey(a->view());
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(ToVec(k->span()), Unhex(a->view()));
}

// --- Records ------------------------------------------------------------

TEST(Record, LayoutIsNonceCiphertextTag) {
  const Bytes key = Unhex(kHexKey);
  State s;
  ASSERT_TRUE(s.UnsealBytes(kHexKey).has_value());
  // The sizes are picked around the 16-byte block size, plus empty and large inputs; each record
  // must be exactly 28 bytes longer than its plaintext.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u, 65536u}) {
    Bytes pt(n);
    // i * 7 + 3 is cut to its low byte, which gives a varied and repeatable pattern.
    for (std::size_t i = 0; i < n; ++i) pt[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto rec = s.Encrypt(pt);
    ASSERT_TRUE(rec.has_value());
    ASSERT_EQ(rec->size(), n + 28);
    // An independent GCM opens it with the first 12 bytes as nonce.
    Bytes opened;
    // The reference opener reads the nonce from the record's first 12 bytes, which pins where
    // Encrypt puts it.
    ASSERT_TRUE(RefOpen(key, *rec, &opened)) << n;
    EXPECT_EQ(opened, pt);
    // And a record built independently opens through the state.
    const Bytes nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const Bytes ref = RefSeal(key, nonce, pt);
    auto back = s.Decrypt(ref);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(ToVec(back->span()), pt);
    auto back2 = s.Decrypt(*rec);
    ASSERT_TRUE(back2.has_value());
    EXPECT_EQ(ToVec(back2->span()), pt);
  }
}

TEST(Record, FreshNonceEveryRecord) {
  State s;
  ASSERT_TRUE(s.UnsealBytes(kHexKey).has_value());
  // The same plaintext encrypted twice must give different nonces, and therefore different
  // records.
  auto a = s.Encrypt(std::string_view("same"));
  auto b = s.Encrypt(std::string_view("same"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(Bytes(a->begin(), a->begin() + 12), Bytes(b->begin(), b->begin() + 12));
  EXPECT_NE(*a, *b);
}

TEST(Record, ForkedChildDoesNotReuseTheParentsNonces) {
  State s;
  ASSERT_TRUE(s.UnsealBytes(kHexKey).has_value());
  // The state has already made a record before the fork, so the child starts from a copy of a
  // state that is in use.
  ASSERT_TRUE(s.Encrypt(std::string_view("warm up")).has_value());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // In the child: encrypt once and send the 12-byte nonce up the pipe; if encryption fails,
    // zeros are sent and the exit code is 1.
    auto rec = s.Encrypt(std::string_view("child"));
    Bytes nonce(12, 0);
    if (rec) nonce.assign(rec->begin(), rec->begin() + 12);
    const bool sent = write(fds[1], nonce.data(), nonce.size()) == 12;
    // _exit skips exit handlers and gtest teardown in the forked copy; the parent reads the result
    // from the exit status.
    _exit(rec && sent ? 0 : 1);
  }
  close(fds[1]);
  Bytes child(12, 0);
  const ssize_t got = read(fds[0], child.data(), child.size());
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child's exit status is checked before the byte count, so a failed child is reported as
  // such.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, 12);
  // The parent's next four nonces must all differ from the one the child used.
  for (int i = 0; i < 4; ++i) {
    auto rec = s.Encrypt(std::string_view("parent"));
    ASSERT_TRUE(rec.has_value());
    EXPECT_NE(Bytes(rec->begin(), rec->begin() + 12), child) << i;
  }
}

TEST(Record, SurvivesSealAndUnsealWithSameMaterialButNotOther) {
  State s;
  // Passphrase material is hashed. After Seal, unsealing again with the same text gives the same
  // key, so old records open again.
  ASSERT_TRUE(s.UnsealBytes("a passphrase works too").has_value());
  auto rec = s.Encrypt(std::string_view("secret value"));
  ASSERT_TRUE(rec.has_value());
  s.Seal();
  ASSERT_TRUE(s.UnsealBytes(std::string_view("a passphrase works too")).has_value());
  auto pt = s.Decrypt(*rec);
  ASSERT_TRUE(pt.has_value());
  EXPECT_EQ(pt->view(), "secret value");

  // Unsealing while unsealed replaces the key; the old record then fails with kErrAuthFailed and
  // the cipher's message.
  ASSERT_TRUE(s.UnsealBytes(std::string_view("another passphrase")).has_value());
  auto bad = s.Decrypt(*rec);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(kErrAuthFailed));
  EXPECT_EQ(bad.error().message(), "cipher: message authentication failed");
}

TEST(Record, TamperedOrResizedRecordsFailAuthentication) {
  State s;
  ASSERT_TRUE(s.UnsealBytes(kHexKey).has_value());
  auto rec = s.Encrypt(std::string_view("some plaintext of a few bytes"));
  ASSERT_TRUE(rec.has_value());
  const std::size_t n = rec->size();
  // One flipped bit in the nonce, the ciphertext, the tag.
  for (std::size_t pos : {std::size_t{0}, std::size_t{11}, std::size_t{12}, n - 17, n - 16, n - 1}) {
    Bytes t = *rec;
    t[pos] ^= 0x01;
    auto r = s.Decrypt(t);
    ASSERT_FALSE(r.has_value()) << pos;
    EXPECT_TRUE(r.error().Is(kErrAuthFailed)) << pos << ": " << r.error().message();
  }
  // Cutting or adding a byte moves the 16 bytes taken as the tag, so both records fail
  // authentication, not a length check.
  Bytes shorter(rec->begin(), rec->end() - 1);
  Bytes longer = *rec;
  longer.push_back(0);
  for (const Bytes& t : {shorter, longer}) {
    auto r = s.Decrypt(t);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kErrAuthFailed));
  }
}

TEST(Record, ShortRecords) {
  State s;
  ASSERT_TRUE(s.UnsealBytes(kHexKey).has_value());
  const Bytes key = Unhex(kHexKey);
  // Decrypt rejects by length only below 12 bytes, where no nonce fits, and tries authentication
  // from 12 up; Verify rejects anything below 28. For example, 20 bytes gives an auth failure from
  // Decrypt but "ciphertext too short" from Verify.
  for (std::size_t n = 0; n < 30; ++n) {
    const Bytes rec(n, 0x5a);
    auto d = s.Decrypt(rec);
    ASSERT_FALSE(d.has_value()) << n;
    auto v = Verify(key, rec);
    ASSERT_FALSE(v.has_value()) << n;
    if (n < 12) {
      EXPECT_EQ(d.error().message(), "ciphertext too short") << n;
    } else {
      EXPECT_TRUE(d.error().Is(kErrAuthFailed)) << n;
    }
    if (n < 28) {
      EXPECT_EQ(v.error().message(), "ciphertext too short") << n;
    } else {
      EXPECT_TRUE(v.error().Is(kErrAuthFailed)) << n;
    }
  }
  // A genuine 28-byte record truncated to 27: Verify rejects it by length
  // even with the right key, Decrypt by authentication.
  auto rec = s.Encrypt(ByteView{});
  ASSERT_TRUE(rec.has_value());
  ASSERT_EQ(rec->size(), 28u);
  auto empty = s.Decrypt(*rec);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(Verify(key, *rec).has_value());
  const Bytes cut(rec->begin(), rec->end() - 1);
  auto v = Verify(key, cut);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "ciphertext too short");
  auto d = s.Decrypt(cut);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Is(kErrAuthFailed));
}

// Verify takes a raw key and refuses any length other than 32 bytes before trying it. A wrong key
// of the right length gets a message that wraps the auth failure, and still reports
// kErrAuthFailed.
TEST(Verify, KeyLengthAndWrongKey) {
  State s;
  ASSERT_TRUE(s.UnsealBytes(kHexKey).has_value());
  auto rec = s.Encrypt(std::string_view("x"));
  ASSERT_TRUE(rec.has_value());
  const Bytes key = Unhex(kHexKey);
  EXPECT_TRUE(Verify(key, *rec).has_value());
  for (std::size_t len : {0u, 16u, 31u, 33u, 64u}) {
    Bytes k(len, 0x01);
    auto v = Verify(k, *rec);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), "the key is not a 32-byte key") << len;
  }
  auto v = Verify(Unhex(kOtherHexKey), *rec);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "the key does not open this record: cipher: message authentication failed");
  EXPECT_TRUE(v.error().Is(kErrAuthFailed));
}

// --- Seal state ---------------------------------------------------------

TEST(State, SealedRefusesEncryptAndDecryptWithPlainError) {
  // A new State starts sealed at generation 0.
  State s;
  EXPECT_TRUE(s.Sealed());
  EXPECT_EQ(s.Generation(), 0u);
  auto check = [&](const char* when) {
    auto e = s.Encrypt(std::string_view("x"));
    ASSERT_FALSE(e.has_value()) << when;
    EXPECT_EQ(e.error().message(), "sealed") << when;
    // The "sealed" error carries no kinds, so a caller cannot take it for an authentication
    // failure.
    EXPECT_TRUE(e.error().kinds().empty()) << when;
    auto d = s.Decrypt(Bytes(40, 1));
    ASSERT_FALSE(d.has_value()) << when;
    EXPECT_EQ(d.error().message(), "sealed") << when;
    EXPECT_TRUE(d.error().kinds().empty()) << when;
    // Sealed is checked before the record's length.
    auto d2 = s.Decrypt(Bytes{});
    ASSERT_FALSE(d2.has_value()) << when;
    EXPECT_EQ(d2.error().message(), "sealed") << when;
  };
  check("new");
  ASSERT_TRUE(s.UnsealBytes(kHexKey).has_value());
  auto rec = s.Encrypt(std::string_view("x"));
  ASSERT_TRUE(rec.has_value());
  s.Seal();
  check("after seal");
  // Even a valid record made before sealing gets "sealed".
  EXPECT_EQ(s.Decrypt(*rec).error().message(), "sealed");
}

// Trace of the generation: unseal gives 1, unseal with the other key 2, failed empty unseal stays
// at 2, seal 3, seal again 4, failed unseal stays at 4.
TEST(State, EveryTransitionCountsAndFailuresChangeNothing) {
  State s;
  ASSERT_TRUE(s.UnsealBytes(kHexKey).has_value());
  EXPECT_FALSE(s.Sealed());
  EXPECT_EQ(s.Generation(), 1u);
  auto rec = s.Encrypt(std::string_view("v"));
  ASSERT_TRUE(rec.has_value());

  // Unseal while unsealed replaces the key and still counts.
  ASSERT_TRUE(s.UnsealBytes(kOtherHexKey).has_value());
  EXPECT_FALSE(s.Sealed());
  EXPECT_EQ(s.Generation(), 2u);
  // The record from the first key fails after the switch, which shows the key was really replaced.
  EXPECT_TRUE(s.Decrypt(*rec).error().Is(kErrAuthFailed));

  // Empty material: error, nothing changes (the key in use stays).
  auto e = s.UnsealBytes(std::string_view{});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "empty unseal material");
  EXPECT_FALSE(s.Sealed());
  EXPECT_EQ(s.Generation(), 2u);
  auto rec2 = s.Encrypt(std::string_view("w"));
  ASSERT_TRUE(rec2.has_value());
  // The key still in place after the failed unseal is the other key from the switch above, and it
  // round-trips.
  EXPECT_TRUE(s.Decrypt(*rec2).has_value());

  s.Seal();
  EXPECT_TRUE(s.Sealed());
  EXPECT_EQ(s.Generation(), 3u);
  s.Seal();  // sealing a sealed node still counts
  EXPECT_TRUE(s.Sealed());
  EXPECT_EQ(s.Generation(), 4u);
  ASSERT_FALSE(s.UnsealBytes(std::string_view{}).has_value());
  EXPECT_TRUE(s.Sealed());
  EXPECT_EQ(s.Generation(), 4u);
}

// --- Conditional unseal -------------------------------------------------

TEST(UnsealIfUnchanged, InstallsAfterCallbackAcceptsTheDerivedKey) {
  State s;
  // Sealing a new state moves it to generation 1, and that is the generation the conditional
  // unseal is given.
  s.Seal();
  const std::uint64_t gen = s.Generation();
  Bytes seen;
  bool sealedDuringCallback = false;
  auto st = s.UnsealBytesIfUnchanged(kHexKey, gen, [&](ByteView key) -> Status {
    // The callback gets the derived 32-byte key, and the node is still sealed at gen while the
    // callback runs.
    seen = ToVec(key);
    // The callback runs without the lock: reading the state must not block.
    sealedDuringCallback = s.Sealed() && s.Generation() == gen;
    return Ok();
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(seen, Unhex(kHexKey));
  EXPECT_TRUE(sealedDuringCallback);
  EXPECT_FALSE(s.Sealed());
  // Once the callback returns Ok the key is installed and the generation moves on by one.
  EXPECT_EQ(s.Generation(), gen + 1);
  auto rec = s.Encrypt(std::string_view("p"));
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(Verify(Unhex(kHexKey), *rec).has_value());

  // Without a callback the key is installed untested.
  State t;
  // A null callback skips the check. A fresh state is sealed at generation 0, so the key goes in
  // and the generation becomes 1.
  ASSERT_TRUE(t.UnsealBytesIfUnchanged(kOtherHexKey, 0, nullptr).has_value());
  EXPECT_FALSE(t.Sealed());
  EXPECT_EQ(t.Generation(), 1u);
}

TEST(UnsealIfUnchanged, RefusedWhenTheStateMovedOn) {
  // The generation was read before an operator unsealed: the operator's key
  // stays in place.
  State s;
  // Trace: before is 0; the operator unseal makes it 1; the later Seal makes it 2. No refused
  // conditional unseal changes the generation.
  const std::uint64_t before = s.Generation();
  ASSERT_TRUE(s.UnsealBytes(kHexKey).has_value());
  auto rec = s.Encrypt(std::string_view("operator data"));
  ASSERT_TRUE(rec.has_value());
  auto st = s.UnsealBytesIfUnchanged(kOtherHexKey, before, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kErrSealChanged));
  EXPECT_EQ(st.error().message(), "the seal state changed while the operation was in flight");
  EXPECT_FALSE(s.Sealed());
  EXPECT_EQ(s.Generation(), before + 1);
  auto pt = s.Decrypt(*rec);
  ASSERT_TRUE(pt.has_value());
  EXPECT_EQ(pt->view(), "operator data");

  // Unsealed at the very generation given: still refused, the node must be
  // sealed to take the key.
  auto st2 = s.UnsealBytesIfUnchanged(kOtherHexKey, s.Generation(), nullptr);
  ASSERT_FALSE(st2.has_value());
  EXPECT_TRUE(st2.error().Is(kErrSealChanged));
  EXPECT_TRUE(s.Decrypt(*rec).has_value());

  // Sealed again, but later than the generation read: refused.
  s.Seal();
  auto st3 = s.UnsealBytesIfUnchanged(kHexKey, before, nullptr);
  ASSERT_FALSE(st3.has_value());
  EXPECT_TRUE(st3.error().Is(kErrSealChanged));
  EXPECT_TRUE(s.Sealed());
  EXPECT_EQ(s.Generation(), before + 2);

  // An operator unseal that lands while the callback runs wins as well.
  State r;
  const std::uint64_t g = r.Generation();
  // The unseal inside the callback moves the generation to g + 1, so the generation check after
  // the callback fails and kHexKey stays installed.
  auto st4 = r.UnsealBytesIfUnchanged(kOtherHexKey, g, [&](ByteView) -> Status {
    EXPECT_TRUE(r.UnsealBytes(kHexKey).has_value());
    return Ok();
  });
  ASSERT_FALSE(st4.has_value());
  EXPECT_TRUE(st4.error().Is(kErrSealChanged));
  EXPECT_EQ(r.Generation(), g + 1);
  auto rec2 = r.Encrypt(std::string_view("z"));
  ASSERT_TRUE(rec2.has_value());
  EXPECT_TRUE(Verify(Unhex(kHexKey), *rec2).has_value());
}

// An error that is not of kind kErrKeyUnchecked is wrapped with the stale-file message under
// kErrKeyMismatch; a kErrKeyUnchecked error, bare or wrapped, comes back unchanged. Neither kind
// of failure counts as kErrSealChanged.
TEST(UnsealIfUnchanged, CallbackFailures) {
  struct Case {
    const char* name;
    Error err;
    std::string want_message;
    bool mismatch;  // wrapped under the mismatch kind, else passed through
  };
  const std::vector<Case> cases = {
      {"rejected", Error("record pki/ca does not open"),
       "the unwrapped key does not open this node's data (stale wrapped file?): record pki/ca does not open",
       true},
      {"rejected with a kind", Errorf("the key does not open this record: %w", kErrAuthFailed),
       "the unwrapped key does not open this node's data (stale wrapped file?): the key does not open "
       "this record: cipher: message authentication failed",
       true},
      {"not checked", Error(kErrKeyUnchecked), "the key was not checked against this node's data", false},
      {"not checked, wrapped", Errorf("%w: no sealed record yet", kErrKeyUnchecked),
       "the key was not checked against this node's data: no sealed record yet", false},
  };
  for (const Case& c : cases) {
    State s;
    ASSERT_TRUE(s.UnsealBytes(kHexKey).has_value());
    // Unseal then Seal leaves the state sealed at generation 2, which is the generation the
    // conditional unseal is given.
    s.Seal();
    const std::uint64_t gen = s.Generation();
    int calls = 0;
    // The callback must be called exactly once, and its failure must leave the state sealed and
    // the generation unchanged.
    auto st = s.UnsealBytesIfUnchanged(kOtherHexKey, gen, [&](ByteView) -> Status {
      ++calls;
      return Fail(c.err);
    });
    EXPECT_EQ(calls, 1) << c.name;
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.want_message) << c.name;
    EXPECT_EQ(st.error().Is(kErrKeyMismatch), c.mismatch) << c.name;
    EXPECT_EQ(st.error().Is(kErrKeyUnchecked), !c.mismatch) << c.name;
    EXPECT_FALSE(st.error().Is(kErrSealChanged)) << c.name;
    // State unchanged.
    EXPECT_TRUE(s.Sealed()) << c.name;
    EXPECT_EQ(s.Generation(), gen) << c.name;
    EXPECT_EQ(s.Encrypt(std::string_view("x")).error().message(), "sealed") << c.name;
  }
}

TEST(UnsealIfUnchanged, EmptyMaterialFailsBeforeTheCallback) {
  State s;
  bool called = false;
  // Empty material fails first: the callback never runs, and the new state stays sealed at 0.
  auto st = s.UnsealBytesIfUnchanged(std::string_view{}, 0, [&](ByteView) -> Status {
    called = true;
    return Ok();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "empty unseal material");
  EXPECT_FALSE(called);
  EXPECT_TRUE(s.Sealed());
  EXPECT_EQ(s.Generation(), 0u);
}

// --- Concurrency --------------------------------------------------------

// Workers encrypt and decrypt while another thread seals and unseals with
// two different keys. Every outcome must be a success with the right
// plaintext, "sealed", or an authentication failure (record made under the
// other key); never a crash, a torn key, or a wrong plaintext.
TEST(State, ConcurrentUseWithSealAndUnseal) {
  State s;
  ASSERT_TRUE(s.UnsealBytes(kHexKey).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, sealedSeen{0}, authSeen{0}, bad{0};
  // Set when a worker reaches kMaxRounds before the sealer is done, which ends that worker and
  // fails the test below.
  std::atomic<bool> starved{false};
  constexpr int kMaxRounds = 100000;

  auto worker = [&](int id) {
    // Each worker uses a payload of its own length (id * 100 extra bytes), so a plaintext from
    // another worker could never count as ok.
    std::string pt = "payload-" + std::to_string(id) + std::string(static_cast<std::size_t>(id) * 100, 'q');
    std::vector<Bytes> old;
    // Run until the sealer is done, then a few rounds on the final key. The
    // cap ends the test should the sealer starve behind the readers.
    for (int after = 0, round = 0; after < 10; ++round) {
      if (stop.load()) {
        ++after;
      } else if (round == kMaxRounds) {
        starved = true;
        break;
      }
      auto rec = s.Encrypt(pt);
      if (rec) {
        old.push_back(*rec);
        // Only the 8 newest records are kept, and every round tries to open all of them.
        if (old.size() > 8) old.erase(old.begin());
      } else if (rec.error().message() == "sealed") {
        ++sealedSeen;
      } else {
        ++bad;
      }
      for (const Bytes& r : old) {
        auto d = s.Decrypt(r);
        if (d) {
          if (d->view() == pt) {
            ++ok;
          } else {
            ++bad;
          }
        } else if (d.error().message() == "sealed") {
          ++sealedSeen;
        } else if (d.error().Is(kErrAuthFailed)) {
          ++authSeen;
        } else {
          ++bad;
        }
      }
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back(worker, i);
  std::thread sealer([&] {
    // The sealer cycles through seal, conditional unseal with kHexKey, unseal with kOtherHexKey
    // and unseal with kHexKey; each of the 300 steps changes the generation by one.
    for (int i = 0; i < 300; ++i) {
      switch (i % 4) {
        case 0:
          s.Seal();
          break;
        case 1:
          // This thread is the only one changing the state: the conditional
          // unseal must take.
          if (!s.UnsealBytesIfUnchanged(kHexKey, s.Generation(), nullptr)) ++bad;
          break;
        case 2:
          if (!s.UnsealBytes(kOtherHexKey)) ++bad;
          break;
        case 3:
          if (!s.UnsealBytes(kHexKey)) ++bad;
          break;
      }
    }
    // Ending with Seal then unseal with kHexKey leaves the final key known; the workers then run
    // their last rounds on it after stop is set.
    s.Seal();
    if (!s.UnsealBytes(kHexKey)) ++bad;
    stop.store(true);
  });
  // The sealer is joined first; each worker stops on its own after 10 rounds once stop is true.
  sealer.join();
  for (auto& t : workers) t.join();
  EXPECT_FALSE(starved.load()) << "seal and unseal waited behind a stream of readers";
  EXPECT_EQ(bad.load(), 0);
  // At least one decrypt must have given back the right plaintext, so the run cannot pass with
  // only sealed or auth results.
  EXPECT_GT(ok.load(), 0);
  EXPECT_EQ(s.Generation(), 303u);  // 1 + 300 + 2
}

}  // namespace
}  // namespace tavik::seal
