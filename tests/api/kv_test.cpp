// The key/value endpoints and the secret type catalogue, driven through the
// route table with requests built in memory, against a real single-node
// cluster (bootstrapped, leader) and, for the follower cases, a second node
// that joined it.
#include "api/kv.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "base/format.h"
#include "base/json.h"
#include "cluster/node.h"
#include "seal/seal.h"
#include "secrettype/secrettype.h"
#include "support/tempdir.h"

namespace tavik::api {
namespace {

using namespace std::chrono_literals;

// The same bytes are passed to UnsealBytes on both peers, which is why n2 can decrypt the records
// it receives from n1 in the Follower test.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Replies are compared whole, so any change to the server's wording must be copied here; this one
// answers a plain body and kNotUTF8JSON answers a JSON body.
constexpr std::string_view kNotUTF8Value =
    "value is not valid UTF-8 text; encode binary data (for example as base64) before storing it\n";
constexpr std::string_view kNotUTF8JSON =
    "JSON body is not valid UTF-8 text; encode binary data (for example as base64) before storing it\n";

// What the handler wrote, copied out of the ResponseWriter after the call; a request that could
// not be built yields the value-initialized Answer with status 0.
struct Answer {
  int status;
  std::string body;
  Headers headers;
};

// Polls every 10ms until the deadline and then checks once more, so a predicate that turns true
// right at the timeout still counts; the default 10s allows about 1000 polls.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A JSON text member by name, or nothing.
std::optional<std::string> Member(const boost::json::object& o, std::string_view name) {
  // A missing member and a member of another JSON kind both give nullopt, so comparing against a
  // string fails in either case.
  auto it = o.find(name);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  // Built from data and size so that text holding a NUL byte, such as the "sp ace\0nul" key, comes
  // back at its full length.
  return std::string(it->value().get_string().data(), it->value().get_string().size());
}

// Its output is spliced where a quoted JSON string is expected, both in the replies MustPut
// expects and in the JSON bodies the tests send.
std::string JSONText(std::string_view s) { return json::Encode(std::string(s)); }

// One node with its seal state and API server.
struct Peer {
  // Owned here; Build hands the server a raw pointer to it and to seal, so neither may move or be
  // destroyed while the server lives.
  std::unique_ptr<cluster::Node> node;
  seal::State seal;
  std::unique_ptr<Server> server;
  // A copy of the server's route table, called directly by Do with no network in between.
  api::Handler handler;

  // May be called again on a built peer, as AdminCheckComesFirst does, replacing both server and
  // handler; on failure the ASSERT returns early and handler stays as it was.
  void Build(std::shared_ptr<PKIHandler> pki) {
    server = std::make_unique<Server>(node.get(), &seal, std::move(pki), std::map<std::string, std::string>{});
    auto h = server->Handler();
    ASSERT_TRUE(h) << h.error().message();
    handler = *h;
  }

  // Every request carries the same loopback remote address and runs synchronously, so the Answer
  // is complete when the handler returns.
  Answer Do(std::string method, std::string target, std::string body = "", Headers headers = {}) {
    auto conn = std::make_shared<ConnInfo>();
    conn->remote_addr = "127.0.0.1:5000";
    auto req = Request::Make(std::move(method), std::move(target), std::move(headers), std::move(body), conn);
    EXPECT_TRUE(req) << req.error().message();
    if (!req) return {};
    ResponseWriter w;
    handler(w, *req);
    return Answer{w.status(), w.body(), w.headers()};
  }

