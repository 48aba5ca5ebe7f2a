/*
 * Holds the fixed catalogue of secret types, with their required and optional fields and accepted
 * aliases, and converts typed secrets between memory and JSON. Marshal validates an envelope,
 * normalises its type and writes the borrowed Stored view through EncodeReserved, sized by
 * StringBound and FieldsBound. Parse reverses this, and anything that is not a single version-1
 * JSON object becomes a legacy "kv" envelope holding the whole input. NormalizeType runs on every
 * path that reads a type, so Lookup only ever sees trimmed, lower-cased names. PublicResponse
 * moves an envelope's fields into a reply, and EncodeReply writes it with a trailing newline.
 */
#include "secrettype/secrettype.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace tavik::secrettype {

namespace {

constexpr std::string_view kKVRequired[] = {"value"};
constexpr std::string_view kLoginRequired[] = {"username", "password"};
constexpr std::string_view kLoginOptional[] = {"uri", "totp", "notes"};
constexpr std::string_view kNoteRequired[] = {"note"};
constexpr std::string_view kSSHRequired[] = {"private_key"};
constexpr std::string_view kSSHOptional[] = {"public_key", "fingerprint", "passphrase", "notes"};
constexpr std::string_view kAWSRequired[] = {"access_key_id", "secret_access_key"};
constexpr std::string_view kAWSOptional[] = {"region", "session_token", "notes"};
constexpr std::string_view kAPIKeyRequired[] = {"key"};
constexpr std::string_view kAPIKeyOptional[] = {"name", "uri", "notes"};
constexpr std::string_view kCardRequired[] = {"cardholder", "number"};
constexpr std::string_view kCardOptional[] = {"exp_month", "exp_year", "code", "brand", "notes"};
constexpr std::string_view kIdentityRequired[] = {"first_name", "last_name"};
constexpr std::string_view kIdentityOptional[] = {"email", "phone",    "address1", "city",    "state", "postal_code",
                                                  "country", "ssn", "passport", "license", "notes"};
constexpr std::string_view kBankRequired[] = {"account_number"};
constexpr std::string_view kBankOptional[] = {"routing_number", "account_type", "bank_name", "notes"};
constexpr std::string_view kCertRequired[] = {"cert_pem"};
constexpr std::string_view kCertOptional[] = {"key_pem", "chain_pem", "notes"};
constexpr std::string_view kDatabaseRequired[] = {"uri"};
constexpr std::string_view kDatabaseOptional[] = {"username", "password", "engine", "host",
                                                  "port",     "database", "notes"};

// In ascending order of name.
constexpr TypeInfo kCatalogue[] = {
    {"api_key", kAPIKeyRequired, kAPIKeyOptional},
    {"aws", kAWSRequired, kAWSOptional},
    {"bank_account", kBankRequired, kBankOptional},
    {"card", kCardRequired, kCardOptional},
    {"certificate", kCertRequired, kCertOptional},
    {"database", kDatabaseRequired, kDatabaseOptional},
    {"identity", kIdentityRequired, kIdentityOptional},
    {"kv", kKVRequired, {}},
    {"login", kLoginRequired, kLoginOptional},
    {"secure_note", kNoteRequired, {}},
    {"ssh_key", kSSHRequired, kSSHOptional},
};

// Catalogue promises ascending order, and KnownTypes and Validate's error list follow it; an entry
// added out of order fails to compile.
static_assert(std::ranges::is_sorted(kCatalogue, {}, &TypeInfo::name), "the catalogue is kept in order of name");

// Matched after trimming and lower-casing, so every alias must be lower case; the empty alias
// makes a blank or all-space type "kv".
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"", "kv"},
    {"generic", "kv"},
    {"opaque", "kv"},
    {"string", "kv"},
    {"db", "database"},
    {"database_uri", "database"},
    {"iam", "aws"},
    {"amazon", "aws"},
    {"aws_iam", "aws"},
    {"ssh", "ssh_key"},
    {"sshkey", "ssh_key"},
    {"tls", "certificate"},
    {"cert", "certificate"},
    {"x509", "certificate"},
    {"note", "secure_note"},
    {"securenote", "secure_note"},
    {"bank", "bank_account"},
    {"bankaccount", "bank_account"},
    {"token", "api_key"},
    {"apikey", "api_key"},
};

