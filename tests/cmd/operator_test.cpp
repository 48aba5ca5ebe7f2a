// The admin HTTP layer of the client commands (token header, the cleartext
// rule, redirects, reply bodies), secret files, and the generators.
#include "cmd/operator.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "api/auth.h"
#include "cmd/fake_server.h"
#include "support/tempdir.h"

namespace tavik::cmd {
namespace {

using testing::FakeServer;

// Tests the client commands' admin HTTP helpers, secret-file handling and the operator generators
// against a FakeServer and a fresh temporary directory per test. OperatorTest supplies the
// directory and a Token helper that writes a token file with chosen content and mode, while
// ReadAll and ModeOf read back what the code under test left on disk. The checks cover several
// paths: writeNewSecret creating 0600 files and refusing existing paths and symbolic links,
// readSecretFile trimming and rejecting loose modes, and withAdminToken applying the cleartext
// rule before it reads the token file. Further tests cover how adminCall turns reply bodies and
// redirects into results, and the exit codes and output of cmdOperator.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Masking with 0777 keeps only the permission bits, so a regular file created 0600 compares as
// 0600 rather than 0100600; a failed stat is recorded as a test failure and the zeroed struct then
// yields 0.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<unsigned>(st.st_mode & 0777);
}

class OperatorTest : public ::testing::Test {
 protected:
  // Every test writes into this directory, so a failed creation stops the test before any of its
  // file checks run.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  // The default content has a trailing newline and mode 0600, which the tests expect
  // readSecretFile to accept; ReadSecretFile passes 0644 to provoke the permission error.
  std::string Token(const std::string& content = "tok-123\n", unsigned mode = 0600) {
    auto p = dir_.WriteFile("token", content, mode);
    EXPECT_TRUE(p) << p.error().message();
    return *p;
  }
  testutil::TempDir dir_{"operator"};
};

// Refusing an existing path is what lets the generators below fail without touching a key written
// earlier.
TEST_F(OperatorTest, WriteNewSecretNeverReplacesAFile) {
  const std::string path = dir_.Join("key");
  ASSERT_TRUE(writeNewSecret(path, "first\n"));
  EXPECT_EQ(ReadAll(path), "first\n");
  EXPECT_EQ(ModeOf(path), 0600u);

  auto again = writeNewSecret(path, "second\n");
  ASSERT_FALSE(again);
  // The second call must fail with an "open PATH: file exists" message and leave the first content
  // untouched.
  EXPECT_EQ(again.error().message(), "open " + path + ": file exists");
  EXPECT_EQ(ReadAll(path), "first\n");

  // Not through a symbolic link to somewhere else either.
  const std::string target = dir_.Join("target");
  const std::string link = dir_.Join("link");
  // The link points at a path that does not exist yet, so an open that followed the link would
  // create target; the next check proves nothing was created there.
  std::filesystem::create_symlink(target, link);
  EXPECT_FALSE(writeNewSecret(link, "x"));
  EXPECT_FALSE(std::filesystem::exists(target));

  // A missing parent directory is reported as an error rather than being created.
  EXPECT_FALSE(writeNewSecret(dir_.Join("no/such/dir/key"), "x"));
}

TEST_F(OperatorTest, WriteNewSecretRemovesAFileItCouldNotWrite) {
  // A file size limit makes the write fail part-way.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // With SIGXFSZ ignored, going over the size limit makes the write fail with an error instead of
  // killing the test process; the previous handler is put back right after the call.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit drops to 4 bytes, so the 17-byte secret fails part-way and the limit can
  // be raised back to its old value without privilege.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string path = dir_.Join("partial");
  auto st = writeNewSecret(path, "0123456789abcdef\n");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  // Assertions come only after the limit and handler are restored, since an early return here
  // would leave later tests with a 4-byte file limit.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("write " + path + ": ")) << st.error().message();
  // The partial file must be removed, and the error must start with "write PATH: ".
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(OperatorTest, ReadSecretFile) {
  // Surrounding blank lines and spaces are trimmed: "\n  tok-123 \n\n" reads as "tok-123".
  EXPECT_EQ(readSecretFile(Token("\n  tok-123 \n\n"))->view(), "tok-123");
  auto loose = readSecretFile(Token("tok\n", 0644));
  ASSERT_FALSE(loose);
  EXPECT_NE(loose.error().message().find("chmod 600"), std::string::npos) << loose.error().message();
  // A file holding only whitespace counts as no secret and is an error.
  auto blank = readSecretFile(Token(" \n"));
  ASSERT_FALSE(blank);
  EXPECT_FALSE(readSecretFile(dir_.Join("absent")));
}

// Each case pairs a base URL with a token file and the header or error prefix expected from
// withAdminToken.
TEST_F(OperatorTest, WithAdminToken) {
  const std::string token = Token();
  const std::string absent = dir_.Join("absent");
  const std::string cleartext =
      "\"http://vault.example:8200\" must be an https:// URL: a credential must not cross the network in "
      "cleartext (http:// is allowed only to a literal loopback address: 127.0.0.0/8 or ::1)";
  struct Case {
    std::string base;
    std::string file;
    std::string want_header;  // "" when none is set
    std::string want_error;   // "" for success; a prefix otherwise
  };
  const Case cases[] = {
      {"http://vault.example:8200", "", "", ""},  // no token: no rule, no header
      {"http://127.0.0.1:8200", token, "Bearer tok-123", ""},
      {"http://127.1.2.3:8200", token, "Bearer tok-123", ""},
      {"http://[::1]:8200", token, "Bearer tok-123", ""},
      {"https://vault.example:8200", token, "Bearer tok-123", ""},
      // The URL is checked before the file is read.
      {"http://vault.example:8200", absent, "", cleartext},
      {"http://localhost:8200", absent, "", "\"http://localhost:8200\" must be an https:// URL"},
      {"https://127.0.0.1:8200", absent, "", "open " + absent + ": no such file or directory"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.base + " " + tc.file);
    httpclient::Request req{"POST", tc.base + "/v1/sys/seal"};
    auto st = withAdminToken(req, tc.base, tc.file);
    if (tc.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(tc.want_error)) << st.error().message();
    }
    // Checked on failures too: a refused call must leave no Authorization header on the request.
    EXPECT_EQ(req.Header("Authorization"), tc.want_header);
  }
}

TEST_F(OperatorTest, AdminCallRepliesAndErrors) {
  FakeServer srv([](api::ResponseWriter& w, api::Request& r) {
    if (r.Path() == "/ok") {
      w.Write("  {\"sealed\":true}\n\n");
    } else if (r.Path() == "/denied") {
      w.WriteHeader(401);
      w.Write("{\"error\":\"admin bearer token required\"}\n");
    } else if (r.Path() == "/empty") {
      w.WriteHeader(500);
    } else if (r.Path() == "/moved") {
      w.Header().Set("Location", "/ok");
      w.WriteHeader(307);
      w.Write("not leader; retry against 127.0.0.1:7001\n");
    } else if (r.Path() == "/huge") {
      // One byte over kAdminReplyLimit, so the reply cap is reached on a body that is otherwise
      // fine.
      w.Write(std::string(kAdminReplyLimit + 1, 'x'));
    }
  });
  const std::string token = Token();
  const wipe::Buffer body = wipe::Buffer::Copy(std::string_view("{}"));

  auto ok = adminCall("POST", srv.url(), "/ok", token, &body);
  ASSERT_TRUE(ok) << ok.error().message();
  // A successful reply body is returned as received, leading spaces and trailing newlines
  // included.
  EXPECT_EQ(ok->view(), "  {\"sealed\":true}\n\n");
  auto seen = srv.seen().back();
  EXPECT_EQ(seen.authorization, "Bearer tok-123");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.body, "{}");

