/*
 * Tests for the admin token file and bearer-header checks: LoadAdminAuth reads one hex digest per
 * line into AdminAuth, HashToken makes the digest a token is compared by, and Check matches an
 * Authorization header against the loaded set. Each AdminAuthTest case gets its own temporary
 * directory, and Write always puts the content in the same "hashes" file there. As a result, cases
 * in a loop each replace the last one's file. Load errors are checked as the file's path followed
 * by a fixed suffix.
 */
#include "api/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tavik::api {
namespace {

class AdminAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavik-auth-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl holds the real directory name
    // afterwards; a failing ASSERT here stops the test before dir_ is used.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& content, mode_t mode = 0600) {
    const std::string path = dir_ + "/hashes";
    // The temporary ofstream is flushed and closed at the end of this statement, so the chmod
    // below and the later load see the full content.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_;
};

TEST(HashToken, IsLowerCaseHexSHA256) {
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(AdminAuthTest, LoadsCommentsBlankLinesAndUpperCaseDigests) {
  const std::string token = "s3cret-token";
  std::string upper = HashToken(token);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The file mixes a comment line, CRLF endings, a blank line, padding spaces and an upper-case
  // digest; the size check of 2 shows the comment and blank lines are skipped and the padded
  // upper-case line is accepted.
  auto auth = LoadAdminAuth(Write("# operators\r\n\n  " + upper + "  \r\n" + HashToken("other") + "\n"));
  ASSERT_TRUE(auth) << auth.error().message();
  ASSERT_EQ(auth->hashes().size(), 2u);
  auto actor = auth->Check("Bearer " + token);
  ASSERT_TRUE(actor);
  // The actor is named by the first 12 hex characters of the token's digest.
  EXPECT_EQ(actor->String(), "admin:" + HashToken(token).substr(0, 12));
}

TEST_F(AdminAuthTest, FileErrors) {
  const std::string good = HashToken("t");
  struct Case {
    std::string content;
    mode_t mode;
    std::string suffix;  // message after the path
  };
  const std::vector<Case> cases = {
      {"# comment\n" + good.substr(1) + "\n", 0600, " line 2: expected a hex SHA-256"},
      {good + "\n" + good + "00\n", 0600, " line 2: expected a hex SHA-256"},
      {good + " extra\n", 0600, " line 1: expected a hex SHA-256"},
      {"zz" + good.substr(2) + "\n", 0600, " line 1: expected a hex SHA-256"},
      {"# only\n#comments\n\n", 0600, ": no token hashes"},
      {"", 0600, ": no token hashes"},
      {good + "\n" + std::string(70000, 'a') + "\n", 0600, ": line 2 is longer than 65536 bytes"},
      {good + "\n", 0640, " is mode -rw-r-----; it must not be accessible by group or others (chmod 600 it)"},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.content, c.mode);
    auto auth = LoadAdminAuth(path);
    ASSERT_FALSE(auth) << c.suffix;
    EXPECT_EQ(auth.error().message(), path + c.suffix);
  }
}

TEST(AdminAuthCheck, HeaderForms) {
  const std::string token = "tok";
  AdminAuth::Digest d{};
  const std::string hex = HashToken(token);
  // Turns the 64-character hex digest into 32 bytes, one pair of characters per byte; for example
  // the pair "ff" becomes 255.
  for (std::size_t i = 0; i < 32; ++i) d[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  // The token's digest is the second of two entries, so a match is not only found in the first
  // slot.
  const AdminAuth auth({AdminAuth::Digest{}, d});
  struct Case {
    std::optional<std::string> header;
    bool ok;
  };
  // The scheme is case-sensitive and must be followed by exactly one space and a non-empty token
  // with no trailing whitespace.
  const std::vector<Case> cases = {
      {"Bearer tok", true},
      {std::nullopt, false},
      {"bearer tok", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"Bearer  tok", false},
      {"Bearer tok ", false},
      {"Basic tok", false},
      {"Bearer other", false},
  };
  for (const auto& c : cases) {
    auto got = c.header ? auth.Check(std::string_view(*c.header)) : auth.Check(std::nullopt);
    EXPECT_EQ(got.has_value(), c.ok) << (c.header ? *c.header : "<none>");
  }
  // An AdminAuth with no digests refuses every header.
  EXPECT_FALSE(AdminAuth({}).Check("Bearer tok"));
}

}  // namespace
}  // namespace tavik::api
