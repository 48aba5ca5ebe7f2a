// Loading and reloading the certificate and key of a TLS listener.
#include "tlsutil/certreloader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/tempdir.h"
#include "support/testca.h"

namespace tavik::tlsutil {
namespace {

using testutil::KeyType;

// Returns the modification time with nanoseconds; a failed stat is recorded as a test failure and
// yields zeros.
struct timespec MTime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

// Sets both access and modification time to t; flag 0 follows symlinks.
void SetMTime(const std::string& path, struct timespec t) {
  const struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

off_t Size(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_size;
}

// A clock the test moves by hand.
struct FakeClock {
  // The count sits behind a shared_ptr so that the clock functions handed out by fn keep reading
  // it after this copy is gone, and so that Advance on a const FakeClock moves all of them. It
  // starts at zero.
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
  CertReloader::Clock fn() const {
    auto p = ns;
    return [p] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(p->load())); };
  }
  void Advance(std::chrono::nanoseconds d) const { ns->fetch_add(d.count()); }
};

class ReloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // dir_ is created before SetUp runs, so a failed mkdtemp is reported here.
    ASSERT_TRUE(dir_.ok()) << dir_.error();
    // Ed25519 throughout: certificates of the same shape have the same size,
    // so tests can change the modification time alone.
    auto ca = testutil::TestCA::New("reload root", KeyType::kEd25519);
    ASSERT_TRUE(ca) << ca.error().message();
    ca_.emplace(std::move(*ca));
  }

  // Only the common name varies between mints, so files from names of equal length have the same
  // size but different content.
  testutil::Issued Mint(const std::string& cn) {
    testutil::CertSpec tmpl;
    tmpl.common_name = cn;
    tmpl.dns = {"localhost"};
    tmpl.server_auth = true;
    tmpl.key_type = KeyType::kEd25519;
    auto issued = ca_->Issue(tmpl);
    EXPECT_TRUE(issued) << issued.error().message();
    return std::move(*issued);
  }

  // Writes the pair as api.crt / api.key.
  testutil::CertFiles Put(const testutil::Issued& issued) {
    auto files = issued.WriteFiles(dir_.path(), "api");
    EXPECT_TRUE(files) << files.error().message();
    return *files;
  }

  std::shared_ptr<CertReloader> NewReloader(const FakeClock& clock) {
    // Every reloader built here uses kRecheck and the test's fake clock, so time passes only when
    // a test advances it.
    auto r = CertReloader::New(dir_.Join("api.crt"), dir_.Join("api.key"),
                               CertReloader::Options{kRecheck, clock.fn()});
    EXPECT_TRUE(r) << r.error().message();
    // On failure the test is marked failed and callers receive a null pointer.
    return r ? *r : nullptr;
  }

  std::string ServedCN(CertReloader& r) {
    auto c = r.GetCertificate();
    EXPECT_TRUE(c) << c.error().message();
    return c ? testutil::CommonName((*c)->leaf.get()) : "";
  }

  testutil::TempDir dir_{"tlsutil"};
  std::optional<testutil::TestCA> ca_;
};

