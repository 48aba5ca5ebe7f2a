// The operator's round on one node, with the real binary as server and as
// client: generate an unseal key and an admin token, start a node with the
// token's hash, unseal, store and read secrets of several types, seal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "e2e/nodes.h"
#include "support/tempdir.h"
#include "support/testca.h"

namespace tavik::e2e {
namespace {

// Reads the file in binary mode, so every byte, including the trailing newline, comes back
// unchanged for the exact size and content checks below.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The JSON error body the server sends when a request lacks the admin token. The client prints it
// after its "tavik CMD: " prefix, so tests compare against prefix + kTokenRequired + "\n".
const std::string kTokenRequired =
    "{\"error\":\"admin bearer token required in the Authorization header (tavik: -token-file); over https unless "
    "the listener is loopback\"}";

// Each test gets a fresh directory holding an unseal key, an admin token and a hashes file with
// that token's hash. node_ stays empty until StartNode, so Env and TokenEnv may only be called
// after it.
class ClientCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    key_ = dir_.Join("unseal.key");
    token_ = dir_.Join("admin.token");
    // An empty address leaves TAVIK_ADDR unset. Key generation runs locally and needs no server.
    const Outcome k = Tavik({"operator", "generate-unseal-key", "-out", key_}, ClientEnv(""));
    ASSERT_EQ(k.exit_code, 0) << k.err;
    EXPECT_EQ(k.out, "unseal key written to " + key_ + "\n");
    const Outcome t = Tavik({"operator", "generate-admin-token", "-out", token_}, ClientEnv(""));
    ASSERT_EQ(t.exit_code, 0) << t.err;
    // generate-admin-token writes the token only to the file and prints its hash line on stdout.
    // That line is what the server's hashes file needs.
    hash_line_ = t.out;
    // The leading comment line checks that a hashes file may mix '#' lines with hash lines;
    // otherwise the token would not be accepted later.
    auto hashes = dir_.WriteFile("token-hashes", "# operators\n" + hash_line_);
    ASSERT_TRUE(hashes);
    hashes_ = *hashes;
  }

  // Starts a node with the hashes file and waits until it leads.
  void StartNode(NodeSpec extra = {}) {
    // Identity, storage and the hashes file are always set here, so callers only add extra fields
    // such as TLS files. bootstrap lets this single node lead on its own.
    extra.id = "n1";
    extra.data_dir = dir_.Join("n1");
    extra.bootstrap = true;
    extra.hashes = hashes_;
    // Node picks its HTTP and raft ports in its constructor, so they stay the same across Stop and
    // Start on this object, and restarts can expect the same status line.
    node_.emplace(extra);
    node_->Start();
  }

  // Env points at the running node without a token. TokenEnv adds TAVIK_TOKEN_FILE, so commands
  // authenticate without passing a flag.
  Options Env(std::map<std::string, std::string> extra = {}) const { return ClientEnv(node_->URL(), extra); }
  Options TokenEnv(std::map<std::string, std::string> extra = {}) const {
    extra["TAVIK_TOKEN_FILE"] = token_;
    return Env(extra);
  }

  bool WaitForStatus(const std::string& want, const Options& env) {
    // The whole status line must match, so this waits both for the server to answer and for the
    // expected seal and leader state.
    return Eventually([&] { return Tavik({"status"}, env).out == want; });
  }

  // node_ is declared after dir_, so the node object is destroyed before the directory that holds
  // its data.
  testutil::TempDir dir_{"e2e-client"};
  std::string key_, token_, hash_line_, hashes_;
  std::optional<Node> node_;
};