  // Without a body: no content type; without a token file: no header.
  ASSERT_TRUE(adminCall("GET", srv.url(), "/ok", "", nullptr));
  seen = srv.seen().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_FALSE(seen.has_content_type);
  EXPECT_EQ(seen.authorization, "");

  struct Case {
    std::string path;
    std::string token;
    std::string message;
  };
  // On failure the message is the reply body without its trailing newline, and an empty 500 reply
  // yields an empty message.
  const Case failures[] = {
      {"/denied", token, "{\"error\":\"admin bearer token required\"}"},
      {"/empty", token, ""},
      // With a token, a redirect is not followed: its text is the error.
      {"/moved", token, "not leader; retry against 127.0.0.1:7001"},
  };
  for (const Case& tc : failures) {
    SCOPED_TRACE(tc.path);
    const std::size_t before = srv.seen().size();
    auto r = adminCall("POST", srv.url(), tc.path, tc.token, &body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.message);
    // Exactly one request per call proves the 307 was not followed while a token was attached.
    EXPECT_EQ(srv.seen().size(), before + 1);
  }

  // Without a token the redirect is followed.
  auto followed = adminCall("POST", srv.url(), "/moved", "", &body);
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(srv.seen().back().path, "/ok");

  auto huge = adminCall("GET", srv.url(), "/huge", token, nullptr);
  ASSERT_FALSE(huge);
  // The oversized body is identified by the kErrBodyTooLarge error kind, not by message text.
  EXPECT_TRUE(huge.error().Is(httpclient::kErrBodyTooLarge)) << huge.error().message();
}

