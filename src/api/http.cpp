/*
 * Implements the header list, the request and the response writer, plus URL unescaping and small
 * response helpers. Request::Make splits and decodes a target once, so handlers read ready-made
 * fields. Header values, request bodies and response bodies can carry credentials, so they are
 * zeroed when dropped, and AppendWiping zeroes a body's old storage whenever it grows.
 */
#include "api/http.h"

#include <algorithm>

#include "base/utf8.h"
#include "base/wipe.h"

namespace tavik::api {
namespace {

// Value of one hex digit in either case, or -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes left to right. A '%' needs two hex digits after it, so a trailing "%4" or a "%zz" fails
// the whole string. For example, "a%2Fb+c" gives "a/b c" when plus_is_space is set and "a/b+c"
// when it is not. A decoded byte may have any value, NUL included.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // The bounds are tested before each read, so a '%' in the last two positions gives -1
      // instead of reading past the end.
      const int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return EqualFold(e.first, name); });
}

// Removes every spelling of the name, then appends the new one, so the field moves to the end of
// the list with the new spelling.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return EqualFold(e.first, name); });
}

// Only the values are zeroed; the names are simply dropped by clear.
void Headers::Wipe() {
  for (auto& [k, v] : entries_) wipe::Bytes(v);
  entries_.clear();
}

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

// Grows by hand: capacity at least doubles. For example, size 10 and capacity 15 plus 10 new bytes
// reserves max(30, 20) = 30. The old bytes are copied, the old storage is zeroed, and swap hands
// it to grown, which frees it on return. Left to itself, std::string would reallocate and free the
// old bytes without zeroing them.
void AppendWiping(std::string& dst, std::string_view src) {
  if (dst.size() + src.size() > dst.capacity()) {
    std::string grown;
    grown.reserve(std::max(dst.capacity() * 2, dst.size() + src.size()));
    grown.append(dst);
    wipe::Bytes(dst);
    dst.swap(grown);
  }
  dst.append(src);
}

Request::~Request() {
  wipe::Bytes(body_);
  headers_.Wipe();
}

Request& Request::operator=(Request&& other) noexcept {
  // Returns early on self-assignment, because the wipes below would otherwise zero the very data
  // that is to be kept.
  if (this == &other) return *this;
  wipe::Bytes(body_);
  headers_.Wipe();
  method_ = std::move(other.method_);
  target_ = std::move(other.target_);
  path_ = std::move(other.path_);
  escaped_path_ = std::move(other.escaped_path_);
  raw_query_ = std::move(other.raw_query_);
  host_ = std::move(other.host_);
  headers_ = std::move(other.headers_);
  body_ = std::move(other.body_);
  conn_ = std::move(other.conn_);
  path_values_ = std::move(other.path_values_);
  pattern_ = std::move(other.pattern_);
  return *this;
}

// A static empty object gives a reference that stays valid when the request has no connection
// info.
const std::vector<ossl::X509Ptr>& Request::PeerCertificates() const {
  static const std::vector<ossl::X509Ptr> kNone;
  return conn_ ? conn_->peer_certificates : kNone;
}

const std::string& Request::RemoteAddr() const {
  static const std::string kEmpty;
  return conn_ ? conn_->remote_addr : kEmpty;
}

const std::string& Request::LocalAddr() const {
  static const std::string kEmpty;
  return conn_ ? conn_->local_addr : kEmpty;
}

// Splits the query on '&' and skips empty pairs and pairs holding ';'. A pair without '=' has the
// value "". The key is compared after decoding, so "a%62=1" matches "ab". A pair whose value fails
// to decode is skipped and the search goes on, so a later pair with the same name can be returned.
std::optional<std::string> Request::QueryValue(std::string_view name) const {
  std::string_view rest = raw_query_;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    return value;
  }
  return std::nullopt;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return "";
}

void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

Result<Request> Request::Make(std::string method, std::string target, Headers headers,
                              std::string body, std::shared_ptr<const ConnInfo> conn) {
  Request r;
  std::string_view t = target;
  std::string authority;
  bool absolute = false;
  // The absolute form ("http://host/path") that proxies send.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && EqualFold(t.substr(0, scheme.size()), scheme)) {
      absolute = true;
      t.remove_prefix(scheme.size());
      const auto slash = t.find_first_of("/?");
      authority = std::string(t.substr(0, slash));
      t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
      break;
    }
  }
  if (!absolute && (t.empty() || t.front() != '/')) return Fail("malformed request target");
  const auto q = t.find('?');
  const std::string_view escaped = t.substr(0, q);
  r.escaped_path_ = escaped.empty() ? std::string(1, '/') : std::string(escaped);
  if (q != std::string_view::npos) r.raw_query_ = std::string(t.substr(q + 1));
  auto path = PathUnescape(r.escaped_path_);
  if (!path) return Fail("invalid URL escape in the request path");
  r.path_ = std::move(*path);
  r.host_ = !authority.empty() ? authority : headers.Get("Host");
  r.method_ = std::move(method);
  r.target_ = std::move(target);
  r.headers_ = std::move(headers);
  r.body_ = std::move(body);
  r.conn_ = std::move(conn);
  return r;
}

ResponseWriter::~ResponseWriter() { wipe::Bytes(body_); }

// Once written_ is set, later calls change nothing, the status included.
void ResponseWriter::WriteHeader(int status) {
  if (written_) return;
  status_ = (status < 100 || status > 999) ? 500 : status;
  written_ = true;
}

// Even an empty Write fixes the status at 200.
void ResponseWriter::Write(std::string_view data) {
  if (!written_) WriteHeader(200);
  if (data.empty()) return;
  AppendWiping(body_, data);
}

void PlainTextError(ResponseWriter& w, std::string_view message, int status) {
  // The headers are set before WriteHeader, because after it Header() no longer returns the fields
  // that are sent.
  Headers& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string line(message);
  line.push_back('\n');
  w.Write(line);
  // The local copy of the message is zeroed once it has been appended.
  wipe::Bytes(line);
}

// For example, "line\n" is text, while "a\x01b" or bytes that are not UTF-8 are octet-stream. Tab,
// LF, CR, FF and ESC are the only bytes below 0x20 allowed, and DEL passes. An empty body counts
// as text.
std::string_view SniffContentType(std::string_view body) {
  if (!utf8::Valid(body)) return "application/octet-stream";
  for (const char ch : body) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Codes not listed give "", which Send replaces with "status code N".
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace tavik::api
