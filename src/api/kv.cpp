/*
 * HTTP handlers for the key-value secrets API under /v1/kv/ and the list of secret types. kv turns
 * the request path into a key, checks it, and routes by method. A PUT or POST body is parsed into
 * a type and data fields, marshalled into an envelope, encrypted by seal_ and applied through
 * node_. A GET decrypts the stored record, parses its envelope and answers JSON. A DELETE applies
 * a delete through node_.
 */
#include "api/kv.h"

#include <optional>
#include <string_view>
#include <utility>

#include "api/server.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/wipe.h"
#include "cluster/node.h"
#include "seal/seal.h"

namespace tavik::api {

namespace {

// keyOf strips this only when the path starts with it; any other path still loses its leading and
// trailing slashes.
constexpr std::string_view kKVPrefix = "/v1/kv/";

// putRequest is the JSON form of a put body.
struct putRequest {
  std::string type;
  // Optional, so that a missing "value" can be told apart from an empty one.
  std::optional<wipe::Buffer> value;
  std::optional<secrettype::Fields> data;
  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("type", self.type);
    v("value", self.value);
    v("data", self.data);
  }
};

struct putReply {
  bool ok = true;
  std::string path;
  std::string type;
  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("ok", self.ok);
    v("path", self.path);
    v("type", self.type);
  }
};

struct typeEntry {
  std::vector<std::string> optional;
  std::vector<std::string> required;
  std::string type;
  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("optional", self.optional, json::kEmptyArray);
    v("required", self.required, json::kEmptyArray);
    v("type", self.type);
  }
};

struct typesReply {
  std::vector<typeEntry> types;
  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("types", self.types, json::kEmptyArray);
  }
};