// Each secret must be mode 0600 and hold exactly 64 lowercase hex characters followed by a
// newline, 65 bytes in all.
TEST_F(ClientCommandsTest, GeneratedSecretsAreNewOwnerOnlyFiles) {
  for (const std::string& path : {key_, token_}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    const std::string content = ReadFile(path);
    ASSERT_EQ(content.size(), 65u) << path;
    // find_first_not_of returns 64 only when the first 64 bytes are all hex digits and byte 64 is
    // something else; the next check requires that byte to be the newline.
    EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_EQ(content.back(), '\n');
  }
  EXPECT_EQ(hash_line_.size(), 65u);
  // The printed hash line must not contain the token itself, so the hashes file alone does not
  // give away the credential.
  EXPECT_EQ(hash_line_.find(ReadFile(token_).substr(0, 64)), std::string::npos);

  // A second generate to an existing path must fail with "file exists" and leave the old token
  // byte for byte the same.
  const std::string before = ReadFile(token_);
  const Outcome again = Tavik({"operator", "generate-admin-token", "-out", token_}, ClientEnv(""));
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "tavik operator: open " + token_ + ": file exists\n");
  EXPECT_EQ(ReadFile(token_), before);

  // A missing -out is a usage error with exit code 2, unlike the runtime failure above, which
  // exits with 1.
  const Outcome noOut = Tavik({"operator", "generate-admin-token"}, ClientEnv(""));
  EXPECT_EQ(noOut.exit_code, 2);
  EXPECT_EQ(noOut.err, "usage: tavik operator generate-admin-token -out FILE\n");
}