  // The stored plaintext under key, or "<absent>".
  std::string Stored(std::string_view key) {
    // Reads straight from the node in namespace "", bypassing the HTTP layer, so the tests can
    // check what really landed in the replicated store.
    auto rec = node->GetNS("", key);
    if (!rec) return "<absent>";
    auto plain = seal.Decrypt(*rec);
    // A decryption failure comes back in angle brackets, which keeps it apart from both "<absent>"
    // and any stored plaintext.
    if (!plain) return "<" + plain.error().message() + ">";
    return std::string(plain->view());
  }
};

// Allows cleartext and leaves Admin at its default, unlike the PKIHandler built in
// AdminCheckComesFirst.
std::shared_ptr<PKIHandler> DevPKI() {
  auto p = std::make_shared<PKIHandler>();
  p->CleartextOK = true;
  return p;
}

// Each test gets a fresh bootstrapped, unsealed leader n1 in its own data directory; n2 is only
// opened by the Follower test.
class KVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok()) << dir_.error();
    cluster::Config cfg;
    cfg.NodeID = "n1";
    cfg.RaftBind = "127.0.0.1:0";
    cfg.DataDir = dir_.Join("n1");
    cfg.Bootstrap = true;
    auto node = cluster::Node::Open(cfg);
    ASSERT_TRUE(node) << node.error().message();
    n1_.node = std::move(*node);
    // Writes are only accepted by a leader, so without this wait the first PUT of a test could
    // come back 307 instead of 200.
    ASSERT_TRUE(WaitFor([&] { return n1_.node->IsLeader(); })) << "the node never became leader";
    // Unsealed before the server is built so that the first request can already encrypt and
    // decrypt.
    ASSERT_TRUE(n1_.seal.UnsealBytes(kKey));
    n1_.Build(DevPKI());
  }
  // Each node is checked first because SetUp can stop before n1 exists and only the Follower test
  // opens n2; n2 is shut down before n1, whose leadership it follows.
  void TearDown() override {
    if (n2_.node) {
      EXPECT_TRUE(n2_.node->Shutdown());
    }
    if (n1_.node) {
      EXPECT_TRUE(n1_.node->Shutdown());
    }
  }

  // All fixture helpers talk to n1; the Follower test calls n2_.Do directly.
  Answer Do(std::string method, std::string target, std::string body = "", Headers headers = {}) {
    return n1_.Do(std::move(method), std::move(target), std::move(body), std::move(headers));
  }
  // Puts body at the path and expects 200 with the given type and the key
  // (the path itself when not given).
  void MustPut(std::string_view path, std::string body, std::string_view type,
               std::optional<std::string> key = std::nullopt) {
    // The key differs from the path when the path has escapes or outer slashes; it goes through
    // JSONText so that keys with spaces or NUL bytes are escaped as the server escapes them.
    auto a = Do("PUT", "/v1/kv/" + std::string(path), std::move(body));
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(a.body,
              Sprintf("{\"ok\":true,\"path\":%s,\"type\":\"%s\"}\n", JSONText(key.value_or(std::string(path))), type));
  }
  // GETs key and parses the reply object.
  boost::json::object MustGet(std::string_view key) {
    // EXPECT rather than ASSERT lets it return an empty object on failure, on which every Member
    // lookup gives nullopt.
    auto a = Do("GET", "/v1/kv/" + std::string(key));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
    auto jv = json::Parse(a.body);
    EXPECT_TRUE(jv && jv->is_object()) << a.body;
    if (!jv || !jv->is_object()) return {};
    return jv->get_object();
  }

  // Declared before the peers, so it is destroyed after them and the data directories outlive the
  // nodes using them.
  testutil::TempDir dir_{"api-kv"};
  Peer n1_;
  Peer n2_;
};

