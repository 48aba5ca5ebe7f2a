/*
 * Tests the secret-type catalogue end to end: how type names are normalised, the required and
 * optional field lists per type, the exact validation messages, the JSON stored form written by
 * Marshal and read back by Parse, and the reply body built by PublicResponse. Field values live in
 * wipe::Buffer. The helpers therefore build Fields from plain string pairs and flatten them back
 * into a std::map, so whole maps can be compared and printed. Env builds an Envelope in which a
 * missing data map (nullopt) is kept apart from an empty one, because the two give different
 * validation messages.
 */
#include "secrettype/secrettype.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"

namespace tavik::secrettype {
namespace {

using Plain = std::map<std::string, std::string>;

// Each value is copied into its own wipe::Buffer, so the literal pairs can go out of scope once
// Make returns.
Fields Make(std::initializer_list<std::pair<std::string, std::string>> kv) {
  Fields f;
  for (const auto& [k, v] : kv) f.emplace(k, wipe::Buffer::Copy(std::string_view(v)));
  return f;
}

// The copy takes view().size() bytes, so embedded NUL bytes survive the comparison, as the
// round-trip case "nul\x00inside" needs.
Plain ToPlain(const Fields& f) {
  Plain out;
  for (const auto& [k, v] : f) out.emplace(k, std::string(v.view()));
  return out;
}

Envelope Env(std::string type, std::optional<Fields> data) {
  Envelope e;
  e.Type = std::move(type);
  e.Data = std::move(data);
  return e;
}

// The exact text that follows "known:" in an unknown-type message; it must equal KnownTypes()
// joined with ", " in the same order.
constexpr std::string_view kKnown =
    "api_key, aws, bank_account, card, certificate, database, identity, kv, login, secure_note, ssh_key";

TEST(NormalizeType, AliasesCaseAndWhiteSpace) {
  // Normalisation trims white space at both ends, lower-cases, then maps aliases. A blank or empty
  // name becomes kv. A name that is not an alias is only lower-cased and kept even though it is
  // unknown, for example "Passwords" gives "passwords".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Login  ", "login"},
      {"X509", "certificate"},
      {"", "kv"},
      {" \t\n", "kv"},
      {"Passwords", "passwords"},
      {"generic", "kv"},
      {"OPAQUE", "kv"},
      {"string", "kv"},
      {"db", "database"},
      {"database_uri", "database"},
      {"iam", "aws"},
      {"amazon", "aws"},
      {"aws_iam", "aws"},
      {"ssh", "ssh_key"},
      {"SshKey", "ssh_key"},
      {"tls", "certificate"},
      {"cert", "certificate"},
      {"note", "secure_note"},
      {"securenote", "secure_note"},
      {"bank", "bank_account"},
      {"bankaccount", "bank_account"},
      {"token", "api_key"},
      {"apikey", "api_key"},
      // Not aliases: returned as they are (lower-cased), unknown later.
      {"password", "password"},
      {"Secret", "secret"},
      {"ssh-key", "ssh-key"},
      {"api-key", "api-key"},
      {"bank account", "bank account"},
      // Unicode white space is trimmed too; inner white space is kept.
      {"\u00a0tls\u3000", "certificate"},
      {"\u2003note\u2028", "secure_note"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeType(in), want) << Quote(in);
  // Each canonical name maps to itself, so normalising an already-normalised name never changes
  // it.
  for (const std::string& name : KnownTypes()) EXPECT_EQ(NormalizeType(name), name);
}

TEST(Catalogue, TypesAndFields) {
  // KnownTypes is in ascending byte order, the same order kKnown spells out.
  EXPECT_EQ(KnownTypes(), (std::vector<std::string>{"api_key", "aws", "bank_account", "card", "certificate",
                                                    "database", "identity", "kv", "login", "secure_note",
                                                    "ssh_key"}));
  using L = std::vector<std::string>;
  struct Case {
    std::string type;
    L required;
    L optional;
  };
  // An unknown name such as "keyring" gives two empty lists rather than an error, and a blank name
  // resolves to kv before the lookup.
  const std::vector<Case> cases = {
      {"kv", {"value"}, {}},
      {"login", {"username", "password"}, {"uri", "totp", "notes"}},
      {"secure_note", {"note"}, {}},
      {"ssh_key", {"private_key"}, {"public_key", "fingerprint", "passphrase", "notes"}},
      {"aws", {"access_key_id", "secret_access_key"}, {"region", "session_token", "notes"}},
      {"api_key", {"key"}, {"name", "uri", "notes"}},
      {"card", {"cardholder", "number"}, {"exp_month", "exp_year", "code", "brand", "notes"}},
      {"identity",
       {"first_name", "last_name"},
       {"email", "phone", "address1", "city", "state", "postal_code", "country", "ssn", "passport", "license",
        "notes"}},
      {"bank_account", {"account_number"}, {"routing_number", "account_type", "bank_name", "notes"}},
      {"certificate", {"cert_pem"}, {"key_pem", "chain_pem", "notes"}},
      {"database", {"uri"}, {"username", "password", "engine", "host", "port", "database", "notes"}},
      // Names are normalised first.
      {" AWS_IAM ", {"access_key_id", "secret_access_key"}, {"region", "session_token", "notes"}},
      {"", {"value"}, {}},
      {"keyring", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RequiredFields(c.type), c.required) << c.type;
    EXPECT_EQ(OptionalFields(c.type), c.optional) << c.type;
  }
  // A fresh copy every time: changing one leaves the catalogue alone.
  auto req = RequiredFields("login");
  // Clearing the returned vector must not change what the next call returns.
  req.clear();
  EXPECT_EQ(RequiredFields("login"), (L{"username", "password"}));
  EXPECT_EQ(Lookup("tls"), nullptr);  // Lookup takes canonical names only
  ASSERT_NE(Lookup("certificate"), nullptr);
}

TEST(Validate, Messages) {
  // Expected text for a missing or blank required field; it names the canonical type, so input
  // "aws_iam" reports "aws".
  const auto field = [](std::string_view type, std::string_view f) {
    return Sprintf("type %s requires field %q (set data.%s or -field %s=\u2026)", type, f, f, f);
  };
  struct Case {
    std::string name;
    std::string type;
    std::optional<Fields> data;
    std::string want;  // "" for success
  };
  std::vector<Case> cases;
  // Required fields are checked in catalogue order and only the first failure is reported; here
  // access_key_id is present, so secret_access_key is named.
  cases.push_back({"alias, second field missing", "aws_iam", Make({{"access_key_id", "AKIA"}}),
                   field("aws", "secret_access_key")});
  cases.push_back({"blank password", "login", Make({{"username", "u"}, {"password", "   "}}),
                   field("login", "password")});
  // Under kv a blank or empty value counts as present, whereas for login a password of three
  // spaces counts as missing.
  cases.push_back({"blank under kv passes", "kv", Make({{"value", "   "}}), ""});
  cases.push_back({"empty kv value passes", "kv", Make({{"value", ""}}), ""});
  // An empty map fails on its first required field, while a nullopt map fails with the separate
  // "requires data fields" message.
  cases.push_back({"kv with an empty map", "kv", Fields{}, field("kv", "value")});
  cases.push_back({"kv without a map", "kv", std::nullopt, "type kv requires data fields"});
  cases.push_back({"alias without a map", "generic", std::nullopt, "type kv requires data fields"});
  cases.push_back({"unknown type", "keyring", Make({{"a", "b"}}),
                   Sprintf("unknown secret type %q (known: %s)", "keyring", kKnown)});
  cases.push_back({"unknown type, normalised in the message", "  KeyRing ", std::nullopt,
                   Sprintf("unknown secret type %q (known: %s)", "keyring", kKnown)});
  // The rejected name is quoted with escapes, so the quote becomes \" and the byte 0xff becomes
  // \xff in the message.
  cases.push_back({"unknown type with odd bytes", "a\"b\xff", std::nullopt,
                   "unknown secret type \"a\\\"b\\xff\" (known: " + std::string(kKnown) + ")"});
  cases.push_back({"first failing field only", "login", Fields{}, field("login", "username")});
  cases.push_back({"blank is any white space", "login", Make({{"username", "\t\n\u00a0"}, {"password", "p"}}),
                   field("login", "username")});
  // Fields beyond the required and optional lists are accepted for every type shown.
  cases.push_back({"extra field on kv", "kv", Make({{"value", "v"}, {"notes", "n"}}), ""});
  cases.push_back({"extra field on card", "card", Make({{"cardholder", "A"}, {"number", "4111"}, {"color", "red"}}),
                   ""});
  cases.push_back({"optional fields are not required", "database", Make({{"uri", "postgres://h/db"}}), ""});
  cases.push_back({"value not UTF-8", "login", Make({{"username", "u"}, {"password", "p\xff"}}),
                   "field \"password\" is not valid UTF-8 text; encode binary data (for example as base64) before "
                   "storing it"});
  // Field names are checked for UTF-8 as well as values, and the name is escaped in the message.
  cases.push_back({"field name not UTF-8", "kv", Make({{"value", "v"}, {"n\xc3", "x"}}),
                   "field name \"n\\xc3\" is not valid UTF-8 text; encode binary data (for example as base64) "
                   "before storing it"});
  // The username is the invalid byte 0xff, yet the missing password is reported, so presence of
  // all required fields is checked before any UTF-8 check.
  cases.push_back({"missing field reported before bad bytes", "login", Make({{"username", "\xff"}}),
                   field("login", "password")});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope env = Env(c.type, std::move(c.data));
    env.Tavik = 7;  // never looked at
    auto st = Validate(env);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // The kErrNotUTF8 tag must be attached to exactly the UTF-8 failures; the test tells them
    // apart by the substring in the expected message.
    EXPECT_EQ(st.error().Is(kErrNotUTF8), c.want.find("UTF-8") != std::string::npos);
  }
}

TEST(Marshal, StoredForm) {
  // Marshal normalises "Login" to "login", writes tavik 1 whatever Tavik held, and emits the keys
  // in the order tavik, type, data.
  Envelope login = Env("Login", Make({{"username", "alice"}, {"password", "s3cret"}}));
  login.Tavik = 0;
  auto text = Marshal(login);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->view(), R"({"tavik":1,"type":"login","data":{"password":"s3cret","username":"alice"}})");