// The steps depend on each other: writes need an unsealed node, and the restart at the end reads
// back a value stored earlier.
TEST_F(ClientCommandsTest, UnsealStoreReadSeal) {
  StartNode();
  const std::string raft = node_->RaftAddr();
  // A freshly bootstrapped node reports itself sealed and leading, with its own raft address as
  // leader_addr.
  ASSERT_TRUE(WaitForStatus("sealed=true  leader=true  leader_addr=" + raft + "\n", Env())) << node_->Log();

  // Unseal: the command line, the key file, the token.
  Outcome o = Tavik({"unseal"}, Env());
  // Exit code 2 marks a usage error found before the server is contacted.
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_EQ(o.err, "tavik unseal: -key-file FILE required\n");
  // A copy of the real key with mode 0644 shows that the client refuses a key file readable by
  // group or others, even with a valid key and token.
  auto loose = dir_.WriteFile("loose.key", ReadFile(key_), 0644);
  ASSERT_TRUE(loose);
  o = Tavik({"unseal", "-key-file", *loose}, TokenEnv());
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "tavik unseal: " + *loose +
                       " is mode -rw-r--r--; it must not be accessible by group or others (chmod 600 it)\n");
  // The key is valid but no token is sent, so the server's refusal is relayed as is with exit code
  // 1.
  o = Tavik({"unseal", "-key-file", key_}, Env());
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "tavik unseal: " + kTokenRequired + "\n");
  // The key file may also come from TAVIK_UNSEAL_KEY_FILE instead of -key-file.
  o = Tavik({"unseal"}, TokenEnv({{"TAVIK_UNSEAL_KEY_FILE", key_}}));
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "{\"sealed\":false}\n");
  o = Tavik({"status"}, Env());
  EXPECT_EQ(o.out, "sealed=false  leader=true  leader_addr=" + raft + "\n");

  // A plain value, with the token from the flag instead of the variable.
  o = Tavik({"kv", "put", "app/db", "s3cret value", "-token-file", token_}, Env());
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "{\"ok\":true,\"path\":\"app/db\",\"type\":\"kv\"}\n");
  // Flags may come before the positional path as well as after it.
  o = Tavik({"kv", "get", "-token-file", token_, "app/db"}, Env());
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "s3cret value\n");
  // With -json the reply is indented with keys in alphabetical order. A kv entry carries its value
  // both under data.value and at the top level.
  o = Tavik({"kv", "get", "app/db", "-json"}, TokenEnv());
  EXPECT_EQ(o.out,
            "{\n  \"data\": {\n    \"value\": \"s3cret value\"\n  },\n  \"path\": \"app/db\",\n  \"type\": \"kv\",\n"
            "  \"value\": \"s3cret value\"\n}\n");

  // A value that starts with a dash follows "--".
  o = Tavik({"kv", "put", "dash", "--", "-literal"}, TokenEnv());
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(Tavik({"kv", "get", "dash"}, TokenEnv()).out, "-literal\n");

  // A login whose password comes from a file.
  auto pw = dir_.WriteFile("pw", "correct horse battery staple");
  ASSERT_TRUE(pw);
  // A "@path" field value is replaced by the file's contents. The stored password shows that no
  // newline was added to a file that has none.
  o = Tavik({"kv", "put", "web/login", "-type", "login", "-field", "username=alice", "-field", "password=@" + *pw,
             "-field", "uri=https://example.test/"},
            TokenEnv());
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "{\"ok\":true,\"path\":\"web/login\",\"type\":\"login\"}\n");
  // For a type other than kv, get prints JSON even without -json, and there is no top-level
  // "value".
  o = Tavik({"kv", "get", "web/login"}, TokenEnv());
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out,
            "{\n  \"data\": {\n    \"password\": \"correct horse battery staple\",\n    \"uri\": "
            "\"https://example.test/\",\n    \"username\": \"alice\"\n  },\n  \"path\": \"web/login\",\n  \"type\": "
            "\"login\"\n}\n");

  // A certificate with its PEM from a file, byte for byte.
  auto ca = testutil::TestCA::New();
  ASSERT_TRUE(ca);
  const std::string pem = ca->CertPEM();
  auto pemFile = dir_.WriteFile("cert.pem", pem);
  ASSERT_TRUE(pemFile);
  // The type is given as "x509", but the server reports "certificate" in both the put and the get
  // replies.
  o = Tavik({"kv", "put", "tls/root", "-type", "x509", "-field", "cert_pem=@" + *pemFile}, TokenEnv());
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "{\"ok\":true,\"path\":\"tls/root\",\"type\":\"certificate\"}\n");
  o = Tavik({"kv", "get", "tls/root", "-json"}, TokenEnv());
  ASSERT_EQ(o.exit_code, 0) << o.err;
  auto parsed = json::Parse(o.out);
  ASSERT_TRUE(parsed) << o.out;
  EXPECT_EQ(parsed->at("type").as_string(), "certificate");
  EXPECT_EQ(std::string(parsed->at("data").at("cert_pem").as_string()), pem);

  // A note read from standard input.
  Options withStdin = TokenEnv();
  // "@-" takes the field from standard input. The non-ASCII bytes and the trailing newline must
  // both come back unchanged.
  withStdin.stdin_data = "line one\nline two \xe2\x9c\x93\n";
  o = Tavik({"kv", "put", "notes/n1", "-type", "note", "-field", "note=@-"}, withStdin);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  o = Tavik({"kv", "get", "notes/n1", "-json"}, TokenEnv());
  parsed = json::Parse(o.out);
  ASSERT_TRUE(parsed) << o.out;
  EXPECT_EQ(std::string(parsed->at("data").at("note").as_string()), "line one\nline two \xe2\x9c\x93\n");

  // Refused before anything is sent, and nothing is stored.
  auto binary = dir_.WriteFile("binary", std::string("\x89PNG\r\n\x1a\n\xff\x00", 10));
  ASSERT_TRUE(binary);
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case must exit 2 with nothing on stdout. The message text shows the check happened in the
  // client.
  const Refusal refusals[] = {
      {{"kv", "put", "bad"}, "tavik kv put: need VALUE or -field key=value (or key=@file)\n"},
      {{"kv", "put", "bad", "v", "-type", "login"},
       "tavik kv put: VALUE positional is only for type kv; pass fields with -field key=value or -field key=@file\n"},
      {{"kv", "put", "bad", "-type", "login", "-field", "username=u"},
       "tavik kv put: type login requires field \"password\" (set data.password or -field password=\xe2\x80\xa6)\n"},
      {{"kv", "put", "bad", "-field", "value=@" + *binary},
       "tavik kv put: field \"value\" is not valid UTF-8 text; encode binary data (for example as base64) before "
       "storing it\n"},
  };
  for (const Refusal& r : refusals) {
    o = Tavik(r.args, TokenEnv());
    EXPECT_EQ(o.exit_code, 2) << r.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, r.err);
  }
  // "not found" confirms that none of the refused puts stored anything at "bad".
  o = Tavik({"kv", "get", "bad"}, TokenEnv());
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "tavik kv get: not found\n");
  // kv get takes exactly one path. Only the start of stderr is checked, so any usage text that
  // follows does not matter.
  o = Tavik({"kv", "get", "a", "b"}, TokenEnv());
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_TRUE(o.err.starts_with("tavik kv get: unexpected args [b]\n")) << o.err;

  // Without a token the server refuses, and the client says so.
  o = Tavik({"kv", "get", "app/db"}, Env());
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "tavik kv get: " + kTokenRequired + "\n");

  // A token never goes to a URL that would carry it in cleartext.
  o = Tavik({"seal", "-addr", "http://tavik.invalid:8200"}, TokenEnv());
  // The explicit -addr overrides TAVIK_ADDR. The error is about the URL scheme, not a failed
  // connection.
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err,
            "tavik seal: \"http://tavik.invalid:8200\" must be an https:// URL: a credential must not cross the "
            "network in cleartext (http:// is allowed only to a literal loopback address: 127.0.0.0/8 or ::1)\n");
  // An extra argument to seal exits 2 with an empty stderr.
  o = Tavik({"seal", "now"}, TokenEnv());
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_EQ(o.err, "");
  // raft-join without -raft-addr prints its usage line.
  o = Tavik({"operator", "raft-join", "-id", "n2"}, TokenEnv());
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_EQ(o.err, "usage: tavik operator raft-join -id ID -raft-addr HOST:PORT [-addr URL] [-token-file FILE]\n");

  // Seal: reads and writes answer 503 "sealed".
  o = Tavik({"seal"}, TokenEnv());
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "{\"sealed\":true}\n");
  // Sealing does not change leadership; only the sealed flag flips.
  EXPECT_EQ(Tavik({"status"}, Env()).out, "sealed=true  leader=true  leader_addr=" + raft + "\n");
  o = Tavik({"kv", "get", "app/db"}, TokenEnv());
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "tavik kv get: sealed\n");
  o = Tavik({"kv", "put", "app/db", "other"}, TokenEnv());
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "tavik kv put: sealed\n");

  // The data survives a restart under the same key.
  EXPECT_EQ(node_->Stop().exit_code, 0);
  // Start reuses the same ports and data directory, so the status line has the same leader_addr as
  // before.
  node_->Start();
  ASSERT_TRUE(WaitForStatus("sealed=true  leader=true  leader_addr=" + raft + "\n", Env())) << node_->Log();
  // After the restart the node is sealed again and needs the same key before the earlier value can
  // be read.
  o = Tavik({"unseal", "-key-file", key_}, TokenEnv());
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(Tavik({"kv", "get", "app/db"}, TokenEnv()).out, "s3cret value\n");
  EXPECT_EQ(node_->Stop().exit_code, 0);
}