TEST_F(KVTest, PathAndMethod) {
  // The path check comes before the method check.
  for (const char* method : {"GET", "PUT", "DELETE", "HEAD", "PATCH"}) {
    // Every method, even the ones later refused as not allowed, gets 400 here, which shows that an
    // empty path is checked first.
    auto a = Do(method, "/v1/kv/");
    EXPECT_EQ(a.status, 400) << method;
    EXPECT_EQ(a.body, "path required\n") << method;
    EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // "get" in lower case is refused, so method names are matched case-sensitively.
  for (const char* method : {"HEAD", "PATCH", "OPTIONS", "get"}) {
    auto a = Do(method, "/v1/kv/x", "v");
    EXPECT_EQ(a.status, 405) << method;
    EXPECT_EQ(a.body, "method not allowed\n") << method;
  }
  // None of the refused requests above left a record behind.
  EXPECT_EQ(n1_.Stored("x"), "<absent>");

  // Leading and trailing slashes go; inner ones stay; escapes are decoded.
  MustPut("%2Fa/b/", "one", "kv", "a/b");  // an escaped slash is a slash
  // The leading %2F decoded to a slash and was trimmed with the trailing one, leaving the single
  // key "a/b".
  EXPECT_EQ(n1_.node->ListNS("", ""), std::vector<std::string>{"a/b"});
  EXPECT_EQ(Member(MustGet("a/b"), "value"), "one");
  // An escaped slash in a GET names the same key as a literal one.
  EXPECT_EQ(Member(MustGet("a%2Fb"), "path"), "a/b");
  EXPECT_EQ(Do("GET", "/v1/kv/A/b").status, 404);  // keys are case-sensitive
  // %00 decodes to a real NUL byte; the expected key is built with an explicit length of 10 so the
  // NUL and the bytes after it are kept.
  MustPut("sp%20ace%00nul", "two", "kv", std::string("sp ace\0nul", 10));
  EXPECT_EQ(Member(MustGet("sp%20ace%00nul"), "path"), std::string("sp ace\0nul", 10));

  // A key that the replicated log could not carry unchanged is refused,
  // whatever the method.
  for (const char* method : {"PUT", "POST", "DELETE", "GET"}) {
    // %FF decodes to the lone byte 0xFF, which is not valid UTF-8, so POST, DELETE and GET are
    // refused with PUT.
    auto a = Do(method, "/v1/kv/k%FF", "v");
    EXPECT_EQ(a.status, 400) << method;
    EXPECT_EQ(a.body, "path must be valid UTF-8 text\n");
  }
  // Still the two keys from the successful puts above: none of the refused requests wrote or
  // deleted anything.
  EXPECT_EQ(n1_.node->ListNS("", "").size(), 2u);
}

TEST_F(KVTest, PlainBodies) {
  MustPut("greeting", "hello world", "kv");
  auto a = Do("GET", "/v1/kv/greeting");
  EXPECT_EQ(a.status, 200);
  // A kv secret is answered with its value both inside data and as a top-level member, with the
  // members in name order.
  EXPECT_EQ(a.body, "{\"data\":{\"value\":\"hello world\"},\"path\":\"greeting\",\"type\":\"kv\",\"value\":\"hello world\"}\n");
  // What is stored is an envelope, with the marker, type and data in that order, and not the raw
  // body.
  EXPECT_EQ(n1_.Stored("greeting"), R"({"tavik":1,"type":"kv","data":{"value":"hello world"}})");

  // POST is PUT; the body is taken whole, untrimmed; an empty body stores "".
  auto p = Do("POST", "/v1/kv/greeting", "  hi \n");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, "{\"ok\":true,\"path\":\"greeting\",\"type\":\"kv\"}\n");
  EXPECT_EQ(p.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(Member(MustGet("greeting"), "value"), "  hi \n");
  MustPut("empty", "", "kv");
  auto e = MustGet("empty");
  EXPECT_EQ(Member(e, "value"), "");
  // Even an empty plain body yields a data object holding the value field.
  EXPECT_EQ(boost::json::serialize(e["data"]), R"({"value":""})");
}

TEST_F(KVTest, ValuesComeBackByteForByte) {
  // Whitespace, NUL and control bytes, markup, line and paragraph separators, multibyte UTF-8, a
  // byte order mark, a replacement character, JSON metacharacters and half-formed JSON must each
  // round-trip unchanged.
  const std::vector<std::string> values = {
      " padded\t\n",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f controls",
      "<b>&amp;</b>",
      "sep\u2028ara\u2029tors",
      "\xf0\x9f\x94\x91 \xe2\x82\xac \xc3\xa9",
      "\xef\xbb\xbf bom at the start",
      "\xef\xbf\xbd sent as is",
      "\"quoted\" \\ back",
      "not {json",
  };
  int i = 0;
  for (const std::string& v : values) {
    // Quoted so the trace names the failing value in readable form, even when it holds control
    // bytes.
    SCOPED_TRACE(Quote(v));
    // As a plain body (each of these stays one, trimmed or not) ...
    const std::string plainKey = Sprintf("plain/%d", i);
    MustPut(plainKey, v, "kv");
    auto got = MustGet(plainKey);
    EXPECT_EQ(Member(got, "value"), v);
    EXPECT_EQ(Member(got["data"].as_object(), "value"), v);
    // ... and inside a JSON body, as value and field name.
    const std::string jsonKey = Sprintf("json/%d", i);
    // The suffixes "u" and "p" keep the three uses of v apart: a username value, a password value
    // and a field name whose value is "f".
    MustPut(jsonKey,
            "{\"type\":\"login\",\"data\":{\"username\":" + JSONText(v + "u") + ",\"password\":" + JSONText(v + "p") +
                "," + JSONText(v) + ":\"f\"}}",
            "login");
    auto login = MustGet(jsonKey);
    const auto& data = login["data"].as_object();
    EXPECT_EQ(Member(data, "username"), v + "u");
    EXPECT_EQ(Member(data, "password"), v + "p");
    EXPECT_EQ(Member(data, v), "f");
    // Types other than kv get no top-level value member.
    EXPECT_FALSE(login.contains("value"));
    ++i;
  }
}

TEST_F(KVTest, JSONBodies) {
  const std::string loginMissing =
      "type login requires field \"password\" (set data.password or -field password=\u2026)\n";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;  // the whole reply body
  };
  // Each case must leave "k" absent, which the check after the call confirms: no refused body
  // results in a partial write.
  const std::vector<Case> cases = {
      {"login without password", R"({"type":"login","data":{"username":"u"}})", 400, loginMissing},
      {"blank password", R"({"type":"login","data":{"username":"u","password":" \t"}})", 400, loginMissing},
      {"note with top-level value", R"({"type":"note","value":"x"})", 400,
       "top-level value is only valid for type kv\n"},
      {"login with top-level value and fields", R"({"type":"login","value":"v","data":{"username":"u","password":"p"}})",
       400, "top-level value is only valid for type kv\n"},
      {"empty object", "{}", 400, "JSON must include data fields or value\n"},
      {"type only", R"({"type":"kv"})", 400, "JSON must include data fields or value\n"},
      {"null value and data", R"({"value":null,"data":null})", 400, "JSON must include data fields or value\n"},
      {"unknown type", R"({"type":"keyring","data":{"a":"b"}})", 400,
       "unknown secret type \"keyring\" (known: api_key, aws, bank_account, card, certificate, database, identity, "
       "kv, login, secure_note, ssh_key)\n"},
      {"kv with fields but no value", R"({"data":{"notes":"n"}})", 400,
       "type kv requires field \"value\" (set data.value or -field value=\u2026)\n"},
      {"value not text", R"({"value":5})", 400, "json: cannot decode number into field \"value\" (want string)\n"},
      {"data not text", R"({"data":{"value":1}})", 400,
       "json: cannot decode number into field \"data.value\" (want string)\n"},
      {"type not text", R"({"type":["kv"],"value":"v"})", 400,
       "json: cannot decode array into field \"type\" (want string)\n"},
      {"truncated", R"({"value":"v")", 400, "unexpected end of JSON input\n"},
      {"a brace alone", "{", 400, "unexpected end of JSON input\n"},
      {"two values", R"({"value":"a"} {"value":"b"})", 400, "invalid JSON: data after the top-level value\n"},
      {"a lone surrogate escape", R"({"value":"\ud800"})", 400, "invalid JSON at offset 16: syntax error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Do("PUT", "/v1/kv/k", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.reply);
    EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(n1_.Stored("k"), "<absent>");
  }

  // A "value" inside "data" wins over the top-level one.
  MustPut("both", R"({"value":"top","data":{"value":"inner","notes":"n"}})", "kv");
  auto both = MustGet("both");
  EXPECT_EQ(Member(both, "value"), "inner");
  EXPECT_EQ(boost::json::serialize(both["data"]), R"({"notes":"n","value":"inner"})");
  // The top-level value fills in when data has none.
  MustPut("top", R"({"type":" Generic ","value":"v","data":{"notes":"n"}})", "kv");
  EXPECT_EQ(n1_.Stored("top"), R"({"tavik":1,"type":"kv","data":{"notes":"n","value":"v"}})");
  // Aliases come back canonical; member names match in any case; unknown
  // members and surrounding white space are ignored.
  MustPut("cert", " \n{\"TYPE\":\"tls\",\"Data\":{\"cert_pem\":\"-----BEGIN CERTIFICATE-----\\n\"},\"x\":1}\n",
          "certificate");
  auto cert = MustGet("cert");
  EXPECT_EQ(Member(cert, "type"), "certificate");
  EXPECT_EQ(Member(cert["data"].as_object(), "cert_pem"), "-----BEGIN CERTIFICATE-----\n");
  EXPECT_FALSE(cert.contains("value"));
  MustPut("login", R"({"type":"login","data":{"username":"u","password":"p","uri":"https://x"}})", "login");
  // The reply has no top-level value and lists the data fields in name order, not in the order
  // they were sent.
  EXPECT_EQ(Do("GET", "/v1/kv/login").body,
            "{\"data\":{\"password\":\"p\",\"uri\":\"https://x\",\"username\":\"u\"},\"path\":\"login\",\"type\":"
            "\"login\"}\n");
}

TEST_F(KVTest, TextThatIsNotUTF8IsRefused) {
  // Stored first so that each refused write can be shown to leave the old value in place.
  MustPut("k", "before", "kv");
  struct Case {
    std::string name;
    std::string body;
    std::string_view reply;
  };
  const std::vector<Case> cases = {
      {"binary value", std::string("\x89PNG\r\n\x1a\n\x00\x00", 10), kNotUTF8Value},
      {"latin-1 text", "caf\xe9", kNotUTF8Value},
      {"overlong encoding", "\xc0\xaf", kNotUTF8Value},
      {"encoded surrogate", "\xed\xa0\x80", kNotUTF8Value},
      {"truncated sequence", "euro \xe2\x82", kNotUTF8Value},
      {"bad byte in a JSON value", "{\"value\":\"caf\xe9\"}", kNotUTF8JSON},
      {"bad byte in a field name", "{\"data\":{\"value\":\"v\",\"n\xff\":\"x\"}}", kNotUTF8JSON},
      {"bad byte in the type", "{\"type\":\"kv\xff\",\"value\":\"v\"}", kNotUTF8JSON},
      {"bad byte after the object", "{\"value\":\"v\"}\xff", kNotUTF8JSON},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // POST is checked as well as PUT because it takes the same write path.
    for (const char* method : {"PUT", "POST"}) {
      auto a = Do(method, "/v1/kv/k", c.body);
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, c.reply);
    }
    EXPECT_EQ(Member(MustGet("k"), "value"), "before");
  }
}

TEST_F(KVTest, BodyLimit) {
  // A body of exactly kMaxPutBody bytes is accepted and one more byte is refused; the reply text
  // states 1048576, so the constant must match it.
  const std::string full(kMaxPutBody, 'a');
  MustPut("big", full, "kv");
  EXPECT_EQ(Member(MustGet("big"), "value"), full);
  auto a = Do("PUT", "/v1/kv/big", full + "b");
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, "request body too large (limit 1048576 bytes)\n");
  // The refused request neither truncated nor replaced the stored value.
  EXPECT_EQ(Member(MustGet("big"), "value"), full);  // not cut, not replaced
}