TEST_F(ReloaderTest, FirstLoadFailuresNameTheFiles) {
  const auto good = Mint("good");
  const auto other = Mint("other");
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  // An AES-encrypted PKCS#8 copy of a valid key, which is expected to be reported as a parse
  // failure.
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), good.key.get(), EVP_aes_128_cbc(), nullptr, 0,
                                         nullptr, const_cast<char*>("secret")),
            1);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  const std::string encrypted_key(data, static_cast<std::size_t>(n));

  struct Case {
    std::string name;
    std::optional<std::string> cert;  // nullopt: file absent
    std::optional<std::string> key;
    std::string reason;  // expected part of the message after the file names
  };
  // Each case writes c.crt and c.key, or leaves one absent. The first load is expected to fail
  // with a message that names both files and then gives the reason.
  const Case cases[] = {
      {"missing cert", std::nullopt, good.key_pem, "no such file or directory"},
      {"missing key", good.chain_pem, std::nullopt, "no such file or directory"},
      {"empty cert", "", good.key_pem, "no certificate found in "},
      {"cert is not PEM", "hello\n", good.key_pem, "no certificate found in "},
      {"cert holds only a key", good.key_pem, good.key_pem, "no certificate found in "},
      {"empty key", good.chain_pem, "", "no private key found in "},
      {"key holds only a certificate", good.chain_pem, good.chain_pem, "no private key found in "},
      {"mismatched key", good.chain_pem, other.key_pem, "private key does not match"},
      {"encrypted key", good.chain_pem, encrypted_key, "parse private key"},
      {"corrupt certificate body",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", good.key_pem,
       "parse certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cert = dir_.Join("c.crt");
    const std::string key = dir_.Join("c.key");
    // Both files are removed first so that files from one case never carry into the next.
    std::filesystem::remove(cert);
    std::filesystem::remove(key);
    if (c.cert) {
      ASSERT_TRUE(dir_.WriteFile("c.crt", *c.cert));
    }
    if (c.key) {
      ASSERT_TRUE(dir_.WriteFile("c.key", *c.key));
    }
    auto r = NewCertReloader(cert, key);
    ASSERT_FALSE(r);
    const std::string& msg = r.error().message();
    // rfind from position 0 tests for a prefix: the message must start with "load certificate
    // <cert> / key <key>: ".
    EXPECT_EQ(msg.rfind("load certificate " + cert + " / key " + key + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
  }
}

TEST_F(ReloaderTest, RefusesFilesThatAreNotRegular) {
  const auto good = Mint("good");
  Put(good);
  const std::string fifo = dir_.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO with no writer would block a plain read forever.
  auto r = NewCertReloader(dir_.Join("api.crt"), fifo);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is not a regular file"), std::string::npos)
      << r.error().message();
}

TEST_F(ReloaderTest, LoadsChainInFileOrder) {
  auto inter = ca_->NewIntermediate("reload intermediate", KeyType::kEd25519);
  ASSERT_TRUE(inter) << inter.error().message();
  auto leaf = inter->IssueServer("leaf");
  ASSERT_TRUE(leaf) << leaf.error().message();
  auto files = leaf->WriteFiles(dir_.path(), "chain");
  ASSERT_TRUE(files);
  // The chain file holds the leaf and then the intermediate, with no root, so exactly one chain
  // entry is expected after the leaf.
  auto pair = LoadX509KeyPair(files->cert, files->key);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(testutil::CommonName((*pair)->leaf.get()), "leaf");
  ASSERT_EQ(sk_X509_num((*pair)->chain.get()), 1);
  EXPECT_EQ(testutil::CommonName(sk_X509_value((*pair)->chain.get(), 0)), "reload intermediate");
}

TEST_F(ReloaderTest, KeepsServingTheSameCertificateWhileFilesAreUnchanged) {
  Put(Mint("one"));
  FakeClock clock;
  auto r = NewReloader(clock);
  ASSERT_TRUE(r);
  auto a = r->GetCertificate();
  // 59 seconds of fake time with untouched files must return the very same object, compared by
  // pointer.
  clock.Advance(std::chrono::seconds(59));
  auto b = r->GetCertificate();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
}

TEST_F(ReloaderTest, ReloadsWhenTheStampChanges) {
  const auto one = Put(Mint("one"));
  FakeClock clock;
  auto r = NewReloader(clock);
  ASSERT_TRUE(r);
  EXPECT_EQ(ServedCN(*r), "one");
  const auto t_cert = MTime(one.cert);
  const auto t_key = MTime(one.key);
  // Takes the later of the two modification times, comparing seconds first and then nanoseconds.
  const auto newest = (t_cert.tv_sec > t_key.tv_sec ||
                       (t_cert.tv_sec == t_key.tv_sec && t_cert.tv_nsec > t_key.tv_nsec))
                          ? t_cert
                          : t_key;
  const auto size = Size(one.cert) + Size(one.key);

  // Same sizes, the later modification time one nanosecond later: reloaded.
  auto two = Put(Mint("two"));
  ASSERT_EQ(Size(two.cert) + Size(two.key), size) << "same-shaped certificates should be the same size";
  struct timespec later = newest;
  // Adds one nanosecond and carries into seconds at 10^9, so {5, 999999999} becomes {6, 0}.
  if (++later.tv_nsec == 1000000000) {
    later.tv_nsec = 0;
    ++later.tv_sec;
  }
  // The certificate gets exactly the old latest time and the key gets one nanosecond more, so the
  // stamp moves by the smallest possible step.
  SetMTime(two.cert, newest);
  SetMTime(two.key, later);
  EXPECT_EQ(ServedCN(*r), "two");

  // Same modification times, different total size: reloaded.
  auto longer = Put(Mint("a longer common name"));
  SetMTime(longer.cert, newest);
  SetMTime(longer.key, later);
  EXPECT_EQ(ServedCN(*r), "a longer common name");
}

TEST_F(ReloaderTest, RereadsAfterTheRecheckIntervalEvenWithTheSameStamp) {
  const auto one = Put(Mint("one"));
  const auto t_cert = MTime(one.cert);
  const auto t_key = MTime(one.key);
  FakeClock clock;
  auto r = NewReloader(clock);
  ASSERT_TRUE(r);

  // New content under the very same stamp.
  auto two = Put(Mint("two"));
  ASSERT_EQ(Size(two.cert), Size(one.cert));
  ASSERT_EQ(Size(two.key), Size(one.key));
  SetMTime(two.cert, t_cert);
  SetMTime(two.key, t_key);

  // One nanosecond short of the interval, the old certificate is still served; reaching the
  // interval exactly must reread the files and find the new content.
  clock.Advance(kRecheck - std::chrono::nanoseconds(1));
  EXPECT_EQ(ServedCN(*r), "one");
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(ServedCN(*r), "two");
}

TEST_F(ReloaderTest, KeepsTheLastGoodCertificateWhenFilesBreakOrVanish) {
  Put(Mint("good"));
  FakeClock clock;
  auto r = NewReloader(clock);
  ASSERT_TRUE(r);
  auto first = r->GetCertificate();
  ASSERT_TRUE(first);

  const auto other = Mint("other");
  struct Breakage {
    std::string name;
    std::function<void()> apply;
  };
  // Each breakage follows a fresh good load, and the rechecks after it must keep returning that
  // same object.
  const Breakage breakages[] = {
      {"both deleted",
       [&] {
         std::filesystem::remove(dir_.Join("api.crt"));
         std::filesystem::remove(dir_.Join("api.key"));
       }},
      {"key deleted", [&] { std::filesystem::remove(dir_.Join("api.key")); }},
      {"garbage key", [&] { ASSERT_TRUE(dir_.WriteFile("api.key", "not a key\n")); }},
      {"key of another certificate", [&] { ASSERT_TRUE(dir_.WriteFile("api.key", other.key_pem)); }},
      {"empty certificate", [&] { ASSERT_TRUE(dir_.WriteFile("api.crt", "")); }},
  };
  for (const auto& b : breakages) {
    SCOPED_TRACE(b.name);
    // Writing the files and then advancing a full interval makes sure the good pair is loaded
    // before it is broken.
    Put(Mint("good again"));
    clock.Advance(kRecheck);
    auto good = r->GetCertificate();
    ASSERT_TRUE(good);
    ASSERT_EQ(testutil::CommonName((*good)->leaf.get()), "good again");
    b.apply();
    // Two rechecks in a row show that the old certificate survives repeated failed reloads, not
    // just the first.
    for (int i = 0; i < 2; ++i) {
      clock.Advance(kRecheck);
      auto got = r->GetCertificate();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->get(), good->get());
    }
  }
  // Files back: taken up at once.
  Put(Mint("restored"));
  EXPECT_EQ(ServedCN(*r), "restored");
}

// Readers racing a writer never get a certificate paired with another
// certificate's key, even though the two files are replaced one at a time.
TEST_F(ReloaderTest, ConcurrentReadersNeverSeeAHalfReplacedPair) {
  Put(Mint("start"));
  auto r = CertReloader::New(dir_.Join("api.crt"), dir_.Join("api.key"),
                             CertReloader::Options{std::chrono::seconds(0), {}});
  ASSERT_TRUE(r) << r.error().message();
  std::vector<testutil::Issued> pool;
  for (int i = 0; i < 4; ++i) pool.push_back(Mint("cert " + std::to_string(i)));

  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::atomic<int> failures{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto c = (*r)->GetCertificate();
        if (!c) {
          failures.fetch_add(1);
          continue;
        }
        // X509_check_private_key returns 1 only when the key matches the leaf's public key; any
        // other result counts as a mismatched pair.
        if (X509_check_private_key((*c)->leaf.get(), (*c)->key.get()) != 1) mismatches.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  // 200 replacements cycle through the four pairs. The certificate is written before the key, each
  // by rename, so between the two writes the files on disk do not match.
  for (int i = 0; i < 200; ++i) {
    const auto& next = pool[static_cast<std::size_t>(i) % pool.size()];
    ASSERT_TRUE(testutil::WriteFile(dir_.Join("api.crt"), next.chain_pem, 0644));
    ASSERT_TRUE(testutil::WriteFile(dir_.Join("api.key"), next.key_pem, 0600));
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  // At least one successful read must have happened, otherwise the zero counts below would prove
  // nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tavik::tlsutil