TEST_F(ClientCommandsTest, StatusOfAnUnreachableNode) {
  // No server is started on this port. The error text after the URL depends on the system, so only
  // its start is checked.
  const std::string addr = "http://127.0.0.1:" + std::to_string(testutil::FreePort());
  const Outcome o = Tavik({"status", "-addr", addr}, ClientEnv(""));
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("tavik status: GET \"" + addr + "/v1/sys/seal-status\": ")) << o.err;
}

// Over HTTPS: the operator's CA bundle in TAVIK_CACERT is what makes the
// node's certificate trusted.
TEST_F(ClientCommandsTest, HTTPSWithTheCABundle) {
  auto ca = testutil::TestCA::New();
  ASSERT_TRUE(ca);
  // The certificate names "localhost", so the URL below uses that name rather than 127.0.0.1.
  auto issued = ca->IssueServer("localhost");
  ASSERT_TRUE(issued);
  auto files = issued->WriteFiles(dir_.path(), "api");
  ASSERT_TRUE(files);
  auto root = ca->WriteRoot(dir_.path(), "root.pem");
  ASSERT_TRUE(root);
  NodeSpec tls;
  tls.tls_cert = files->cert;
  tls.tls_key = files->key;
  StartNode(tls);
  const std::string url = "https://localhost:" + node_->HttpAddr().substr(node_->HttpAddr().find(':') + 1);

  // Without TAVIK_CACERT the node's certificate is not trusted, so status fails with exit 1 before
  // any answer.
  Outcome o = Tavik({"status"}, ClientEnv(url));
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_TRUE(o.err.starts_with("tavik status: GET \"" + url + "/v1/sys/seal-status\": ")) << o.err;

  const Options trusted = ClientEnv(url, {{"TAVIK_CACERT", *root}, {"TAVIK_TOKEN_FILE", token_}});
  // Polls until the node answers over TLS as a sealed leader. leader_addr is not checked here.
  ASSERT_TRUE(Eventually([&] { return Tavik({"status"}, trusted).out.starts_with("sealed=true  leader=true"); }));
  o = Tavik({"unseal", "-key-file", key_}, trusted);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  o = Tavik({"kv", "put", "over/tls", "v"}, trusted);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(Tavik({"kv", "get", "over/tls"}, trusted).out, "v\n");
  // operator raft-join installs the bundle itself: without it the call
  // fails in the handshake, with it the node (already a member) answers.
  o = Tavik({"operator", "raft-join", "-id", "n1", "-raft-addr", node_->RaftAddr()},
            ClientEnv(url, {{"TAVIK_TOKEN_FILE", token_}}));
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_TRUE(o.err.starts_with("tavik operator raft-join: POST \"" + url + "/v1/sys/join\": ")) << o.err;
  o = Tavik({"operator", "raft-join", "-id", "n1", "-raft-addr", node_->RaftAddr()}, trusted);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "{\"joined\":\"n1\"}\n");
  // A bundle without certificates stops it before anything is sent.
  auto nopem = dir_.WriteFile("nopem", "nothing here\n");
  ASSERT_TRUE(nopem);
  o = Tavik({"operator", "raft-join", "-id", "n1", "-raft-addr", node_->RaftAddr()},
            ClientEnv(url, {{"TAVIK_CACERT", *nopem}, {"TAVIK_TOKEN_FILE", token_}}));
  EXPECT_EQ(o.exit_code, 1);
  // The "tavik:" prefix without a command name shows that the bundle is rejected while it is
  // loaded, before raft-join runs.
  EXPECT_EQ(o.err, "tavik: TAVIK_CACERT: " + *nopem + ": no PEM certificates\n");
  EXPECT_EQ(node_->Stop().exit_code, 0);
}

