/*
 * Turns values into compact JSON text in the Writer's buffer and parses JSON text into Boost.JSON
 * values for the decode templates. Scalars, strings and base64 are appended straight to the
 * buffer. Writer::Value re-emits a parsed tree through the same calls, so its escaping matches.
 * ParseFirst reads one value with a depth limit and can route every allocation through a resource
 * that zeroes blocks before freeing them. Parse builds on it to refuse trailing data, and the
 * detail helpers build the error messages Read returns.
 */
#include "base/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"
#include "base/utf8.h"

namespace tavik::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void AppendU(std::string& out, unsigned cp) {
  out += "\\u";
  out.push_back(kHex[(cp >> 12) & 0xF]);
  out.push_back(kHex[(cp >> 8) & 0xF]);
  out.push_back(kHex[(cp >> 4) & 0xF]);
  out.push_back(kHex[cp & 0xF]);
}

}  // namespace

void Writer::Int(std::int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  out_ += buf;
}

void Writer::Uint(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
  out_ += buf;
}

// Non-finite values cannot be written as JSON numbers, so they are caught before formatting.
void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    // JSON has no form for these; null is the least surprising answer.
    out_ += "null";
    return;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  // Prefer the shortest text that reads back the same.
  for (int prec = 1; prec <= 17; ++prec) {
    char t[64];
    std::snprintf(t, sizeof t, "%.*g", prec, v);
    if (std::strtod(t, nullptr) == v) {
      out_ += t;
      return;
    }
  }
  out_ += buf;
}

// Runs of bytes that need no escape are copied in one append by flush, so flush must run before
// anything escaped is appended, or the output would be out of order.
void Writer::String(std::string_view s) {
  out_.reserve(out_.size() + s.size() + 2);
  out_.push_back('"');
  std::size_t i = 0;
  std::size_t start = 0;  // start of the run of bytes copied as they are
  auto flush = [&](std::size_t end) {
    if (end > start) out_.append(s.data() + start, end - start);
  };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        default: AppendU(out_, b);
      }
      ++i;
      start = i;
      continue;
    }
    std::size_t len;
    const char32_t cp = utf8::Decode(s, i, len);
    // Only one byte is skipped, so each bad byte becomes its own U+FFFD and decoding resumes at
    // the next byte.
    if (cp == utf8::kInvalid) {
      flush(i);
      out_ += "\xEF\xBF\xBD";  // U+FFFD
      i += 1;
      start = i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      AppendU(out_, static_cast<unsigned>(cp));
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  flush(i);
  out_.push_back('"');
}

void Writer::Base64(ByteView b) {
  out_.push_back('"');
  out_ += Base64Encode(b);
  out_.push_back('"');
}

// Array elements need an explicit Comma; object members get theirs from Key, which calls Comma
// before the name.
void Writer::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: Null(); break;
    case boost::json::kind::bool_: Bool(v.get_bool()); break;
    case boost::json::kind::int64: Int(v.get_int64()); break;
    case boost::json::kind::uint64: Uint(v.get_uint64()); break;
    case boost::json::kind::double_: Double(v.get_double()); break;
    case boost::json::kind::string: String(std::string_view(v.get_string().data(), v.get_string().size())); break;
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) {
        Comma();
        Value(e);
      }
      EndArray();
      break;
    case boost::json::kind::object:
      BeginObject();
      for (const auto& kv : v.get_object()) {
        Key(std::string_view(kv.key().data(), kv.key().size()));
        Value(kv.value());
      }
      EndObject();
      break;
  }
}

namespace {

// WipingResource zeroes every block before it goes back to the heap.
class WipingResource : public boost::container::pmr::memory_resource {
 protected:
  // Boost.JSON may free a block with a larger alignment than it asked for,
  // so blocks of ordinary alignment always come from the plain operator new.
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes);
    return ::operator new(bytes, std::align_val_t(align));
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    // The whole block is zeroed, using the size the caller passes, before the memory goes back to
    // the heap.
    wipe::Bytes(std::span<std::uint8_t>(static_cast<std::uint8_t*>(p), bytes));
    if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(p);
      return;
    }
    ::operator delete(p, std::align_val_t(align));
  }
  // Two resources are equal only when they are the same object, so a block is never handed to a
  // different instance to free.
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

// White space is checked first so that empty or all-blank input gives the same "unexpected end"
// message as a cut-off document; n is the count of bytes the parser consumed for the first value.
Result<boost::json::value> ParseFirst(std::string_view text, bool& trailing, bool secret) {
  trailing = false;
  std::size_t lead = 0;
  while (lead < text.size() && IsSpace(text[lead])) ++lead;
  if (lead == text.size()) return Fail("unexpected end of JSON input");
  boost::json::parse_options opts;
  opts.max_depth = 64;
  boost::json::storage_ptr sp;
  // Without secret, sp stays default, so the parser and the returned value use ordinary
  // allocation.
  if (secret) sp = boost::json::make_shared_resource<WipingResource>();
  boost::json::parser p(sp, opts);
  p.reset(sp);
  boost::system::error_code ec;
  std::size_t n = p.write_some(text.data(), text.size(), ec);
  if (ec) {
    if (ec == boost::json::error::incomplete) return Fail("unexpected end of JSON input");
    return Fail(Errorf("invalid JSON at offset %d: %s", n, ec.message()));
  }
  // Only non-blank bytes after the value count as trailing data.
  for (std::size_t i = n; i < text.size(); ++i) {
    if (!IsSpace(text[i])) {
      trailing = true;
      break;
    }
  }
  return p.release();
}

Result<boost::json::value> Parse(std::string_view text) {
  bool trailing = false;
  auto v = ParseFirst(text, trailing);
  if (!v) return v;
  // The text is parsed again only to find the offset for the message; for "{} x" the loop lands on
  // index 3 whether or not the parser consumed the blank.
  if (trailing) {
    std::size_t i = 0;
    // Report where the stray data starts, for the reader of the message.
    boost::json::parser p;
    boost::system::error_code ec;
    i = p.write_some(text.data(), text.size(), ec);
    while (i < text.size() && IsSpace(text[i])) ++i;
    return Fail(Errorf("invalid JSON at offset %d: data after the top-level value", i));
  }
  return v;
}

namespace detail {

std::string_view KindName(const boost::json::value& jv) {
  switch (jv.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// At the top level there is no field name, so the message names only the found and wanted kinds.
Error TypeError(const Ctx& ctx, const boost::json::value& jv, std::string_view want) {
  if (ctx.path.empty()) return Errorf("json: cannot decode %s as %s", KindName(jv), want);
  return Errorf("json: cannot decode %s into field %q (want %s)", KindName(jv), ctx.path, want);
}

// On a failed decode, out is left unchanged and the message names the field path when there is
// one.
Status DecodeBase64Member(const Ctx& ctx, std::string_view text, Bytes& out) {
  auto b = Base64Decode(text);
  if (!b) {
    if (ctx.path.empty()) return Fail(Errorf("json: %s", b.error()));
    return Fail(Errorf("json: field %q: %s", ctx.path, b.error()));
  }
  out = std::move(*b);
  return {};
}

}  // namespace detail

}  // namespace tavik::json
