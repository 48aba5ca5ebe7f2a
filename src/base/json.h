// The JSON layer every subsystem writes and reads through.
//
// A record type lists its members once, in the order they are written:
//
//   struct Op {
//     std::string kind;
//     Bytes value;
//     template <typename Self, typename V>
//     static void JsonFields(Self& self, V& v) {
//       v("kind", self.kind);
//       v("value", self.value, json::kOmitEmpty);
//     }
//   };
//
// Writing: members in declared order, std::map keys in ascending byte order,
// Bytes as standard padded base64, a std::vector that is empty as null unless
// the member says kEmptyArray, std::optional as null when unset; compact text.
// Strings are escaped as the common JSON encoders do (<, > and & as \u003c
// etc., U+2028/U+2029 escaped); bytes that are not valid UTF-8 are written as
// U+FFFD, so the output is always valid JSON. Callers that must not alter a
// text check utf8::Valid first.
//
// Reading: Decode matches member names exactly, else without regard to ASCII
// case, and ignores unknown members; DecodeStrict refuses unknown members and
// reports data after the first value as kTrailingData. A JSON null leaves the
// destination unchanged (an optional becomes unset, a list or map empty).
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/wipe.h"

namespace tavik::json {

enum Flag : unsigned {
  kNone = 0,
  kOmitEmpty = 1,   // leave the member out when its value is empty/zero
  kEmptyArray = 2,  // write an empty list as [] rather than null
};

// Data that followed the first JSON value in a strict decode.
inline constexpr ErrorKind kTrailingData{"trailing data after the JSON object"};

// Raw keeps a member's JSON text undecoded (as re-serialised compact JSON).
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

namespace detail {
struct Probe {
  template <typename M>
  void operator()(std::string_view, M&, unsigned = 0) {}
};
}  // namespace detail

template <typename T>
concept Record = requires(T& t, detail::Probe& p) { T::JsonFields(t, p); };

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T, std::less<>>> : std::true_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---------------------------------------------------------------- writing

class Writer {
 public:
  void Null() { out_ += "null"; }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Double(double v);
  void String(std::string_view s);
  void Base64(ByteView b);
  void RawText(std::string_view text) { out_ += text; }
  void Value(const boost::json::value& v);
  void BeginObject() { out_.push_back('{'), first_ = true; }
  void EndObject() { out_.push_back('}'), first_ = false; }
  void BeginArray() { out_.push_back('['), first_ = true; }
  void EndArray() { out_.push_back(']'), first_ = false; }
  void Key(std::string_view k) {
    Comma();
    String(k);
    out_.push_back(':');
  }
  // Element separator inside arrays.
  void Comma() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
  bool first_ = true;
};

template <typename T>
void Write(Writer& w, const T& v, unsigned flags = 0);

template <typename T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> || IsVector<T>::value ||
                       IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, wipe::Buffer>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.text.empty() || v.text == "null";
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v.is_null();
  } else {
    return false;
  }
}

namespace detail {
struct FieldWriter {
  Writer& w;
  template <typename M>
  void operator()(std::string_view name, const M& m, unsigned flags = 0) {
    if ((flags & kOmitEmpty) && IsEmptyValue(m)) return;
    w.Key(name);
    Write(w, m, flags);
  }
};
}  // namespace detail