TEST_F(OperatorTest, AdminCallNeverSendsATokenInCleartext) {
  // The base names this machine by a name, not a loopback literal: refused
  // before any connection, although a server listens there.
  FakeServer srv([](api::ResponseWriter& w, api::Request&) { w.Write("{}"); });
  // The port is that of the listening fake server, so the empty seen list shows the refusal
  // happened before any connection.
  auto r = adminCall("POST", "http://localhost:" + std::to_string(srv.port()), "/v1/sys/seal", Token(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("must be an https:// URL"), std::string::npos);
  EXPECT_TRUE(srv.seen().empty());
}

TEST_F(OperatorTest, PrintAdminCall) {
  FakeServer srv([](api::ResponseWriter& w, api::Request& r) {
    if (r.Path() == "/v1/sys/seal") {
      w.Write("{\"sealed\":true}\n");
    } else {
      w.WriteHeader(503);
      w.Write("{\"error\":\"admin authentication is not configured on this node\"}\n");
    }
  });
  std::ostringstream out, err;
  // A successful call prints the body unchanged on out and returns 0.
  EXPECT_EQ(printAdminCall("tavik seal", "POST", srv.url(), "/v1/sys/seal", "", nullptr, out, err), 0);
  EXPECT_EQ(out.str(), "{\"sealed\":true}\n");
  EXPECT_EQ(err.str(), "");
  // Only out is cleared; err must still be empty before the second call, so its final value also
  // proves the first call wrote nothing to err.
  out.str("");
  EXPECT_EQ(printAdminCall("tavik unseal", "POST", srv.url(), "/v1/sys/unseal", "", nullptr, out, err), 1);
  EXPECT_EQ(out.str(), "");
  // A 503 reply returns 1 and prints the command name, a colon and the trimmed body on err.
  EXPECT_EQ(err.str(), "tavik unseal: {\"error\":\"admin authentication is not configured on this node\"}\n");
}

TEST_F(OperatorTest, HttpGetJSON) {
  FakeServer srv([](api::ResponseWriter& w, api::Request& r) {
    if (r.Path() == "/object") {
      // Text after the JSON object is tolerated; only the leading object is parsed.
      w.Write("{\"sealed\":false,\"leader\":true} trailing");
    } else if (r.Path() == "/list") {
      w.Write("[1,2]");
    } else if (r.Path() == "/bad") {
      w.Write("{\"sealed\":");
    } else if (r.Path() == "/redirect") {
      w.Header().Set("Location", "/object");
      w.WriteHeader(301);
    } else {
      w.WriteHeader(500);
      w.Write("  boom \n");
    }
  });
  // /redirect answers 301 to /object, so both paths must yield the same parsed object.
  for (const std::string path : {"/object", "/redirect"}) {
    boost::json::object obj;
    ASSERT_TRUE(httpGetJSON(srv.url() + path, obj)) << path;
    EXPECT_EQ(obj.at("leader").as_bool(), true);
  }
  boost::json::object obj;
  // A JSON array is rejected because the caller asks for an object.
  auto list = httpGetJSON(srv.url() + "/list", obj);
  ASSERT_FALSE(list);
  EXPECT_FALSE(httpGetJSON(srv.url() + "/bad", obj));
  auto boom = httpGetJSON(srv.url() + "/fail", obj);
  ASSERT_FALSE(boom);
  // A 500 reply becomes an error whose message is the body with surrounding whitespace trimmed: "
  // boom \n" gives "boom".
  EXPECT_EQ(boom.error().message(), "boom");
}

TEST_F(OperatorTest, Generators) {
  std::ostringstream out, err;
  // Printed key: 64 lower-case hex digits and a newline.
  ASSERT_EQ(cmdOperator(std::vector<std::string>{"generate-unseal-key"}, out, err), 0);
  const std::string printed = out.str();
  // 65 = 64 hex digits plus a newline; find_first_not_of landing on index 64, the newline, proves
  // the first 64 characters are all lower-case hex.
  ASSERT_EQ(printed.size(), 65u);
  EXPECT_EQ(printed.find_first_not_of("0123456789abcdef"), 64u);

  const std::string keyPath = dir_.Join("unseal.key");
  out.str("");
  ASSERT_EQ(cmdOperator(std::vector<std::string>{"generate-unseal-key", "-out", keyPath}, out, err), 0);
  EXPECT_EQ(out.str(), "unseal key written to " + keyPath + "\n");
  const std::string key = ReadAll(keyPath);
  EXPECT_EQ(key.size(), 65u);
  // A second generated key must not repeat the first one printed.
  EXPECT_NE(key, printed);
  EXPECT_EQ(ModeOf(keyPath), 0600u);

  const std::string tokenPath = dir_.Join("admin.token");
  out.str("");
  ASSERT_EQ(cmdOperator(std::vector<std::string>{"generate-admin-token", "-out", tokenPath}, out, err), 0);
  const std::string token = ReadAll(tokenPath);
  ASSERT_EQ(token.size(), 65u);
  EXPECT_EQ(ModeOf(tokenPath), 0600u);
  // The printed line is the hash of the token text, never the token.
  EXPECT_EQ(out.str(), api::HashToken(token.substr(0, 64)) + "\n");
  EXPECT_EQ(out.str().find(token.substr(0, 64)), std::string::npos);
  EXPECT_EQ(err.str(), "");

  // A second run with the same path fails and leaves the file alone.
  out.str("");
  // The rerun exits 1 and prints "tavik operator: " followed by the open error, leaving the
  // existing token byte for byte unchanged.
  EXPECT_EQ(cmdOperator(std::vector<std::string>{"generate-admin-token", "-out", tokenPath}, out, err), 1);
  EXPECT_EQ(err.str(), "tavik operator: open " + tokenPath + ": file exists\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(ReadAll(tokenPath), token);
  err.str("");
  EXPECT_EQ(cmdOperator(std::vector<std::string>{"generate-unseal-key", "-out", keyPath}, out, err), 1);
  EXPECT_EQ(err.str(), "tavik operator: open " + keyPath + ": file exists\n");
  EXPECT_EQ(ReadAll(keyPath), key);
}

TEST_F(OperatorTest, OperatorUsage) {
  const std::string opUsage =
      "usage: tavik operator generate-unseal-key [-out FILE] | tavik operator generate-admin-token -out FILE\n";
  struct Case {
    std::vector<std::string> args;
    std::string err_suffix;  // the last line printed
  };
  const Case cases[] = {
      {{}, opUsage},
      {{"bogus"}, opUsage},
      {{"Generate-unseal-key"}, opUsage},
      {{"generate-admin-token"}, "usage: tavik operator generate-admin-token -out FILE\n"},
      {{"generate-admin-token", "-out"}, "usage: tavik operator generate-admin-token -out FILE\n"},
      {{"generate-admin-token", "-out", dir_.Join("t"), "extra"}, "usage: tavik operator generate-admin-token -out FILE\n"},
      {{"generate-unseal-key", "extra"}, "usage: tavik operator generate-unseal-key [-out FILE]\n"},
      {{"generate-unseal-key", "-bogus"}, "usage: tavik operator generate-unseal-key [-out FILE]\n"},
  };
  for (const Case& tc : cases) {
    std::ostringstream out, err;
    // Every refused command line exits 2 and writes nothing to stdout; the last stderr line is the
    // usage for the word given, or the general usage when the word is unknown or differs in case.
    EXPECT_EQ(cmdOperator(tc.args, out, err), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(err.str().ends_with(tc.err_suffix)) << err.str();
  }
  // Nothing was created by a refused command line.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("t")));
  // A flag error names the flag and lists the set's flags first.
  std::ostringstream out, err;
  // An undefined flag is reported by name before the usage header of the flag set.
  cmdOperator(std::vector<std::string>{"generate-unseal-key", "-bogus"}, out, err);
  EXPECT_TRUE(err.str().starts_with("flag provided but not defined: -bogus\nUsage of generate-unseal-key:\n"))
      << err.str();
}

}  // namespace
}  // namespace tavik::cmd