// The most bytes the JSON writer can turn s into, quotes included: six for
// a byte written as \u00XX, three for a byte replaced by U+FFFD, two per
// byte of U+2028/U+2029 and of \" \\.
std::size_t StringBound(std::string_view s) {
  // Two bytes for the surrounding quotes.
  std::size_t n = 2;
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == '<' || b == '>' || b == '&') {
      n += 6;
    } else if (b >= 0x80) {
      n += 3;
    } else if (b == '"' || b == '\\') {
      n += 2;
    } else {
      n += 1;
    }
  }
  return n;
}

std::size_t FieldsBound(const Fields& f) {
  std::size_t n = 2;
  // Two for the braces, plus a colon and a comma per field; e.g. {"a":"b"} is bounded at 2 + 3 + 3
  // + 2 = 10 against 9 written.
  for (const auto& [k, v] : f) n += StringBound(k) + StringBound(v.view()) + 2;
  return n;
}

// EncodeReserved writes v as compact JSON into storage of bound bytes
// reserved up front (so the text is never moved and no partial copy is left
// in freed memory), and hands it over as a secret buffer.
template <typename T>
wipe::Buffer EncodeReserved(const T& v, std::size_t bound, bool newline) {
  json::Writer w;
  // One byte more for the optional newline.
  w.out().reserve(bound + 1);
  json::Write(w, v);
  if (newline) w.out().push_back('\n');
  return wipe::Buffer::Take(w.out());
}

// The stored form of an envelope, written from borrowed parts.
struct Stored {
  std::int64_t tavik;
  // Borrowed references: a Stored must not outlive the type string and field map it was built
  // from.
  const std::string& type;
  const Fields& data;
  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("tavik", self.tavik);
    v("type", self.type);
    v("data", self.data);
  }
};

// Version 0 marks a value from before envelopes; Parse passes the untrimmed input, so surrounding
// white space stays part of the value.
Envelope Legacy(ByteView plaintext) {
  Envelope env;
  env.Tavik = 0;
  env.Type = "kv";
  env.Data.emplace();
  env.Data->emplace("value", wipe::Buffer::Copy(plaintext));
  return env;
}

std::vector<std::string> ToStrings(std::span<const std::string_view> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

Fields CopyFields(const Fields& f) {
  Fields out;
  for (const auto& [k, v] : f) out.emplace(k, wipe::Buffer::Copy(v.span()));
  return out;
}

std::span<const TypeInfo> Catalogue() { return kCatalogue; }

// Exact, case-sensitive match, so callers normalise first; a linear scan over the catalogue.
const TypeInfo* Lookup(std::string_view canonical) {
  for (const TypeInfo& t : kCatalogue) {
    if (t.name == canonical) return &t;
  }
  return nullptr;
}

std::vector<std::string> KnownTypes() {
  std::vector<std::string> out;
  for (const TypeInfo& t : kCatalogue) out.emplace_back(t.name);
  return out;
}

std::string NormalizeType(std::string_view type) {
  // Only ASCII letters are lowered; e.g. " TLS " becomes "tls" and then "certificate".
  std::string t(TrimSpace(type));
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [alias, canonical] : kAliases) {
    if (t == alias) return std::string(canonical);
  }
  // Unknown text comes back normalised, so Validate's error shows it trimmed and lower-cased.
  return t;
}

std::vector<std::string> RequiredFields(std::string_view type) {
  const TypeInfo* info = Lookup(NormalizeType(type));
  return info ? ToStrings(info->required) : std::vector<std::string>{};
}

std::vector<std::string> OptionalFields(std::string_view type) {
  const TypeInfo* info = Lookup(NormalizeType(type));
  return info ? ToStrings(info->optional) : std::vector<std::string>{};
}

