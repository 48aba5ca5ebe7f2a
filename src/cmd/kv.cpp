/*
 * Implements the kv get and kv put subcommands. Each builds a FlagSet that writes to err, reads
 * its flags and positionals, and turns PATH into a request path with kvURLPath. It then calls
 * adminCall with the method, address, path and token. Get decodes the reply as one JSON object and
 * prints either the bare value or the whole object indented. Put validates type and fields in
 * buildPutEnvelope, serialises them with PutBody and checks that a typed put is acknowledged.
 * Secret text stays in wipe::Buffer storage, and scratch JSON storage is reserved ahead and zeroed
 * after use.
 */
#include "cmd/kv.h"

#include <algorithm>
#include <boost/json.hpp>
#include <ostream>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "cmd/common.h"
#include "cmd/flags.h"
#include "cmd/operator.h"

namespace tavik::cmd {

// One leading and one trailing slash are trimmed before the segment check. So /a/b/ passes, while
// a//b and a/../b fail.
Result<std::string> kvURLPath(std::string_view path) {
  std::string_view inner = path;
  if (inner.starts_with('/')) inner.remove_prefix(1);
  if (inner.ends_with('/')) inner.remove_suffix(1);
  std::size_t start = 0;
  while (!inner.empty()) {
    const std::size_t slash = inner.find('/', start);
    const std::string_view seg = inner.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") {
      return Fail(Errorf("path %q has an empty, \".\" or \"..\" segment; the server would store it under another key", path));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The server drops a leading "/" of the key; leaving it in the URL would
  // make a "//" that the server redirects.
  std::string_view rest = path;
  // Only the leading slash is dropped, so /a/b/ becomes /v1/kv/a/b/ with its trailing slash kept.
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::string out = "/v1/kv/";
  for (const char c : rest) {
    // ? and # would end the URL path, and % is escaped so text that looks like an escape stays
    // literal: a%20b?c becomes a%2520b%3Fc.
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

constexpr std::string_view kKVUsage =
    "usage: tavik kv get PATH [-json] [-addr URL] | tavik kv put PATH [VALUE] [-type TYPE] "
    "[-field k=v|@file]\u2026 [-addr URL]";
constexpr std::string_view kKVGetUsage = "usage: tavik kv get PATH [-json]";
constexpr std::string_view kKVPutUsage = "usage: tavik kv put PATH [VALUE] [-type TYPE] [-field k=v|@file]\u2026";
constexpr std::string_view kTypeHelp = "secret type (default kv); see https://tavik.dev/docs/secret-types";

// Appends the JSON text of s to out. The writer's storage is reserved up
// front (no byte grows into more than six) and zeroed afterwards, since s
// may be a secret.
void AppendJSONString(wipe::Buffer& out, std::string_view s) {
  json::Writer w;
  // A 10-byte secret reserves 62 characters: six per byte plus the two quotes.
  w.out().reserve(s.size() * 6 + 2);
  w.String(s);
  out.Append(std::string_view(w.out()));
  wipe::Bytes(w.out());
}

void Indent(wipe::Buffer& out, int depth) {
  for (int i = 0; i < depth; ++i) out.Append(std::string_view("  "));
}

// Writes v as JSON indented by two spaces per level, object members in
// ascending key order.
void AppendIndented(wipe::Buffer& out, const boost::json::value& v, int depth) {
  // A nested value's first line gets no indent here, because the caller already indented before
  // the key or element.
  if (v.is_object()) {
    const auto& obj = v.get_object();
    if (obj.empty()) {
      out.Append(std::string_view("{}"));
      return;
    }
    std::vector<const boost::json::key_value_pair*> members;
    for (const auto& kv : obj) members.push_back(&kv);
    // Keys compare byte by byte, so B sorts before a.
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    out.Append(std::string_view("{\n"));
    for (std::size_t i = 0; i < members.size(); ++i) {
      Indent(out, depth + 1);
      AppendJSONString(out, std::string_view(members[i]->key().data(), members[i]->key().size()));
      out.Append(std::string_view(": "));
      AppendIndented(out, members[i]->value(), depth + 1);
      out.Append(std::string_view(i + 1 < members.size() ? ",\n" : "\n"));
    }
    Indent(out, depth);
    out.Append(std::string_view("}"));
    return;
  }
  if (v.is_array()) {
    const auto& arr = v.get_array();
    if (arr.empty()) {
      out.Append(std::string_view("[]"));
      return;
    }
    out.Append(std::string_view("[\n"));
    for (std::size_t i = 0; i < arr.size(); ++i) {
      Indent(out, depth + 1);
      AppendIndented(out, arr[i], depth + 1);
      out.Append(std::string_view(i + 1 < arr.size() ? ",\n" : "\n"));
    }
    Indent(out, depth);
    out.Append(std::string_view("]"));
    return;
  }
  if (v.is_string()) {
    AppendJSONString(out, std::string_view(v.get_string().data(), v.get_string().size()));
    return;
  }
  // Numbers, booleans and null are written through a Writer whose storage is not zeroed, unlike
  // strings.
  json::Writer w;
  w.Value(v);
  out.Append(std::string_view(w.out()));
}

// Decodes a reply that must be one JSON object. The parse leaves no copy
// of the (secret) text in freed memory.
Result<boost::json::value> DecodeObject(std::string_view body) {
  bool trailing = false;
  auto v = json::ParseFirst(body, trailing, /*secret=*/true);
  if (!v) return v;
  // A reply with text after its first value is rejected, not partly used.
  if (trailing) return Fail("invalid JSON reply: data after the top-level value");
  if (!v->is_object()) return Fail(Errorf("json: cannot read %s into an object", json::detail::KindName(*v)));
  return v;
}

// The request body of a put: {"data":{...},"type":T} and, for "kv", the
// value again as "value". Built in storage reserved up front.
wipe::Buffer PutBody(const putEnvelope& env) {
  // The bound allows six characters per byte of the type and of every key and value, eight per
  // field for quotes, colon and comma, and 64 for the fixed parts. For kv it adds the value again
  // plus 16. For type kv with a 5-byte value this is 64+12+(5+5)*6+8+5*6+16 = 190.
  std::size_t bound = 64 + env.type.size() * 6;
  for (const auto& [k, v] : env.data) bound += (k.size() + v.size()) * 6 + 8;
  const bool kv = env.type == "kv";
  const auto value = env.data.find("value");
  if (kv && value != env.data.end()) bound += value->second.size() * 6 + 16;
  json::Writer w;
  w.out().reserve(bound);
  w.BeginObject();
  w.Key("data");
  json::Write(w, env.data);
  w.Key("type");
  w.String(env.type);
  if (kv) {
    w.Key("value");
    // With no value field, kv still gets "value" as an empty string.
    w.String(value != env.data.end() ? value->second.view() : std::string_view());
  }
  w.EndObject();
  return wipe::Buffer::Take(w.out());
}

}  // namespace

// positional[0] is PATH and positional[1] the optional VALUE. A VALUE forces type kv and
// overwrites any -field named value, but is refused under an explicit non-kv type. typed is false
// when -type is empty, so the error then names no type.
Result<putEnvelope> buildPutEnvelope(std::string_view typeFlag, const std::map<std::string, std::string>& fields,
                                     std::span<const std::string> positional) {
  putEnvelope env;
  env.type = secrettype::NormalizeType(typeFlag);
  for (const auto& [k, v] : fields) env.data.insert_or_assign(k, wipe::Buffer::Copy(std::string_view(v)));
  const bool typed = !typeFlag.empty() && env.type != "kv";
  if (positional.size() >= 2) {
    if (typed) {
      return Fail("VALUE positional is only for type kv; pass fields with -field key=value or -field key=@file");
    }
    env.data.insert_or_assign("value", wipe::Buffer::Copy(std::string_view(positional[1])));
    env.type = "kv";
  }
  if (env.data.empty()) {
    if (typed) return Fail(Errorf("type %s needs -field key=value (or key=@file)", env.type));
    return Fail("need VALUE or -field key=value (or key=@file)");
  }
  secrettype::Envelope check;
  check.Type = env.type;
  check.Data = secrettype::CopyFields(env.data);
  if (auto st = secrettype::Validate(check); !st) return Fail(std::move(st.error()));
  return env;
}

// Exit status 2 for a missing or unknown subcommand, as for the usage errors below.
int cmdKV(std::span<const std::string> args) {
  if (!args.empty()) {
    if (args.front() == "get") return cmdKVGet(args.subspan(1));
    if (args.front() == "put") return cmdKVPut(args.subspan(1));
  }
  std::cerr << kKVUsage << "\n";
  return 2;
}

// Status 2 means bad arguments; status 1 means a failed request or an unreadable reply.
int cmdKVGet(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  FlagSet fs("kv-get");
  fs.SetOutput(err);
  const std::string* addr = apiAddr(fs);
  const std::string* token = tokenFlag(fs);
  const bool* asJSON = fs.Bool("json", false, "print full typed JSON");
  auto positional = parseInterleavedFlags(fs, args);
  if (!positional) {
    err << Sprintf("tavik kv get: %v\n", positional.error());
    return 2;
  }
  if (positional->empty()) {
    err << kKVGetUsage << "\n";
    return 2;
  }
  if (positional->size() > 1) {
    const std::vector<std::string> extra(positional->begin() + 1, positional->end());
    err << Sprintf("tavik kv get: unexpected args %v\n%s\n", extra, kKVUsage);
    return 2;
  }
  auto urlPath = kvURLPath(positional->front());
  if (!urlPath) {
    err << Sprintf("tavik kv get: %v\n", urlPath.error());
    return 2;
  }
  auto body = adminCall("GET", *addr, *urlPath, *token, nullptr);
  if (!body) {
    err << Sprintf("tavik kv get: %v\n", body.error());
    return 1;
  }
  auto reply = DecodeObject(body->view());
  if (!reply) {
    err << Sprintf("tavik kv get: %v\n", reply.error());
    return 1;
  }
  const auto& obj = reply->get_object();
  wipe::Buffer text;
  // Without -json, a reply with a value prints only that value if its type is missing, not a
  // string, empty or kv. A string value prints raw without quotes; any other value prints as
  // indented JSON. All other replies print the whole object.
  if (!*asJSON) {
    const boost::json::value* type = obj.if_contains("type");
    const bool plain = type == nullptr || !type->is_string() || type->get_string().empty() ||
                       type->get_string() == "kv";
    const boost::json::value* value = obj.if_contains("value");
    if (plain && value != nullptr) {
      if (value->is_string()) {
        text.Append(std::string_view(value->get_string().data(), value->get_string().size()));
      } else {
        AppendIndented(text, *value, 0);
      }
      text.Append(std::string_view("\n"));
      out << text.view();
      return 0;
    }
  }
  AppendIndented(text, *reply, 0);
  text.Append(std::string_view("\n"));
  out << text.view();
  return 0;
}

int cmdKVPut(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  FlagSet fs("kv-put");
  fs.SetOutput(err);
  const std::string* addr = apiAddr(fs);
  const std::string* token = tokenFlag(fs);
  const std::string* type = fs.String("type", "", kTypeHelp);
  fieldFlags fields;
  fs.Var(fields, "field", "key=value or key=@file (repeatable; @@ for literal @)");
  auto positional = parseInterleavedFlags(fs, args);
  if (!positional) {
    err << Sprintf("tavik kv put: %v\n", positional.error());
    return 2;
  }
  if (positional->empty()) {
    err << kKVPutUsage << "\n";
    return 2;
  }
  if (positional->size() > 2) {
    const std::vector<std::string> extra(positional->begin() + 2, positional->end());
    err << Sprintf("tavik kv put: unexpected args %v\n%s\n", extra, kKVUsage);
    return 2;
  }
  // The envelope is checked before the path, so a bad type or missing field is reported first.
  auto env = buildPutEnvelope(*type, fields.values(), *positional);
  if (!env) {
    err << Sprintf("tavik kv put: %v\n", env.error());
    return 2;
  }
  auto urlPath = kvURLPath(positional->front());
  if (!urlPath) {
    err << Sprintf("tavik kv put: %v\n", urlPath.error());
    return 2;
  }
  const wipe::Buffer body = PutBody(*env);
  auto reply = adminCall("PUT", *addr, *urlPath, *token, &body);
  if (!reply) {
    err << Sprintf("tavik kv put: %v\n", reply.error());
    return 1;
  }
  auto decoded = DecodeObject(reply->view());
  // The trimmed reply is echoed when it is not a JSON object, when the put was kv, or when it has
  // a type member. Only a typed put answered by an object without type fails, with status 1.
  if (!decoded || env->type == "kv" || decoded->get_object().contains("type")) {
    out << TrimSpace(reply->view()) << "\n";
    return 0;
  }
  err << "tavik kv put: server did not acknowledge type (upgrade peers before typed puts)\n";
  return 1;
}

}  // namespace tavik::cmd
