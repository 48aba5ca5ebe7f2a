// The HTTP(S) client of the command line and of the auto-unseal task, on
// libcurl.
//
//   auto c = httpclient::Client::New({.timeout = 30s, .follow_redirects = false,
//                                     .env_proxy = false, .max_body_bytes = 16 << 20});
//   httpclient::Request req{.method = "POST", .url = base + "/v1/sys/seal"};
//   req.SetHeader("Content-Type", "application/json");
//   req.body = wipe::Buffer::Copy("{}");
//   auto resp = c->Do(std::move(req));
//
// A client built with New(settings) takes the TLS settings of the process-wide
// default transport (transport.h) at that moment: the system's roots plus the
// operator's CA bundle, the minimum protocol version, a client certificate.
// Each client owns one libcurl handle, so connections to the same server are
// reused from one request to the next; requests on one client run one at a
// time (Do serialises them), and separate clients run in parallel.
//
// Proxies. With env_proxy, the proxy variables that curl reads are honoured:
// http_proxy (lower case only, as curl ignores HTTP_PROXY), https_proxy or
// HTTPS_PROXY, all_proxy or ALL_PROXY, and no_proxy or NO_PROXY; requests to
// "localhost" and to literal loopback addresses never go through a proxy.
// Without env_proxy every proxy setting of the environment is ignored and
// requests go directly to the server (clients that carry credentials use
// this).
//
// Secrets. Request bodies live in wipe::Buffer and header values are zeroed
// when the request goes away; response bodies arrive in a wipe::Buffer.
// Copies libcurl makes internally while sending (its request buffer) are
// outside our control.
//
// Errors name the method and the URL (without any user:password part) and
// the transport's reason; they never include header values or bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/wipe.h"
#include "httpclient/transport.h"

namespace tavik::httpclient {

// The request ran past its timeout.
inline constexpr ErrorKind kErrTimeout{"request timed out"};
// The response body was larger than the client's limit.
inline constexpr ErrorKind kErrBodyTooLarge{"response body too large"};
// The default transport is not the standard one (only tests install others).
inline constexpr ErrorKind kErrUnexpectedTransport{"unexpected default transport"};

struct Settings {
  // Limit for a whole request, from connecting to the end of the body;
  // zero: none. A request may set its own.
  std::chrono::milliseconds timeout{0};
  // Follow redirects (at most 10, to http and https URLs only). Without it a
  // redirect answer is returned like any other.
  bool follow_redirects = true;
  // Use the proxies named in the environment (see above).
  bool env_proxy = true;
  // Largest response body accepted; a larger one fails the request with
  // kErrBodyTooLarge. Zero: no limit.
  std::uint64_t max_body_bytes = 0;
  // Fixed name resolutions in curl's "host:port:address" form, used instead
  // of asking the resolver for those names.
  std::vector<std::string> resolve = {};
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  Request() = default;
  Request(std::string m, std::string u) : method(std::move(m)), url(std::move(u)) {}
  Request(Request&&) noexcept = default;
  Request& operator=(Request&& other) noexcept;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  // Zeroes the header values (they may carry a bearer token).
  ~Request();

  std::string method = "GET";
  std::string url;
  HeaderList headers;
  // Sent as the body when set (also when empty); none otherwise.
  std::optional<wipe::Buffer> body;
  // Replaces the client's timeout for this request.
  std::optional<std::chrono::milliseconds> timeout;

  // SetHeader replaces every value of name (compared ignoring ASCII case).
  void SetHeader(std::string_view name, std::string_view value);
  // The first value of name, "" when absent.
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 0;
  // The header fields of the final answer, in order.
  HeaderList headers;
  wipe::Buffer body;
  // The URL that answered (differs from the request's after redirects).
  std::string url;

  // The first value of name (ignoring ASCII case), "" when absent.
  std::string Header(std::string_view name) const;
};

class Client {
 public:
  // A client with the TLS settings of the default transport.
  static Result<Client> New(Settings settings = {});
  // A client with explicit TLS settings.
  static Result<Client> New(Settings settings, ClientTLS tls);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  const Settings& settings() const;

  // Do sends the request and returns the final answer, whatever its status.
  // Fails on a transport error, a timeout, or a body over the limit.
  Result<Response> Do(Request request);

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// EscapeURL percent-encodes the bytes that may not appear in a URL: blanks,
// control bytes, bytes above 0x7e, and the characters " < > \ ^ ` { | }.
// Everything else, existing escapes included, stays as it is. Do applies it
// to every request's URL, so a key path with a blank or a non-ASCII letter
// reaches the server escaped rather than being refused.
std::string EscapeURL(std::string_view url);

// RedactURL returns the URL without its user information, for messages.
std::string RedactURL(std::string_view url);

}  // namespace tavik::httpclient