  // Fields in ascending byte order; escapes as the JSON writer does them.
  auto odd = Marshal(Env("tls", Make({{"cert_pem", "a<b>&\"\\\n"}, {"B", "1"}, {"\xc3\xa9", "2"}, {"_", "3"}})));
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_EQ(odd->view(),
            "{\"tavik\":1,\"type\":\"certificate\",\"data\":{\"B\":\"1\",\"_\":\"3\","
            "\"cert_pem\":\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\",\"\xc3\xa9\":\"2\"}}");

  // Marshal validates first and returns the Validate message unchanged.
  auto bad = Marshal(Env("login", Make({{"username", "u"}})));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "type login requires field \"password\" (set data.password or -field password=\u2026)");
  // The byte 0x80 makes the value invalid UTF-8. A NUL byte on its own is accepted, as the
  // round-trip test shows.
  auto binary = Marshal(Env("kv", Make({{"value", std::string("\x00\x80", 2)}})));
  ASSERT_FALSE(binary);
  EXPECT_TRUE(binary.error().Is(kErrNotUTF8));
}

TEST(Marshal, RoundTripIsExact) {
  // Covers blank values, control bytes, an embedded NUL, U+2028, a BOM, a value that itself looks
  // like an envelope, and a 200000-byte value. Each must come back byte for byte, together with
  // its "!"-suffixed copy in notes.
  const std::vector<std::string> values = {
      "",
      "   ",
      " leading and trailing \n",
      std::string("nul\x00inside", 10),
      "\x01\x02\x1f\x7f control",
      "<script>alert('&')</script>",
      "line\u2028para\u2029sep",
      "emoji \xf0\x9f\x94\x91 and \xe2\x82\xac",
      "\xef\xbb\xbf bom",
      "\xef\xbf\xbd replacement character as sent",
      "{\"tavik\":1,\"type\":\"login\",\"data\":{}}",
      "quote \" backslash \\ slash /",
      std::string(100000, '<') + std::string(100000, '\x01'),
  };
  for (const std::string& v : values) {
    auto text = Marshal(Env("kv", Make({{"value", v}, {"notes", v + "!"}})));
    ASSERT_TRUE(text) << text.error().message();
    Envelope back = Parse(text->span());
    EXPECT_EQ(back.Tavik, 1);
    EXPECT_EQ(back.Type, "kv");
    ASSERT_TRUE(back.Data);
    EXPECT_EQ(ToPlain(*back.Data), (Plain{{"value", v}, {"notes", v + "!"}})) << Quote(v.substr(0, 60));
  }
}