Status CheckUTF8(const Fields& data) {
  for (const auto& [name, value] : data) {
    if (!utf8::Valid(name)) return Fail(Errorf("field name %q is %w", name, kErrNotUTF8));
    if (!utf8::Valid(value.view())) return Fail(Errorf("field %q is %w", name, kErrNotUTF8));
  }
  return Ok();
}

Status Validate(const Envelope& env) {
  const std::string type = NormalizeType(env.Type);
  const TypeInfo* info = Lookup(type);
  if (info == nullptr) {
    std::string known;
    for (const TypeInfo& t : kCatalogue) {
      if (!known.empty()) known += ", ";
      known += t.name;
    }
    return Fail(Errorf("unknown secret type %q (known: %s)", type, known));
  }
  if (!env.Data) return Fail(Errorf("type %s requires data fields", type));
  for (std::string_view field : info->required) {
    auto it = env.Data->find(field);
    // A missing field always fails; a blank one fails except for "kv", so a kv value of " " is
    // accepted but a login password of "  " is not.
    if (it == env.Data->end() || (type != "kv" && TrimSpace(it->second.view()).empty())) {
      return Fail(
          Errorf("type %s requires field %q (set data.%s or -field %s=\u2026)", type, field, field, field));
    }
  }
  // Runs after the required-field checks, so a missing field is reported before a bad encoding.
  return CheckUTF8(*env.Data);
}

Result<wipe::Buffer> Marshal(const Envelope& env) {
  if (auto st = Validate(env); !st) return Fail(std::move(st.error()));
  // Normalised again because Validate keeps its own copy; the stored form always carries the
  // canonical name.
  const std::string type = NormalizeType(env.Type);
  const Stored out{kEnvelopeVersion, type, *env.Data};
  // The 64 bytes leave room for the fixed keys, the version and the punctuation around the bounded
  // strings.
  return EncodeReserved(out, 64 + StringBound(type) + FieldsBound(*env.Data), false);
}

Envelope Parse(ByteView plaintext) {
  // Empty input gives a "kv" envelope with an empty "value".
  if (plaintext.empty()) return Legacy(plaintext);
  const std::string_view trimmed = TrimSpace(AsString(plaintext));
  // Only text whose first non-space byte is '{' is tried as JSON; e.g. "hunter2" stays a legacy
  // value.
  if (trimmed.empty() || trimmed.front() != '{') return Legacy(plaintext);
  bool trailing = false;
  auto jv = json::ParseFirst(trimmed, trailing, /*secret=*/true);
  // Text after the first JSON value, e.g. "{}x", makes the whole input a legacy value.
  if (!jv || trailing) return Legacy(plaintext);
  Envelope env;
  // A decodable object with another version, including one without "tavik" (version 0), is also
  // read as legacy.
  if (!json::DecodeValue(*jv, env) || env.Tavik != kEnvelopeVersion) return Legacy(plaintext);
  // Callers may dereference Data on every parsed envelope.
  if (!env.Data) env.Data.emplace();
  env.Type = NormalizeType(env.Type);
  return env;
}

PublicReply PublicResponse(std::string_view path, Envelope env) {
  PublicReply r;
  r.path = std::string(path);
  r.type = NormalizeType(env.Type);
  // env is taken by value, so its fields are moved into the reply rather than copied.
  if (env.Data) r.data = std::move(*env.Data);
  if (r.type == "kv") {
    auto it = r.data.find("value");
    // A "kv" secret without a "value" field still gets a set, empty value.
    r.value = it != r.data.end() ? wipe::Buffer::Copy(it->second.span()) : wipe::Buffer();
  }
  return r;
}

wipe::Buffer EncodeReply(const PublicReply& reply) {
  // The 64 bytes cover the four key names and the object punctuation.
  std::size_t bound = 64 + FieldsBound(reply.data) + StringBound(reply.path) + StringBound(reply.type);
  if (reply.value) bound += StringBound(reply.value->view());
  return EncodeReserved(reply, bound, true);
}

}  // namespace tavik::secrettype