// keyOf derives the key from a request path: "/v1/kv/" dropped, then every
// leading and trailing "/".
std::string_view keyOf(std::string_view path) {
  // For example, "/v1/kv//a/b/" gives "a/b", and "/v1/kv/" gives "", which kv answers with 400.
  if (path.starts_with(kKVPrefix)) path.remove_prefix(kKVPrefix.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

Result<PutBody> parsePutBody(ByteView body) {
  const std::string_view text = AsString(body);
  const std::string_view trimmed = TrimSpace(text);
  PutBody out;
  // A body that is not a JSON object is stored as a kv secret whose "value" is the whole untrimmed
  // text, so surrounding whitespace is kept. An empty body stores an empty value.
  if (trimmed.empty() || trimmed.front() != '{') {
    if (!utf8::Valid(text)) return Fail(Errorf("value is %w", secrettype::kErrNotUTF8));
    out.type = "kv";
    out.data.emplace("value", wipe::Buffer::Copy(text));
    return out;
  }
  // JSON text is UTF-8; the decoder would refuse other bytes with a message
  // that says nothing of what to do about it.
  if (!utf8::Valid(trimmed)) return Fail(Errorf("JSON body is %w", secrettype::kErrNotUTF8));
  bool trailing = false;
  auto jv = json::ParseFirst(trimmed, trailing, /*secret=*/true);
  if (!jv) return Fail(std::move(jv.error()));
  // For example, `{"type":"kv"} x` is refused here rather than having its tail ignored.
  if (trailing) return Fail("invalid JSON: data after the top-level value");
  putRequest req;
  if (auto st = json::DecodeValue(*jv, req); !st) return Fail(std::move(st.error()));

  // The type is normalized before the kv check below, so that check sees the normalized name.
  out.type = secrettype::NormalizeType(req.type);
  if (req.data) out.data = std::move(*req.data);
  if (req.value) {
    if (out.type != "kv") return Fail("top-level value is only valid for type kv");
    // A "value" inside "data" wins over the top-level one.
    if (!out.data.contains("value")) out.data.emplace("value", std::move(*req.value));
  }
  // For example, `{"type":"kv"}` alone fails here, because it has neither data nor value.
  if (out.data.empty()) return Fail("JSON must include data fields or value");
  return out;
}

void Server::kv(ResponseWriter& w, Request& r) {
  const std::string key(keyOf(r.Path()));
  if (key.empty()) {
    PlainTextError(w, "path required", 400);
    return;
  }
  // Keys travel in the replicated log as JSON text, which cannot carry other
  // bytes unchanged: such a key would be stored (or deleted) under another.
  if (!utf8::Valid(key)) {
    PlainTextError(w, "path must be valid UTF-8 text", 400);
    return;
  }
  const std::string& method = r.Method();
  // POST is handled exactly like PUT.
  if (method == "GET") {
    kvGet(w, key);
  } else if (method == "PUT" || method == "POST") {
    kvPut(w, r, key);
  } else if (method == "DELETE") {
    kvDelete(w, key);
  } else {
    PlainTextError(w, "method not allowed", 405);
  }
}

void Server::kvGet(ResponseWriter& w, const std::string& key) {
  // Reads do not need the leader, but they do need an unsealed server to decrypt.
  if (seal_->Sealed()) {
    PlainTextError(w, "sealed", 503);
    return;
  }
  auto record = node_->GetNS("", key);
  if (!record) {
    PlainTextError(w, "not found", 404);
    return;
  }
  auto plain = seal_->Decrypt(*record);
  if (!plain) {
    PlainTextError(w, plain.error().message(), 500);
    return;
  }
  secrettype::Envelope env = secrettype::Parse(plain->span());
  // The decrypted bytes are cleared as soon as the envelope holds what it needs.
  plain->Clear();
  // Only a value stored outside this server's checks (a raw value from
  // before envelopes) can hold such bytes; JSON would replace them.
  if (env.Data && !secrettype::CheckUTF8(*env.Data)) {
    PlainTextError(w, "the stored secret is not valid UTF-8 text and cannot be returned unchanged", 500);
    return;
  }
  const wipe::Buffer reply = secrettype::EncodeReply(secrettype::PublicResponse(key, std::move(env)));
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(reply.view());
}

void Server::kvPut(ResponseWriter& w, Request& r, const std::string& key) {
  if (seal_->Sealed()) {
    PlainTextError(w, "sealed", 503);
    return;
  }
  // The seal check comes first, so a sealed follower answers 503 rather than not-leader.
  if (!isLeader()) {
    errNotLeader(w);
    return;
  }
  // This per-endpoint limit is checked before any parsing. It applies on top of the server's own
  // body limit.
  if (r.Body().size() > kMaxPutBody) {
    PlainTextError(w, Sprintf("request body too large (limit %d bytes)", kMaxPutBody), 413);
    return;
  }
  auto body = parsePutBody(AsBytes(r.Body()));
  if (!body) {
    PlainTextError(w, body.error().message(), 400);
    return;
  }
  secrettype::Envelope env;
  env.Type = body->type;
  env.Data = std::move(body->data);
  // A marshalling failure is treated as bad client input and answered 400.
  auto text = secrettype::Marshal(env);
  if (!text) {
    PlainTextError(w, text.error().message(), 400);
    return;
  }
  auto record = seal_->Encrypt(text->span());
  // The plaintext is cleared whether or not encryption succeeded.
  text->Clear();
  if (!record) {
    PlainTextError(w, record.error().message(), 500);
    return;
  }
  if (auto st = node_->ApplyPut(key, *record); !st) {
    PlainTextError(w, st.error().message(), 500);
    return;
  }
  // body->type is still intact after its data was moved out, and it is already normalized.
  writeJSON(w, 200, putReply{true, key, secrettype::NormalizeType(body->type)});
}

// Unlike GET and PUT, delete does not check the seal; it needs only the leader. On success it
// answers 204 with no body.
void Server::kvDelete(ResponseWriter& w, const std::string& key) {
  if (!isLeader()) {
    errNotLeader(w);
    return;
  }
  if (auto st = node_->ApplyDelete(key); !st) {
    PlainTextError(w, st.error().message(), 500);
    return;
  }
  w.WriteHeader(204);
}

void Server::secretTypes(ResponseWriter& w, Request& r) {
  if (!requireMethod(w, r, "GET")) return;
  typesReply reply;
  // One entry per catalogue type, in catalogue order, listing the field names that type accepts.
  for (const secrettype::TypeInfo& t : secrettype::Catalogue()) {
    reply.types.push_back(typeEntry{secrettype::OptionalFields(t.name), secrettype::RequiredFields(t.name),
                                    std::string(t.name)});
  }
  writeJSON(w, 200, reply);
}

}  // namespace tavik::api