TEST_F(KVTest, DeleteAndNotFound) {
  auto missing = Do("GET", "/v1/kv/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "not found\n");
  auto delMissing = Do("DELETE", "/v1/kv/nope");
  // Deleting a key that does not exist also answers 204 with an empty body.
  EXPECT_EQ(delMissing.status, 204);
  EXPECT_EQ(delMissing.body, "");

  MustPut("a", "1", "kv");
  MustPut("a/b", "2", "kv");
  // The trailing slash is trimmed, so this deletes "a" and nothing under it.
  auto del = Do("DELETE", "/v1/kv/a/");
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(Do("GET", "/v1/kv/a").status, 404);
  EXPECT_EQ(Member(MustGet("a/b"), "value"), "2");  // no hierarchy: only the key itself went
}

TEST_F(KVTest, StoredRecordsThatAreNotEnvelopes) {
  // A value written before envelopes existed comes back as a "kv" secret.
  auto legacy = n1_.seal.Encrypt(std::string_view("raw legacy bytes"));
  ASSERT_TRUE(legacy);
  ASSERT_TRUE(n1_.node->ApplyPut("legacy", *legacy));
  EXPECT_EQ(Do("GET", "/v1/kv/legacy").body,
            "{\"data\":{\"value\":\"raw legacy bytes\"},\"path\":\"legacy\",\"type\":\"kv\",\"value\":\"raw legacy "
            "bytes\"}\n");

  // Bytes JSON cannot carry are not handed out altered.
  auto binary = n1_.seal.Encrypt(std::string_view("\xff\xfe"));
  ASSERT_TRUE(binary);
  ASSERT_TRUE(n1_.node->ApplyPut("binary", *binary));
  auto b = Do("GET", "/v1/kv/binary");
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.body, "the stored secret is not valid UTF-8 text and cannot be returned unchanged\n");

  // A record that does not open answers the decryption error.
  ASSERT_TRUE(n1_.node->ApplyPut("short", AsBytes("xyz")));
  auto s = Do("GET", "/v1/kv/short");
  EXPECT_EQ(s.status, 500);
  EXPECT_EQ(s.body, "ciphertext too short\n");
  // A second seal state unsealed with different bytes, whose ciphertext n1 must reject when the
  // authentication tag fails to verify.
  seal::State other;
  ASSERT_TRUE(other.UnsealBytes(std::string_view("another key")));
  auto foreign = other.Encrypt(std::string_view("x"));
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(n1_.node->ApplyPut("foreign", *foreign));
  auto f = Do("GET", "/v1/kv/foreign");
  EXPECT_EQ(f.status, 500);
  EXPECT_EQ(f.body, "cipher: message authentication failed\n");
}

