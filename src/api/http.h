// The request and response of the HTTP server, as handlers see them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ossl.h"
#include "base/strings.h"

namespace tavik::api {

// Headers is an ordered list of header fields; names compare without regard
// to ASCII case, and keep the spelling they were added with.
class Headers {
 public:
  // Get returns the first value of name, "" when absent.
  std::string Get(std::string_view name) const;
  // Values returns every value of name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Set replaces every value of name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // Wipe zeroes every value (they may hold credentials) and drops them all.
  void Wipe();

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// What the server knows about the connection a request came on.
struct ConnInfo {
  bool tls = false;
  // The client's certificates as presented, leaf first; empty without TLS or
  // when the client sent none. They are not verified.
  std::vector<ossl::X509Ptr> peer_certificates;
  // "ip:port" of the client ("[::1]:5000" for IPv6), and of our side.
  std::string remote_addr;
  std::string local_addr;
};

class Request {
 public:
  Request() = default;
  ~Request();
  Request(Request&&) noexcept = default;
  // Assigning over a request zeroes its body and header values first.
  Request& operator=(Request&& other) noexcept;

  // The method as sent ("GET").
  const std::string& Method() const { return method_; }
  // The request target as sent ("/v1/kv/a%2Fb?x=1").
  const std::string& Target() const { return target_; }
  // The decoded path ("/v1/kv/a/b").
  const std::string& Path() const { return path_; }
  // The path as sent, still escaped ("/v1/kv/a%2Fb").
  const std::string& EscapedPath() const { return escaped_path_; }
  // The query without its "?" ("x=1"), undecoded.
  const std::string& RawQuery() const { return raw_query_; }
  // QueryValue returns the first value of a query parameter, decoded ('+'
  // as a blank), or nothing when it is absent.
  std::optional<std::string> QueryValue(std::string_view name) const;
  // The Host header, or the authority of an absolute target.
  const std::string& Host() const { return host_; }
  const Headers& Header() const { return headers_; }
  // The whole body (the server read it before calling the handler). It is
  // zeroed, like the header values, when the request goes away.
  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }

  // TLS is true when the request came over TLS.
  bool TLS() const { return conn_ && conn_->tls; }
  // The client's certificate chain as presented (not verified), leaf first.
  const std::vector<ossl::X509Ptr>& PeerCertificates() const;
  // "ip:port" of the client; an IPv6 address in brackets ("[::1]:5000").
  const std::string& RemoteAddr() const;
  const std::string& LocalAddr() const;

  // The value the router matched for the wildcard {name}, decoded; "" when
  // the matched pattern has no such wildcard.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);
  // The pattern the router chose ("GET /v1/pki/roles/{name}"), "" before.
  const std::string& Pattern() const { return pattern_; }

  // Builds a request from its parts: the target is split into path and
  // query and the path decoded. Fails on a target the server must refuse:
  // not starting with "/" (other than an absolute http(s) URL), or with a
  // malformed percent escape in the path.
  static Result<Request> Make(std::string method, std::string target, Headers headers,
                                     std::string body, std::shared_ptr<const ConnInfo> conn);

 private:
  friend class Router;
  std::string method_;
  std::string target_;
  std::string path_;
  std::string escaped_path_;
  std::string raw_query_;
  std::string host_;
  Headers headers_;
  std::string body_;
  std::shared_ptr<const ConnInfo> conn_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::string pattern_;
};

// ResponseWriter collects a handler's answer: status, headers and body. It
// is sent when the handler returns.
class ResponseWriter {
 public:
  ResponseWriter() = default;
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Header fields of the answer; changes after the first WriteHeader or
  // Write are ignored, as on a wire where they were already sent.
  Headers& Header() { return written_ ? late_headers_ : headers_; }
  // WriteHeader fixes the status (100..999, else 500); only the first call
  // counts.
  void WriteHeader(int status);
  // Write appends to the body (fixing the status at 200 when none was set).
  void Write(std::string_view data);

  int status() const { return status_ == 0 ? 200 : status_; }
  bool written() const { return written_; }
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  std::string& mutable_body() { return body_; }

 private:
  Headers headers_;
  Headers late_headers_;
  std::string body_;
  int status_ = 0;
  bool written_ = false;
};

// A handler answers one request. It runs on a worker thread; it may block.
using Handler = std::function<void(ResponseWriter&, Request&)>;

// PlainTextError answers status with the message followed by a newline as
// the body, "Content-Type" "text/plain; charset=utf-8", "X-Content-Type-
// Options" "nosniff", and any "Content-Length" dropped.
void PlainTextError(ResponseWriter& w, std::string_view message, int status);

// SniffContentType is the type sent for a body whose handler set none:
// "text/plain; charset=utf-8" for UTF-8 text, else "application/octet-stream".
std::string_view SniffContentType(std::string_view body);

// StatusText is the reason phrase of a status ("Not Found"), "" when unknown.
std::string_view StatusText(int status);

// PathUnescape decodes %XX escapes (a '+' stays a '+'); nothing on a
// malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
// QueryUnescape decodes %XX escapes and '+' as a blank; nothing on a
// malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);

// AppendWiping appends src to dst; when dst must grow, the bytes are moved
// into new storage and the old storage is zeroed first, so no copy of a
// secret body is left behind in freed memory.
void AppendWiping(std::string& dst, std::string_view src);

}  // namespace tavik::api