TEST(Parse, EnvelopesAndLegacyValues) {
  struct Case {
    std::string name;
    std::string in;
    std::int64_t tavik;
    std::string type;
    Plain data;
  };
  const std::string v2 = R"({"tavik":2,"type":"login","data":{}})";
  const std::string badData = R"({"tavik":1,"type":"login","data":{"username":1}})";
  const std::string trailing = R"({"tavik":1,"type":"kv","data":{"value":"v"}} x)";
  // Parse never fails. Input that is not an exact version-1 envelope (integer tavik equal to 1,
  // data an object of strings, nothing after the closing brace) becomes a legacy value: Tavik 0,
  // type kv, and the whole input as value. A null or absent data member still yields an empty map
  // that is present.
  const std::vector<Case> cases = {
      {"short text", "hunter2", 0, "kv", {{"value", "hunter2"}}},
      {"empty", "", 0, "kv", {{"value", ""}}},
      {"brace, not JSON", "  {not json", 0, "kv", {{"value", "  {not json"}}},
      {"other version", v2, 0, "kv", {{"value", v2}}},
      {"no version", R"({"type":"login","data":{}})", 0, "kv", {{"value", R"({"type":"login","data":{}})"}}},
      {"version as text", R"({"tavik":"1","type":"kv","data":{}})", 0, "kv",
       {{"value", R"({"tavik":"1","type":"kv","data":{}})"}}},
      {"version as float", R"({"tavik":1.0,"data":{}})", 0, "kv", {{"value", R"({"tavik":1.0,"data":{}})"}}},
      {"data not text", badData, 0, "kv", {{"value", badData}}},
      {"data an array", R"({"tavik":1,"data":[]})", 0, "kv", {{"value", R"({"tavik":1,"data":[]})"}}},
      {"trailing data", trailing, 0, "kv", {{"value", trailing}}},
      {"array", "[1,2]", 0, "kv", {{"value", "[1,2]"}}},
      {"binary", std::string("\xff\x00{", 3), 0, "kv", {{"value", std::string("\xff\x00{", 3)}}},
      {"null data, alias", R"({"tavik":1,"type":"SSH","data":null})", 1, "ssh_key", {}},
      {"no type, no data", R"({"tavik":1})", 1, "kv", {}},
      {"names in any case, unknown members, white space",
       " \n{\"TAVIK\":1,\"Type\":\"note\",\"DATA\":{\"note\":\"n\"},\"extra\":[true]}\n ", 1, "secure_note",
       {{"note", "n"}}},
      {"unknown type kept", R"({"tavik":1,"type":"Keyring","data":{"a":"b"}})", 1, "keyring", {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope e = Parse(AsBytes(c.in));
    EXPECT_EQ(e.Tavik, c.tavik);
    EXPECT_EQ(e.Type, c.type);
    ASSERT_TRUE(e.Data);
    EXPECT_EQ(ToPlain(*e.Data), c.data);
  }
}

TEST(PublicResponse, ReplyForm) {
  struct Case {
    std::string name;
    std::string type;
    std::optional<Fields> data;
    std::string want;
  };
  std::vector<Case> cases;
  // Reply keys come out in alphabetical order with the type normalised. Only kv adds a top-level
  // value that repeats data.value, or "" when that field is absent; a missing map is written as
  // {}.
  cases.push_back({"login has no value member", "login", Make({{"username", "u"}, {"password", "p"}}),
                   R"({"data":{"password":"p","username":"u"},"path":"team/db","type":"login"})"});
  cases.push_back({"kv repeats the value", "generic", Make({{"value", "v<"}, {"notes", "n"}}),
                   R"({"data":{"notes":"n","value":"v\u003c"},"path":"team/db","type":"kv","value":"v\u003c"})"});
  cases.push_back({"kv without a value field", "kv", Make({{"notes", "n"}}),
                   R"({"data":{"notes":"n"},"path":"team/db","type":"kv","value":""})"});
  cases.push_back({"no data map", "note", std::nullopt, R"({"data":{},"path":"team/db","type":"secure_note"})"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const wipe::Buffer out = EncodeReply(PublicResponse("team/db", Env(c.type, std::move(c.data))));
    EXPECT_EQ(out.view(), c.want + "\n");
  }
}

}  // namespace
}  // namespace tavik::secrettype