TEST_F(KVTest, Sealed) {
  MustPut("k", "v", "kv");
  // Once sealed, reads and writes both answer 503 before the path is looked up.
  n1_.seal.Seal();
  for (const char* method : {"GET", "PUT", "POST"}) {
    auto a = Do(method, "/v1/kv/k", "new");
    EXPECT_EQ(a.status, 503) << method;
    EXPECT_EQ(a.body, "sealed\n") << method;
    EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // A sealed leader still deletes.
  EXPECT_EQ(Do("DELETE", "/v1/kv/k").status, 204);
  EXPECT_FALSE(n1_.node->GetNS("", "k").has_value());
  ASSERT_TRUE(n1_.seal.UnsealBytes(kKey));
  EXPECT_EQ(Do("GET", "/v1/kv/k").status, 404);
}

TEST_F(KVTest, Follower) {
  cluster::Config cfg;
  cfg.NodeID = "n2";
  cfg.RaftBind = "127.0.0.1:0";
  cfg.DataDir = dir_.Join("n2");
  // No Bootstrap, so until AddVoter this node has no cluster and knows no leader.
  auto node = cluster::Node::Open(cfg);
  ASSERT_TRUE(node) << node.error().message();
  n2_.node = std::move(*node);
  ASSERT_TRUE(n2_.seal.UnsealBytes(kKey));
  n2_.Build(DevPKI());

  // Before it joins, the node knows no leader.
  auto alone = n2_.Do("PUT", "/v1/kv/k", "v");
  EXPECT_EQ(alone.status, 307);
  // The leader address is empty here, which leaves a space before the newline.
  EXPECT_EQ(alone.body, "not leader; retry against \n");

  MustPut("k", "v", "kv");
  ASSERT_TRUE(n1_.node->AddVoter("n2", n2_.node->Addr()));
  // The record must be replicated before the follower's local read can find it.
  ASSERT_TRUE(WaitFor([&] { return n2_.node->GetNS("", "k").has_value(); })) << "the write never reached n2";
  // Also waited for, because until n2 knows the leader the redirect body would carry an empty
  // address.
  ASSERT_TRUE(WaitFor([&] { return n2_.node->Leader() == n1_.node->Addr(); }));

  // Reads are served from the follower's own copy.
  auto got = n2_.Do("GET", "/v1/kv/k");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"data\":{\"value\":\"v\"},\"path\":\"k\",\"type\":\"kv\",\"value\":\"v\"}\n");
  // Writes name the leader's Raft address.
  const std::string redirect = "not leader; retry against " + n1_.node->Addr() + "\n";
  for (const char* method : {"PUT", "POST", "DELETE"}) {
    auto a = n2_.Do(method, "/v1/kv/k", "other");
    EXPECT_EQ(a.status, 307) << method;
    EXPECT_EQ(a.body, redirect) << method;
    // The leader's address appears only in the body; no Location header is set.
    EXPECT_FALSE(a.headers.Has("Location"));
  }
  // Sealed, a follower refuses a put as sealed and a delete as not leader.
  n2_.seal.Seal();
  // Sealed, the follower refuses PUT and GET with 503, while its DELETE still gets the not-leader
  // redirect.
  EXPECT_EQ(n2_.Do("PUT", "/v1/kv/k", "x").status, 503);
  EXPECT_EQ(n2_.Do("GET", "/v1/kv/k").status, 503);
  EXPECT_EQ(n2_.Do("DELETE", "/v1/kv/k").status, 307);
  // Read from n1: none of the follower's refused writes reached the leader's data.
  EXPECT_EQ(Member(MustGet("k"), "value"), "v");
}