template <typename T>
void Write(Writer& w, const T& v, unsigned flags) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.Base64(v);
  } else if constexpr (std::is_same_v<T, wipe::Buffer>) {
    w.String(v.view());  // a secret text (key, token, plaintext)
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.text.empty()) {
      w.Null();
    } else {
      w.RawText(v.text);
    }
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    w.Value(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      Write(w, *v, flags & ~static_cast<unsigned>(kOmitEmpty));
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    if (v.empty() && !(flags & kEmptyArray)) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& e : v) {
      w.Comma();
      Write(w, e);
    }
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Write(w, e);
    }
    w.EndObject();
  } else if constexpr (Record<T>) {
    w.BeginObject();
    detail::FieldWriter fw{w};
    T::JsonFields(v, fw);
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// Encode returns the compact JSON text of v.
template <typename T>
std::string Encode(const T& v) {
  Writer w;
  Write(w, v);
  return std::move(w.out());
}

// EncodeLine returns the compact JSON text of v followed by a newline, the
// form of every API reply and stored document.
template <typename T>
std::string EncodeLine(const T& v) {
  Writer w;
  Write(w, v);
  w.out().push_back('\n');
  return std::move(w.out());
}

// ---------------------------------------------------------------- reading

struct DecodeOptions {
  bool strict = false;  // refuse members the destination does not have
};

// ParseFirst parses the first JSON value of text and reports in trailing
// whether anything but white space follows it. With secret, every
// allocation of the parse and of the returned value is zeroed when freed, so
// a document holding a key or token leaves no copy in freed memory.
Result<boost::json::value> ParseFirst(std::string_view text, bool& trailing, bool secret = false);

// Parse parses one whole JSON text; data after the value is an error.
Result<boost::json::value> Parse(std::string_view text);

namespace detail {

struct Ctx {
  const DecodeOptions& opts;
  std::string path;  // member path for messages, like "txn[2].kind"
};

Error TypeError(const Ctx& ctx, const boost::json::value& jv, std::string_view want);
std::string_view KindName(const boost::json::value& jv);
Status DecodeBase64Member(const Ctx& ctx, std::string_view text, Bytes& out);

template <typename T>
Status Read(const boost::json::value& jv, T& out, Ctx& ctx);

struct FieldMatcher {
  std::string_view key;
  const boost::json::value* jv;
  Ctx* ctx;
  bool fold;
  bool matched = false;
  Status status = {};
  template <typename M>
  void operator()(std::string_view name, M& m, unsigned = 0) {
    if (matched) return;
    if (fold ? !EqualFold(name, key) : name != key) return;
    matched = true;
    const std::size_t mark = ctx->path.size();
    if (!ctx->path.empty()) ctx->path.push_back('.');
    ctx->path.append(name);
    status = Read(*jv, m, *ctx);
    if (status) ctx->path.resize(mark);
  }
};

template <typename T>
Status ReadInt(const boost::json::value& jv, T& out, Ctx& ctx) {
  if (jv.is_int64()) {
    const std::int64_t v = jv.get_int64();
    if constexpr (std::is_signed_v<T>) {
      if (v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
          v <= static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(v);
        return {};
      }
    } else {
      if (v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(v);
        return {};
      }
    }
  } else if (jv.is_uint64()) {
    const std::uint64_t v = jv.get_uint64();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(v);
      return {};
    }
  }
  return Fail(TypeError(ctx, jv, std::is_signed_v<T> ? "integer" : "unsigned integer"));
}

template <typename T>
Status Read(const boost::json::value& jv, T& out, Ctx& ctx) {
  if constexpr (std::is_same_v<T, Raw>) {
    out.text = boost::json::serialize(jv);
    return {};
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = jv;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (jv.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    auto st = Read(jv, inner, ctx);
    if (!st) return st;
    out = std::move(inner);
    return {};
  } else {
    if (jv.is_null()) {
      if constexpr (IsVector<T>::value || IsMap<T>::value || std::is_same_v<T, Bytes>) out.clear();
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!jv.is_bool()) return Fail(TypeError(ctx, jv, "boolean"));
      out = jv.get_bool();
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      return ReadInt(jv, out, ctx);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!jv.is_number()) return Fail(TypeError(ctx, jv, "number"));
      out = static_cast<T>(jv.to_number<double>());
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!jv.is_string()) return Fail(TypeError(ctx, jv, "string"));
      out.assign(jv.get_string().data(), jv.get_string().size());
      return {};
    } else if constexpr (std::is_same_v<T, wipe::Buffer>) {
      if (!jv.is_string()) return Fail(TypeError(ctx, jv, "string"));
      out = wipe::Buffer::Copy(std::string_view(jv.get_string().data(), jv.get_string().size()));
      return {};
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (!jv.is_string()) return Fail(TypeError(ctx, jv, "base64 string"));
      return DecodeBase64Member(ctx, std::string_view(jv.get_string().data(), jv.get_string().size()), out);
    } else if constexpr (IsVector<T>::value) {
      if (!jv.is_array()) return Fail(TypeError(ctx, jv, "array"));
      const auto& arr = jv.get_array();
      out.clear();
      out.reserve(arr.size());
      const std::size_t mark = ctx.path.size();
      for (std::size_t i = 0; i < arr.size(); ++i) {
        ctx.path += Sprintf("[%d]", i);
        typename T::value_type e{};
        auto st = Read(arr[i], e, ctx);
        if (!st) return st;
        ctx.path.resize(mark);
        out.push_back(std::move(e));
      }
      return {};
    } else if constexpr (IsMap<T>::value) {
      if (!jv.is_object()) return Fail(TypeError(ctx, jv, "object"));
      out.clear();
      const std::size_t mark = ctx.path.size();
      for (const auto& kv : jv.get_object()) {
        std::string key(kv.key().data(), kv.key().size());
        if (!ctx.path.empty()) ctx.path.push_back('.');
        ctx.path += key;
        typename T::mapped_type e{};
        auto st = Read(kv.value(), e, ctx);
        if (!st) return st;
        ctx.path.resize(mark);
        out.insert_or_assign(std::move(key), std::move(e));
      }
      return {};
    } else if constexpr (Record<T>) {
      if (!jv.is_object()) return Fail(TypeError(ctx, jv, "object"));
      for (const auto& kv : jv.get_object()) {
        const std::string_view key(kv.key().data(), kv.key().size());
        FieldMatcher exact{key, &kv.value(), &ctx, false};
        T::JsonFields(out, exact);
        if (exact.matched) {
          if (!exact.status) return exact.status;
          continue;
        }
        FieldMatcher folded{key, &kv.value(), &ctx, true};
        T::JsonFields(out, folded);
        if (folded.matched) {
          if (!folded.status) return folded.status;
          continue;
        }
        if (ctx.opts.strict) return Fail(Errorf("json: unknown field %q", key));
      }
      return {};
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
  }
}

}  // namespace detail

