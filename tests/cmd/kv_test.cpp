// tavik kv get / put: building the secret before anything is sent, what goes
// over the wire, and what is printed for each kind of reply.
#include "cmd/kv.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/fake_server.h"

namespace tavik::cmd {
namespace {

using testing::FakeServer;

TEST(BuildPutEnvelopeTest, Accepted) {
  struct Case {
    std::string type;
    std::map<std::string, std::string> fields;
    std::vector<std::string> positional;
    std::string want_type;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"", {}, {"p", "v"}, "kv", {{"value", "v"}}},
      {"generic", {}, {"p", "v"}, "kv", {{"value", "v"}}},
      {"String", {}, {"p", "v"}, "kv", {{"value", "v"}}},
      // The positional VALUE wins over a -field value.
      {"", {{"value", "field"}}, {"p", "positional"}, "kv", {{"value", "positional"}}},
      {"", {{"value", "  "}, {"notes", "n"}}, {"p"}, "kv", {{"notes", "n"}, {"value", "  "}}},
      {" Login ", {{"username", "u"}, {"password", "p"}}, {"p"}, "login", {{"password", "p"}, {"username", "u"}}},
      {"tls", {{"cert_pem", "-----BEGIN CERTIFICATE-----\n"}}, {"p"}, "certificate",
       {{"cert_pem", "-----BEGIN CERTIFICATE-----\n"}}},
      {"", {{"value", "caf\xc3\xa9 \xe2\x82\xac"}}, {"p"}, "kv", {{"value", "caf\xc3\xa9 \xe2\x82\xac"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.type);
    auto env = buildPutEnvelope(tc.type, tc.fields, tc.positional);
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ(env->type, tc.want_type);
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : env->data) got[k] = std::string(v.view());
    EXPECT_EQ(got, tc.want);
  }
}

TEST(BuildPutEnvelopeTest, Refused) {
  struct Case {
    std::string type;
    std::map<std::string, std::string> fields;
    std::vector<std::string> positional;
    std::string message;
  };
  const std::string binary("\xff\xfe\x00\x01", 4);
  const Case cases[] = {
      {"", {}, {"p"}, "need VALUE or -field key=value (or key=@file)"},
      {"login", {}, {"p"}, "type login needs -field key=value (or key=@file)"},
      {"note", {}, {"p"}, "type secure_note needs -field key=value (or key=@file)"},
      {"login", {}, {"p", "v"},
       "VALUE positional is only for type kv; pass fields with -field key=value or -field key=@file"},
      {"login", {{"username", "u"}}, {"p"},
       "type login requires field \"password\" (set data.password or -field password=\xe2\x80\xa6)"},
      {"login", {{"username", "u"}, {"password", " \t"}}, {"p"},
       "type login requires field \"password\" (set data.password or -field password=\xe2\x80\xa6)"},
      {"", {{"notes", "n"}}, {"p"}, "type kv requires field \"value\" (set data.value or -field value=\xe2\x80\xa6)"},
      {"aws_iam", {{"access_key_id", "a"}}, {"p"},
       "type aws requires field \"secret_access_key\" (set data.secret_access_key or -field "
       "secret_access_key=\xe2\x80\xa6)"},
      {"keyring", {{"k", "v"}}, {"p"},
       "unknown secret type \"keyring\" (known: api_key, aws, bank_account, card, certificate, database, identity, "
       "kv, login, secure_note, ssh_key)"},
      // Bytes that are not UTF-8 cannot travel in JSON unchanged: refused
      // before anything is sent, whether from -field or from VALUE.
      {"", {{"value", binary}}, {"p"},
       "field \"value\" is not valid UTF-8 text; encode binary data (for example as base64) before storing it"},
      {"", {}, {"p", binary},
       "field \"value\" is not valid UTF-8 text; encode binary data (for example as base64) before storing it"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.message);
    auto env = buildPutEnvelope(tc.type, tc.fields, tc.positional);
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().message(), tc.message);
  }
}

struct Outcome {
  int code;
  std::string out, err;
};

template <typename Fn>
Outcome RunCmd(Fn fn, std::vector<std::string> args) {
  std::ostringstream out, err;
  const int code = fn(args, out, err);
  return {code, out.str(), err.str()};
}

Outcome Get(std::vector<std::string> args) { return RunCmd([](auto a, auto& o, auto& e) { return cmdKVGet(a, o, e); }, args); }
Outcome Put(std::vector<std::string> args) { return RunCmd([](auto a, auto& o, auto& e) { return cmdKVPut(a, o, e); }, args); }

// A server with canned replies per key path.
class KVCommandTest : public ::testing::Test {
 protected:
  KVCommandTest()
      : srv_([this](api::ResponseWriter& w, api::Request& r) {
          auto it = replies_.find(r.Path());
          if (it == replies_.end()) {
            w.WriteHeader(404);
            w.Write("not found\n");
            return;
          }
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(it->second.first);
          w.Write(it->second.second);
        }) {}