TEST_F(KVTest, AdminCheckComesFirst) {
  const std::string hash = HashToken("tok");
  AdminAuth::Digest d{};
  // Turns the 64 hex digits from HashToken into the 32 digest bytes, two at a time; for example
  // the pair "ab" becomes 171.
  for (std::size_t i = 0; i < 32; ++i) d[i] = static_cast<std::uint8_t>(std::stoi(hash.substr(2 * i, 2), nullptr, 16));
  auto pki = std::make_shared<PKIHandler>();
  pki->CleartextOK = true;
  pki->Admin = AdminAuth({d});
  // Rebuilds n1's server in place, so every request below passes through the admin check.
  n1_.Build(pki);

  // An unauthenticated PATCH gets 401 even on the empty path, so the admin check runs before both
  // the path and the method checks.
  for (const char* target : {"/v1/kv/k", "/v1/kv/"}) {
    auto a = Do("PATCH", target, "v");
    EXPECT_EQ(a.status, 401) << target;
    // Auth failures answer in JSON, while the kv endpoint's own errors are plain text.
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
  }
  EXPECT_EQ(Do("PUT", "/v1/kv/k", "v").status, 401);
  EXPECT_EQ(n1_.Stored("k"), "<absent>");
  Headers h;
  h.Add("Authorization", "Bearer tok");
  EXPECT_EQ(Do("PUT", "/v1/kv/k", "v", h).status, 200);
  EXPECT_EQ(Do("GET", "/v1/kv/k", "", h).status, 200);
  // The catalogue is public, sealed or not.
  n1_.seal.Seal();
  // The catalogue still answers 200 without a token and while sealed.
  EXPECT_EQ(Do("GET", "/v1/sys/secret-types").status, 200);
}

