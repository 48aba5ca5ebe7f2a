/*
 * Sends HTTP(S) requests through one libcurl easy handle per client and keeps header values and
 * bodies in buffers that are zeroed. Client::New runs curl's global setup once, builds the trust
 * store from the TLS settings and turns the fixed resolutions into a curl list. Do locks the
 * client, escapes the URL, has Impl::Prepare reset the handle and set every option, and runs the
 * transfer. During the transfer the OnHeader and OnBody callbacks fill the Response that
 * Impl::response points at, and OnSSLContext installs the roots, the minimum version and the
 * expected name. Afterwards Do detaches the request's headers and body from the handle and turns
 * curl's outcome into an error or the response.
 */
#include "httpclient/client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"

namespace tavik::httpclient {

namespace {

// Passed as CURLOPT_MAXREDIRS on every request; it only matters when follow_redirects turns
// following on.
constexpr long kMaxRedirects = 10;

// curl_global_init runs once per process, before the first handle.
CURLcode GlobalInit() {
  // The once_flag makes concurrent first callers wait for a single curl_global_init, and rc keeps
  // its result, so every later call reports the same code, including a failure.
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc;
}

// A header list whose strings are zeroed before they are freed (a value may
// be a bearer token).
struct WipingSlist {
  // Owns curl's copies of the header lines; the destructor zeroes each string up to its NUL before
  // freeing the whole list.
  curl_slist* list = nullptr;
  WipingSlist() = default;
  WipingSlist(const WipingSlist&) = delete;
  WipingSlist& operator=(const WipingSlist&) = delete;
  ~WipingSlist() {
    for (curl_slist* n = list; n != nullptr; n = n->next) {
      if (n->data != nullptr) OPENSSL_cleanse(n->data, std::strlen(n->data));
    }
    curl_slist_free_all(list);
  }
  // The one-part form, used for the bare "Content-Type:" and "Expect:" lines.
  bool Append(std::string_view line) { return Append(line, {}, {}); }
  // Append "name: value" (or any three parts) built only in a wiping buffer,
  // so a header such as Authorization leaves no copy in freed memory.
  bool Append(std::string_view a, std::string_view b, std::string_view c) {
    // Built in a wiping buffer with its terminating NUL; curl copies it.
    wipe::Buffer text;
    text.Append(a);
    text.Append(b);
    text.Append(c);
    // The explicit NUL byte turns data() into the C string curl_slist_append expects; without it
    // curl would read past the text.
    text.Append(std::string_view("\0", 1));
    curl_slist* next = curl_slist_append(list, reinterpret_cast<const char*>(text.data()));
    // When curl_slist_append fails it returns null, and the old list stays untouched, so list
    // keeps pointing at it and the destructor still frees it.
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// Our messages start in lower case; curl's start with a capital ("Failed
// to connect ..."), unless the first word is an acronym ("URL ...").
std::string LowerFirst(std::string s) {
  // Example: "Failed to connect" becomes "failed to connect", while "URL rejected" keeps its
  // capital because its second letter is upper case. One-letter strings are never changed.
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A linear scan in which the first case-insensitive match wins; an absent name and an empty value
// both give "".
std::string FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// The host of a URL without brackets, "" when it does not parse.
std::string URLHost(const std::string& url) {
  // Yields "" when the URL handle cannot be allocated or the URL does not parse; the handle is
  // cleaned up on every path.
  CURLU* u = curl_url();
  if (u == nullptr) return {};
  std::string host;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr) {
      host = h;
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  // Example: "[::1]" becomes "::1", so IsLoopbackLiteral sees a bare address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// Decided from the URL text alone: "localhost" in any case or a loopback literal. No name lookup
// is made.
bool LoopbackDestination(const std::string& url) {
  const std::string host = URLHost(url);
  return EqualFold(host, "localhost") || IsLoopbackLiteral(host);
}

// Maps OpenSSL's minimum to curl's floor, e.g. TLS1_2_VERSION gives CURL_SSLVERSION_TLSv1_2, and
// any value below TLS 1.1 gives 1.0. OnSSLContext later sets the exact minimum on the context.
long CurlTLSVersion(int min_version) {
  if (min_version >= TLS1_3_VERSION) return CURL_SSLVERSION_TLSv1_3;
  if (min_version >= TLS1_2_VERSION) return CURL_SSLVERSION_TLSv1_2;
  if (min_version >= TLS1_1_VERSION) return CURL_SSLVERSION_TLSv1_1;
  return CURL_SSLVERSION_TLSv1_0;
}

}  // namespace

// Example: "a b" becomes "a%20b", and "é" in UTF-8 (bytes 0xC3 0xA9) becomes "%C3%A9". '%' is not
// escaped, so an existing "%20" passes through unchanged and is never escaped twice.
std::string EscapeURL(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (const char ch : url) {
    const auto b = static_cast<unsigned char>(ch);
    // The range b <= 0x20 covers the control bytes and the blank; b >= 0x7f covers DEL and every
    // non-ASCII byte.
    const bool bad = b <= 0x20 || b >= 0x7f || std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos;
    if (!bad) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

// Zeroes the values about to be overwritten, as the destructor would; the moved-from request's
// destructor still runs on whatever is left in other.
Request& Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    for (auto& [k, v] : headers) wipe::Bytes(v);
    method = std::move(other.method);
    url = std::move(other.url);
    headers = std::move(other.headers);
    body = std::move(other.body);
    timeout = other.timeout;
  }
  return *this;
}

Request::~Request() {
  for (auto& [k, v] : headers) wipe::Bytes(v);
}

// Removes every case-insensitive match, zeroing each old value, then appends one entry at the end.
// Example: headers holding "authorization" and then SetHeader("Authorization", v) leave a single
// "Authorization" entry, now last in the list.
void Request::SetHeader(std::string_view name, std::string_view value) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (EqualFold(it->first, name)) {
      wipe::Bytes(it->second);
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

std::string Request::Header(std::string_view name) const { return FindHeader(headers, name); }

std::string Response::Header(std::string_view name) const { return FindHeader(headers, name); }

// mu serialises Do. response, too_large and errbuf describe the request in flight and are written
// by the callbacks only while Do holds mu.
struct Client::Impl {
  Settings settings;
  ClientTLS tls;
  // The trusted roots, built once and shared by every TLS connection of the
  // client (the system's roots and the extra ones).
  ossl::X509StorePtr roots;
  // Created in New and only reset between requests, so curl's connection cache survives from one
  // request to the next.
  CURL* curl = nullptr;
  // Built once in New; curl_easy_reset drops the option, so Prepare attaches the list again on
  // every request.
  curl_slist* resolve = nullptr;
  std::mutex mu;

  // State of the request in flight (guarded by mu).
  Response* response = nullptr;
  bool too_large = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(resolve);
  }

  // Returning anything other than n makes curl abort the transfer, and too_large lets Do tell this
  // apart from other write errors. Example: limit 100, 90 bytes held, a 20-byte chunk: 110 > 100,
  // so it stops. A limit of zero skips the check.
  static std::size_t OnBody(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    const std::size_t n = size * nmemb;
    wipe::Buffer& body = self->response->body;
    const std::uint64_t limit = self->settings.max_body_bytes;
    if (limit != 0 && body.size() + n > limit) {
      self->too_large = true;
      return 0;  // ends the transfer with a write error
    }
    body.Append(ByteView(reinterpret_cast<const std::uint8_t*>(ptr), n));
    return n;
  }

  static std::size_t OnHeader(char* ptr, std::size_t size, std::size_t nitems, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    const std::size_t n = size * nitems;
    std::string_view line(ptr, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    HeaderList& headers = self->response->headers;
    // Each status line starts a new set of fields: interim answers and redirect hops are
    // discarded.
    if (line.starts_with("HTTP/")) {
      // A new answer begins (after an interim answer or a followed
      // redirect): only the final answer's fields are kept.
      headers.clear();
      return n;
    }
    const std::size_t colon = line.find(':');
    // The status line, the blank line that ends the header block and lines with an empty name
    // carry no field. Example: "X-A:  v \r\n" is stored as ("X-A", "v").
    if (colon == std::string_view::npos || colon == 0) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
  }

  // curl calls this for each new SSL context before the handshake. set1 takes its own reference on
  // the store, so the one shared roots store can back several contexts.
  static CURLcode OnSSLContext(CURL*, void* sslctx, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    SSL_CTX_set1_cert_store(ctx, self->roots.get());
    // A failing return aborts the connection; the OpenSSL error queue is emptied so no stale error
    // reaches later code.
    if (SSL_CTX_set_min_proto_version(ctx, self->tls.min_version) != 1) {
      ERR_clear_error();
      return CURLE_SSL_CIPHER;
    }
    if (!self->tls.server_name.empty()) {
      // The certificate must name server_name instead of the URL's host;
      // the chain verification checks it (curl's own host check is off).
      X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
      const std::string& name = self->tls.server_name;
      int ok = 0;
      // An IP literal must match an IP entry of the certificate and a name must match a DNS entry,
      // so the two use different setters.
      if (ParseIP(name)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      } else {
        ok = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
      }
      if (ok != 1) {
        ERR_clear_error();
        return CURLE_SSL_CONNECT_ERROR;
      }
    }
    return CURLE_OK;
  }

  // Sets every option of one request on the (reset) handle.
  Status Prepare(const Request& req, WipingSlist& headers) {
    CURL* h = curl;
    // Resetting clears every option of the previous request but keeps the connections, which is
    // why every option, the resolve list included, is set again below.
    curl_easy_reset(h);
    errbuf[0] = '\0';
    bool ok = true;
    // Once one setopt fails, ok stays false and the rest are skipped; the check near the end turns
    // that into an error.
    auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(h, opt, value) == CURLE_OK; };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_URL, req.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_USERAGENT, "tavik/" TAVIK_VERSION);
    set(CURLOPT_FOLLOWLOCATION, settings.follow_redirects ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    // Never through a proxy: without env_proxy, and to this machine.
    if (!settings.env_proxy || LoopbackDestination(req.url)) set(CURLOPT_PROXY, "");
    // The request's own timeout wins; zero means no limit for curl.
    const auto timeout = req.timeout.value_or(settings.timeout);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Lets curl refuse early from a declared Content-Length; OnBody still enforces the limit on
    // bodies sent without one.
    if (settings.max_body_bytes != 0) {
      set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.max_body_bytes));
    }
    set(CURLOPT_WRITEFUNCTION, &Impl::OnBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set(CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    if (resolve != nullptr) set(CURLOPT_RESOLVE, resolve);

    // TLS: our own trust store (set in OnSSLContext), no shared CA cache.
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, tls.server_name.empty() ? 2L : 0L);
    set(CURLOPT_SSLVERSION, CurlTLSVersion(tls.min_version));
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    set(CURLOPT_SSL_CTX_FUNCTION, &Impl::OnSSLContext);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
    // Without a separate key file, the key is read from the certificate file, for a PEM that holds
    // both.
    if (!tls.client_cert_file.empty()) {
      set(CURLOPT_SSLCERTTYPE, "PEM");
      set(CURLOPT_SSLCERT, tls.client_cert_file.c_str());
      set(CURLOPT_SSLKEYTYPE, "PEM");
      set(CURLOPT_SSLKEY, (tls.client_key_file.empty() ? tls.client_cert_file : tls.client_key_file).c_str());
    }

    // Method and body. The body is sent from the request's own buffer (curl
    // does not copy it).
    const bool has_body = req.body.has_value();
    // HEAD sends no body and GET without a body is a plain GET. Any body, or POST, is sent with an
    // explicit size, so bytes after a NUL are sent too; a custom verb then renames it, e.g. PUT.
    // Remaining verbs such as DELETE go out without a body.
    if (req.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (req.method == "GET" && !has_body) {
      set(CURLOPT_HTTPGET, 1L);
    } else if (has_body || req.method == "POST") {
      set(CURLOPT_POST, 1L);
      // Gives curl a valid pointer when there is no body, together with a size of zero.
      static const char kEmpty[] = "";
      const char* data = has_body && !req.body->empty() ? reinterpret_cast<const char*>(req.body->data()) : kEmpty;
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(has_body ? req.body->size() : 0));
      set(CURLOPT_POSTFIELDS, data);
      if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else {
      set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    bool have_type = false;
    for (const auto& [name, value] : req.headers) {
      if (EqualFold(name, "Content-Type")) have_type = true;
      // Each field is joined as "name: value" inside the wiping buffer.
      ok = ok && headers.Append(name, ": ", value);
    }
    // No content type unless the caller chose one, and no "Expect:
    // 100-continue" round trip before a body.
    if (!have_type) ok = ok && headers.Append("Content-Type:");
    ok = ok && headers.Append("Expect:");
    set(CURLOPT_HTTPHEADER, headers.list);
    // The message names only the method and the redacted URL, never header values.
    if (!ok) return Fail(Errorf("%s %q: setting up the request failed", req.method, RedactURL(req.url)));
    return Ok();
  }
};

// The move operations and destructor are defined here, where Impl is a complete type.
Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const Settings& Client::settings() const { return impl_->settings; }

// Takes a snapshot of the default transport's TLS settings; later SetTLS calls do not reach this
// client. Fails with kErrUnexpectedTransport when another kind of transport is installed.
Result<Client> Client::New(Settings settings) {
  auto transport = std::dynamic_pointer_cast<StandardTransport>(DefaultTransport());
  if (!transport) return Fail(kErrUnexpectedTransport);
  return New(std::move(settings), transport->TLS());
}

Result<Client> Client::New(Settings settings, ClientTLS tls) {
  // Setup order: global init, trust store, handle, resolve list. An early return destroys the
  // partly built Impl, whose destructor frees the handle and the list.
  if (const CURLcode rc = GlobalInit(); rc != CURLE_OK) {
    return Fail(Errorf("http client: %s", curl_easy_strerror(rc)));
  }
  auto impl = std::make_unique<Impl>();
  auto roots = TrustStore(tls);
  if (!roots) return Fail(Errorf("http client: %w", roots.error()));
  impl->roots = std::move(*roots);
  impl->curl = curl_easy_init();
  if (impl->curl == nullptr) return Fail("http client: curl_easy_init failed");
  for (const std::string& entry : settings.resolve) {
    // curl_slist_append copies each entry, so settings may be moved into impl afterwards.
    curl_slist* next = curl_slist_append(impl->resolve, entry.c_str());
    if (next == nullptr) return Fail("http client: out of memory");
    impl->resolve = next;
  }
  impl->settings = std::move(settings);
  impl->tls = std::move(tls);
  return Client(std::move(impl));
}

Result<Response> Client::Do(Request request) {
  Impl& im = *impl_;
  // The lock is held for the whole transfer, so concurrent Do calls on one client wait for each
  // other.
  std::lock_guard lock(im.mu);
  // The escaped URL is also what error messages and the fallback response URL show.
  request.url = EscapeURL(request.url);
  Response response;
  WipingSlist headers;
  if (auto st = im.Prepare(request, headers); !st) return Fail(std::move(st.error()));
  // The callbacks write into this local response only while curl_easy_perform runs.
  im.response = &response;
  im.too_large = false;
  const CURLcode rc = curl_easy_perform(im.curl);
  im.response = nullptr;
  // Nothing of this request may stay reachable from the handle.
  curl_easy_setopt(im.curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(im.curl, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));

  const std::string where = Sprintf("%s %q", request.method, RedactURL(request.url));
  // Checked first because an abort from OnBody surfaces as a write error rather than
  // CURLE_FILESIZE_EXCEEDED.
  if (im.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return Fail(Errorf("%s: %w (over %d bytes)", where, kErrBodyTooLarge, im.settings.max_body_bytes));
  }
  if (rc != CURLE_OK) {
    // Prefers curl's detailed message and falls back to the generic text of the code.
    std::string reason = im.errbuf[0] != '\0' ? std::string(im.errbuf) : std::string(curl_easy_strerror(rc));
    Error err = Errorf("%s: %s", where, LowerFirst(reason));
    if (rc == CURLE_OPERATION_TIMEDOUT) err.AddKind(kErrTimeout);
    return Fail(std::move(err));
  }
  long status = 0;
  // The code of the final answer, after any followed redirects.
  curl_easy_getinfo(im.curl, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  char* effective = nullptr;
  if (curl_easy_getinfo(im.curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    response.url = effective;
  } else {
    response.url = request.url;
  }
  return response;
}

}  // namespace tavik::httpclient