  std::string Addr() const { return srv_.url(); }

  std::map<std::string, std::pair<int, std::string>> replies_;
  FakeServer srv_;
};

TEST_F(KVCommandTest, GetPrintsPlainValuesBareAndEverythingElseAsJSON) {
  replies_["/v1/kv/plain"] = {200, "{\"data\":{\"value\":\"s3cret <&>\"},\"path\":\"plain\",\"type\":\"kv\",\"value\":\"s3cret <&>\"}\n"};
  replies_["/v1/kv/old"] = {200, "{\"value\":\"no type member\"}\n"};
  replies_["/v1/kv/login"] = {
      200, "{\"type\":\"login\",\"path\":\"login\",\"data\":{\"username\":\"u\",\"password\":\"p<\",\"e\":{}},\"l\":[]}\n"};
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string loginJSON =
      "{\n"
      "  \"data\": {\n"
      "    \"e\": {},\n"
      "    \"password\": \"p\\u003c\",\n"
      "    \"username\": \"u\"\n"
      "  },\n"
      "  \"l\": [],\n"
      "  \"path\": \"login\",\n"
      "  \"type\": \"login\"\n"
      "}\n";
  const Case cases[] = {
      {{"plain", "-addr", Addr()}, "s3cret <&>\n"},
      {{"-addr", Addr(), "old"}, "no type member\n"},
      {{"plain", "-json", "-addr", Addr()},
       "{\n  \"data\": {\n    \"value\": \"s3cret \\u003c\\u0026\\u003e\"\n  },\n  \"path\": \"plain\",\n"
       "  \"type\": \"kv\",\n  \"value\": \"s3cret \\u003c\\u0026\\u003e\"\n}\n"},
      {{"login", "-addr", Addr()}, loginJSON},
      {{"login", "-json", "-addr", Addr()}, loginJSON},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args[0]);
    const Outcome r = Get(tc.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, tc.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(KVCommandTest, GetFailures) {
  replies_["/v1/kv/sealed"] = {503, "sealed\n"};
  replies_["/v1/kv/garbage"] = {200, "<html>"};
  replies_["/v1/kv/list"] = {200, "[]"};
  const std::string longUsage =
      "usage: tavik kv get PATH [-json] [-addr URL] | tavik kv put PATH [VALUE] [-type TYPE] "
      "[-field k=v|@file]\xe2\x80\xa6 [-addr URL]";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // a prefix of what is printed
  };
  const Case cases[] = {
      {{"sealed", "-addr", Addr()}, 1, "tavik kv get: sealed\n"},
      {{"absent", "-addr", Addr()}, 1, "tavik kv get: not found\n"},
      {{"garbage", "-addr", Addr()}, 1, "tavik kv get: "},
      {{"list", "-addr", Addr()}, 1, "tavik kv get: "},
      {{"-addr", Addr()}, 2, "usage: tavik kv get PATH [-json]\n"},
      {{"a", "b", "c", "-addr", Addr()}, 2, "tavik kv get: unexpected args [b c]\n" + longUsage + "\n"},
      {{"a", "-x"}, 2, "tavik kv get: unknown flag -x (use -- before values that start with -)\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.err);
    const Outcome r = Get(tc.args);
    EXPECT_EQ(r.code, tc.code);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(tc.err)) << r.err;
  }
}

TEST_F(KVCommandTest, PutSendsTheTypedBodyAndChecksTheAnswer) {
  replies_["/v1/kv/a/b"] = {200, "{\"ok\":true,\"path\":\"a/b\",\"type\":\"kv\"}\n"};
  replies_["/v1/kv/web"] = {200, "{\"ok\":true,\"path\":\"web\",\"type\":\"login\"}\n"};
  replies_["/v1/kv/old"] = {200, "{\"ok\":true,\"path\":\"old\"}\n"};
  replies_["/v1/kv/text"] = {200, "stored\n"};

  Outcome r = Put({"a/b", "--", "-literal <value>", "-addr", Addr()});
  // After "--" everything is positional: "-addr" here would be a third one.
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(srv_.seen().empty());

  r = Put({"-addr", Addr(), "a/b", "--", "-literal <value>"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":true,\"path\":\"a/b\",\"type\":\"kv\"}\n");
  auto seen = srv_.seen().back();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.body,
            "{\"data\":{\"value\":\"-literal \\u003cvalue\\u003e\"},\"type\":\"kv\",\"value\":\"-literal "
            "\\u003cvalue\\u003e\"}");

  r = Put({"web", "-type", "login", "-field", "username=alice", "-field", "password=pw", "-addr", Addr()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":true,\"path\":\"web\",\"type\":\"login\"}\n");
  EXPECT_EQ(srv_.seen().back().body, "{\"data\":{\"password\":\"pw\",\"username\":\"alice\"},\"type\":\"login\"}");

  // A typed put answered without a "type" member was not understood.
  r = Put({"old", "-type", "login", "-field", "username=u", "-field", "password=p", "-addr", Addr()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavik kv put: server did not acknowledge type (upgrade peers before typed puts)\n");
  // A plain put, or a reply that is not JSON, is printed as it came.
  r = Put({"old", "v", "-addr", Addr()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"ok\":true,\"path\":\"old\"}\n");
  r = Put({"text", "-type", "note", "-field", "note=n", "-addr", Addr()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "stored\n");

  const std::size_t sent = srv_.seen().size();
  // Refused before anything is sent.
  r = Put({"web", "-type", "login", "-field", "username=u", "-addr", Addr()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "tavik kv put: type login requires field \"password\" (set data.password or -field "
                   "password=\xe2\x80\xa6)\n");
  r = Put({"-addr", Addr()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "usage: tavik kv put PATH [VALUE] [-type TYPE] [-field k=v|@file]\xe2\x80\xa6\n");
  r = Put({"a", "b", "c", "d", "-addr", Addr()});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("tavik kv put: unexpected args [c d]\n")) << r.err;
  r = Put({"a", "-field", "novalue", "-addr", Addr()});
  EXPECT_EQ(r.code, 2);
  // The parser prints its message and the flag listing, then the command
  // its own line.
  EXPECT_TRUE(r.err.starts_with("invalid value \"novalue\" for flag -field: expected key=value")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\ntavik kv put: invalid value \"novalue\" for flag -field: expected key=value, got "
                              "\"novalue\"; pass -field key=value or -field key=@file (@@ for literal @)\n"))
      << r.err;
  EXPECT_EQ(srv_.seen().size(), sent);

  replies_["/v1/kv/sealed"] = {503, "sealed\n"};
  r = Put({"sealed", "v", "-addr", Addr()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tavik kv put: sealed\n");
}

TEST(KVCommandWordTest, Usage) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"list"}, {"GET"}}) {
    EXPECT_EQ(cmdKV(args), 2);
  }
}

}  // namespace
}  // namespace tavik::cmd

namespace tavik::cmd {
namespace {

// The key the server sees must be exactly PATH: characters that end or
// change a URL path are escaped, and segments the server's path cleaning
// would resolve to another key are refused.
TEST(KVURLPath, KeepsThePathAsTheKey) {
  struct Case {
    std::string path;
    std::string url;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"app/db", "/v1/kv/app/db"},
      {"a#b", "/v1/kv/a%23b"},
      {"a?x=1", "/v1/kv/a%3Fx=1"},
      {"p%2Fq", "/v1/kv/p%252Fq"},
      {"/lead/and/trail/", "/v1/kv/lead/and/trail/"},
      {"dots.in.name/..x", "/v1/kv/dots.in.name/..x"},
      {"x/../y", ""},
      {"./y", ""},
      {"a//b", ""},
      {"a/.", ""},
  };
  for (const auto& c : cases) {
    auto got = kvURLPath(c.path);
    if (c.url.empty()) {
      EXPECT_FALSE(got) << c.path;
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, c.url) << c.path;
    }
  }
}

}  // namespace
}  // namespace tavik::cmd