TEST_F(KVTest, SecretTypes) {
  auto a = Do("GET", "/v1/sys/secret-types");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
  // Types come in name order, while each required and optional list keeps its own order; kv and
  // secure_note have no optional fields.
  EXPECT_EQ(
      a.body,
      R"({"types":[)"
      R"({"optional":["name","uri","notes"],"required":["key"],"type":"api_key"},)"
      R"({"optional":["region","session_token","notes"],"required":["access_key_id","secret_access_key"],"type":"aws"},)"
      R"({"optional":["routing_number","account_type","bank_name","notes"],"required":["account_number"],"type":"bank_account"},)"
      R"({"optional":["exp_month","exp_year","code","brand","notes"],"required":["cardholder","number"],"type":"card"},)"
      R"({"optional":["key_pem","chain_pem","notes"],"required":["cert_pem"],"type":"certificate"},)"
      R"({"optional":["username","password","engine","host","port","database","notes"],"required":["uri"],"type":"database"},)"
      R"({"optional":["email","phone","address1","city","state","postal_code","country","ssn","passport","license","notes"],"required":["first_name","last_name"],"type":"identity"},)"
      R"({"optional":[],"required":["value"],"type":"kv"},)"
      R"({"optional":["uri","totp","notes"],"required":["username","password"],"type":"login"},)"
      R"({"optional":[],"required":["note"],"type":"secure_note"},)"
      R"({"optional":["public_key","fingerprint","passphrase","notes"],"required":["private_key"],"type":"ssh_key"})"
      "]}\n");
  for (const char* method : {"POST", "HEAD", "PUT"}) {
    auto b = Do(method, "/v1/sys/secret-types");
    EXPECT_EQ(b.status, 405) << method;
    // This endpoint reports its 405 as JSON, unlike the plain-text 405 of the kv endpoint.
    EXPECT_EQ(b.body, "{\"error\":\"method not allowed\"}\n") << method;
  }
}