// Unseal material is a credential: it is never sent over plain HTTP to an
// address that is not loopback, token or no token. The address below is
// never contacted (TEST-NET-1).
TEST(UnsealCommand, RefusesCleartextToANonLoopbackAddress) {
  // Runs without the fixture and without any server. The key file only needs the expected shape,
  // so the refusal can come only from the URL check.
  testutil::TempDir dir("e2e-unseal");
  ASSERT_TRUE(dir.ok());
  auto key = dir.WriteFile("unseal.key", std::string(64, 'a') + "\n");
  ASSERT_TRUE(key);
  Options opts;
  // Unsets TAVIK_TOKEN_FILE, so the refusal happens with no token. RunTavik is called directly, so
  // other inherited variables are kept.
  opts.env = {{"TAVIK_TOKEN_FILE", std::nullopt}};
  auto out = RunTavik({"unseal", "-key-file", *key, "-addr", "http://192.0.2.1:8200"}, opts);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 1);
  EXPECT_EQ(out->err,
            "tavik unseal: \"http://192.0.2.1:8200\" must be an https:// URL: a credential must not cross the "
            "network in cleartext (http:// is allowed only to a literal loopback address: 127.0.0.0/8 or ::1)\n");
}

}  // namespace
}  // namespace tavik::e2e
