// Typed secrets: the catalogue of secret types, the envelope a typed secret
// is stored in (before it is sealed), and the form in which the key/value
// read endpoint returns one.
//
// A secret is a canonical type name and a flat map of text fields. Its
// stored form is the compact JSON text
//
//   {"tavik":1,"type":"login","data":{"password":"…","username":"…"}}
//
// with the fields in ascending byte order of their names. Values stored
// before types existed are plain byte strings; Parse reads them as "kv"
// secrets.
//
// Field values are secret: they live in wipe::Buffer, and every JSON text
// built here that holds them is built in storage reserved up front, so no
// partial copy is left behind in freed memory.
//
// Every field name and value must be valid UTF-8: a JSON writer cannot carry
// other bytes without altering them, and a secret must come back exactly as
// it was stored. Validate refuses anything else with kErrNotUTF8.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "base/wipe.h"

namespace tavik::secrettype {

// The version every envelope written carries.
inline constexpr std::int64_t kEnvelopeVersion = 1;

// A field name or value is not valid UTF-8 and could not be stored unchanged.
inline constexpr ErrorKind kErrNotUTF8{
    "not valid UTF-8 text; encode binary data (for example as base64) before storing it"};

// Fields are the fields of one secret, ordered by name.
using Fields = std::map<std::string, wipe::Buffer, std::less<>>;

// Fields copies a field map (values into new secret buffers).
Fields CopyFields(const Fields& f);

// Envelope is one typed secret.
struct Envelope {
  std::int64_t Tavik = 0;      // envelope version; 0 for a value stored before envelopes
  std::string Type;            // canonical type name
  std::optional<Fields> Data;  // unset: no map at all (not the same as an empty one)

  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("tavik", self.Tavik);
    v("type", self.Type);
    v("data", self.Data);
  }
};

// One entry of the catalogue.
struct TypeInfo {
  std::string_view name;
  std::span<const std::string_view> required;  // in the order they are checked
  std::span<const std::string_view> optional;  // documented only, never enforced
};

// Catalogue lists the eleven secret types in ascending order of name.
std::span<const TypeInfo> Catalogue();
// Lookup finds a canonical type name in the catalogue; null when unknown.
const TypeInfo* Lookup(std::string_view canonical);
// KnownTypes is the canonical names in ascending order.
std::vector<std::string> KnownTypes();

// NormalizeType returns the canonical name of an accepted alias ("" and
// "generic" are "kv", "tls" is "certificate", ...); any other text comes back
// trimmed and lower-cased, and is then unknown unless it is a canonical name.
std::string NormalizeType(std::string_view type);

// RequiredFields is a copy of the required fields of the (normalised) type,
// empty for an unknown type.
std::vector<std::string> RequiredFields(std::string_view type);
// OptionalFields is the list of documented optional fields of the type.
std::vector<std::string> OptionalFields(std::string_view type);

// CheckUTF8 fails with kErrNotUTF8 naming the first field whose name or
// value is not valid UTF-8.
Status CheckUTF8(const Fields& data);

// Validate checks an envelope's type and data (the version is not looked
// at): a known type, a data map, every required field present (and, except
// for "kv", not blank), and text that can be stored unchanged.
Status Validate(const Envelope& env);

// Marshal returns the stored JSON text of the envelope with its type
// normalised and version 1, or the validation error.
Result<wipe::Buffer> Marshal(const Envelope& env);

// Parse reads an unsealed value: a version-1 envelope (type normalised, a
// missing data map made empty), or else a legacy "kv" secret whose value is
// the whole input. It never fails.
Envelope Parse(ByteView plaintext);

// PublicReply is the key/value read endpoint's answer. Members are written
// in key order; "value" only for "kv" secrets.
struct PublicReply {
  Fields data;
  std::string path;
  std::string type;
  std::optional<wipe::Buffer> value;

  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("data", self.data);
    v("path", self.path);
    v("type", self.type);
    v("value", self.value, json::kOmitEmpty);
  }
};

// PublicResponse builds the reply for the secret at path.
PublicReply PublicResponse(std::string_view path, Envelope env);

// EncodeReply returns the reply as compact JSON followed by a newline.
wipe::Buffer EncodeReply(const PublicReply& reply);

}  // namespace tavik::secrettype