TEST(ParsePutBody, TypesAndFields) {
  struct Case {
    std::string body;
    std::string type;
    std::map<std::string, std::string> data;
  };
  const std::vector<Case> cases = {
      {"plain", "kv", {{"value", "plain"}}},
      {"", "kv", {{"value", ""}}},
      {" \n ", "kv", {{"value", " \n "}}},
      {"[\"json array\"]", "kv", {{"value", "[\"json array\"]"}}},
      {R"({"value":"v","data":{"notes":"n"}})", "kv", {{"notes", "n"}, {"value", "v"}}},
      {R"({"type":"DB","data":{"uri":"u"}})", "database", {{"uri", "u"}}},
      // Fields are not checked against the type here.
      {R"({"type":"login","data":{"username":"u"}})", "login", {{"username", "u"}}},
      {R"({"type":"nope","data":{"a":"b"}})", "nope", {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    auto p = parsePutBody(AsBytes(c.body));
    ASSERT_TRUE(p) << c.body << ": " << p.error().message();
    EXPECT_EQ(p->type, c.type) << c.body;
    std::map<std::string, std::string> got;
    // Copied into a std::map so that the comparison does not depend on the order of p->data.
    for (const auto& [k, v] : p->data) got.emplace(k, std::string(v.view()));
    EXPECT_EQ(got, c.data) << c.body;
  }
  // A single 0xFF byte is not UTF-8, and the error must match kErrNotUTF8 under Is, not by its
  // text.
  auto bad = parsePutBody(AsBytes(std::string_view("\xff")));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(secrettype::kErrNotUTF8));
}

}  // namespace
}  // namespace tavik::api