// DecodeValue fills out from an already parsed value.
template <typename T>
Status DecodeValue(const boost::json::value& jv, T& out, const DecodeOptions& opts = {}) {
  detail::Ctx ctx{opts, {}};
  return detail::Read(jv, out, ctx);
}

// Decode parses text and fills out leniently (unknown members ignored).
template <typename T>
Status Decode(std::string_view text, T& out) {
  auto jv = Parse(text);
  if (!jv) return Fail(std::move(jv.error()));
  return DecodeValue(*jv, out);
}

// DecodeFirst fills out leniently from the first JSON value of text and
// ignores whatever follows it. With secret, the parse leaves no copy of the
// document in freed memory (see ParseFirst).
template <typename T>
Status DecodeFirst(std::string_view text, T& out, bool secret = false) {
  bool trailing = false;
  auto jv = ParseFirst(text, trailing, secret);
  if (!jv) return Fail(std::move(jv.error()));
  return DecodeValue(*jv, out);
}

// DecodeStrict parses text and fills out, refusing unknown members; data
// after the first value fails with the kTrailingData kind.
template <typename T>
Status DecodeStrict(std::string_view text, T& out) {
  bool trailing = false;
  auto jv = ParseFirst(text, trailing);
  if (!jv) return Fail(std::move(jv.error()));
  DecodeOptions opts{.strict = true};
  auto st = DecodeValue(*jv, out, opts);
  if (!st) return st;
  if (trailing) return Fail(kTrailingData);
  return {};
}

}  // namespace tavik::json
