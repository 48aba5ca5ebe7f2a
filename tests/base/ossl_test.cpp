/*
 * Exercises the OpenSSL helper layer against OpenSSL's own calls. It covers SHA-256 in its
 * returning and caller-buffer forms, byte comparison, random filling, conversion of the OpenSSL
 * error queue into an Error, RAII ownership of a certificate stack, and the cached AES-256-GCM
 * handle. The error-queue test clears the queue first so that it starts from a known state.
 */
#include "base/ossl.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <string>

#include "base/encoding.h"

namespace tavik::ossl {
namespace {

TEST(Ossl, Sha256KnownDigests) {
  struct Case {
    std::string in;
    const char* hex;
  };
  // Each input goes through both Sha256 and Sha256Into, so the two forms must produce the same hex
  // text; the empty string covers a zero-length span.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexEncode(Sha256(AsBytes(c.in))), c.hex) << c.in;
    std::uint8_t out[kSha256Size] = {};
    Sha256Into(AsBytes(c.in), out);
    EXPECT_EQ(HexEncode(ByteView(out)), c.hex) << c.in;
  }
}

TEST(Ossl, ConstantTimeEqual) {
  const Bytes a = {1, 2, 3, 4};
  Bytes last = a;
  // The last byte differs only in its top bit and the first only in its low bit, so a difference
  // at either end and in either bit position must be detected.
  last.back() ^= 0x80;
  Bytes first = a;
  first.front() ^= 0x01;
  EXPECT_TRUE(ConstantTimeEqual(a, Bytes{1, 2, 3, 4}));
  EXPECT_TRUE(ConstantTimeEqual(ByteView{}, ByteView{}));
  EXPECT_FALSE(ConstantTimeEqual(a, last));
  EXPECT_FALSE(ConstantTimeEqual(a, first));
  // The length check applies in both argument orders, including an empty left side at the next
  // line.
  EXPECT_FALSE(ConstantTimeEqual(a, Bytes{1, 2, 3}));  // a prefix is not equal
  EXPECT_FALSE(ConstantTimeEqual(Bytes{}, a));
}

TEST(Ossl, RandomBytesFillsTheWholeBuffer) {
  // Over 4 KiB, every 64-byte slice being all zero is not a chance outcome.
  Bytes buf(4096, 0);
  ASSERT_TRUE(RandomBytes(buf).has_value());
  for (std::size_t off = 0; off < buf.size(); off += 64) {
    EXPECT_TRUE(std::any_of(buf.begin() + static_cast<long>(off), buf.begin() + static_cast<long>(off + 64),
                            [](std::uint8_t b) { return b != 0; }))
        << off;
  }
  // A second independent fill must differ from the first; two equal 4 KiB outputs would mean
  // repeated output.
  Bytes other(4096, 0);
  ASSERT_TRUE(RandomBytes(other).has_value());
  EXPECT_NE(buf, other);
  // An empty span is a success, not an error.
  EXPECT_TRUE(RandomBytes(std::span<std::uint8_t>{}).has_value());
}

TEST(Ossl, OpenSSLErrorDrainsTheQueue) {
  // With nothing queued, the message is the context alone, with no ": " suffix.
  ERR_clear_error();
  EXPECT_EQ(OpenSSLError("nothing queued").message(), "nothing queued");

  // PEM armour around text that is not base64 makes PEM_read_bio_X509 fail and queue at least one
  // error, which the ASSERT_NE confirms before OpenSSLError runs.
  const std::string junk = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  BioPtr bio(BIO_new_mem_buf(junk.data(), static_cast<int>(junk.size())));
  ASSERT_TRUE(bio);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_FALSE(cert);
  ASSERT_NE(ERR_peek_error(), 0u);
  const Error e = OpenSSLError("parse certificate");
  // rfind with position 0 is a prefix test; the size check proves that error text follows the
  // "context: " part.
  EXPECT_EQ(e.message().rfind("parse certificate: ", 0), 0u) << e.message();
  EXPECT_GT(e.message().size(), std::string("parse certificate: ").size());
  // OpenSSLError must empty the queue, so a later unrelated failure is not reported with these
  // stale entries.
  EXPECT_EQ(ERR_peek_error(), 0u) << "queue left behind";
}

TEST(Ossl, CertificateStackFreesItsElements) {
  // Leaks here are caught by the sanitizer build's leak checker.
  X509StackPtr stack(sk_X509_new_null());
  ASSERT_TRUE(stack);
  for (int i = 0; i < 3; ++i) {
    X509Ptr c(X509_new());
    ASSERT_TRUE(c);
    // sk_X509_push returns the new element count on success; after the release, only the
    // X509StackPtr deleter can free the three certificates.
    ASSERT_GT(sk_X509_push(stack.get(), c.get()), 0);
    (void)c.release();  // the stack owns it now
  }
  EXPECT_EQ(sk_X509_num(stack.get()), 3);
}

TEST(Ossl, Aes256GcmIsFetchedOnce) {
  const EVP_CIPHER* c = Aes256Gcm();
  ASSERT_NE(c, nullptr);
  // A second call returning the same pointer shows the cipher is fetched once and cached; the next
  // lines pin a 32-byte key and a 12-byte IV.
  EXPECT_EQ(Aes256Gcm(), c);
  EXPECT_EQ(EVP_CIPHER_get_key_length(c), 32);
  EXPECT_EQ(EVP_CIPHER_get_iv_length(c), 12);
}

}  // namespace
}  // namespace tavik::ossl
