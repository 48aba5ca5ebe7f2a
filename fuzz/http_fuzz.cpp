// Fuzzes request target parsing and routing: Request::Make, PathUnescape,
// QueryUnescape, CleanPath and Router::ServeHTTP. The input is
// "METHOD\nTARGET" (or just a target, sent as GET).
// Checks: CleanPath gives a rooted clean path and is idempotent; unescaping
// inverts escaping; a made request's path is the unescaped escaped path; the
// router answers 200/301/404/405 only, and a redirect names a path that is
// not redirected again (no loops), keeping the query.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "check.h"
#include "api/http.h"
#include "api/router.h"

namespace {

using namespace tavik;
using namespace tavik::api;

using tavik::fuzz::Check;

std::string EscapeAll(std::string_view s) {
  std::string out;
  char buf[4];
  for (const char c : s) {
    std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
    out += buf;
  }
  return out;
}

bool IsClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p.find("//") != std::string_view::npos) return false;
  for (std::string_view bad : {"/./", "/../"}) {
    if (p.find(bad) != std::string_view::npos) return false;
  }
  return !p.ends_with("/.") && !p.ends_with("/..");
}

const Router& TheRouter() {
  static const Router* router = [] {
    auto* r = new Router();
    auto ok = [](ResponseWriter& w, Request& req) {
      Check(!req.Pattern().empty());
      w.WriteHeader(200);
      w.Write(req.PathValue("name"));
    };
    for (std::string_view p : {"GET /v1/sys/health", "/v1/kv/", "GET /v1/pki/roles/{name}",
                               "POST /v1/pki/roles/{name}", "/files/{path...}", "/v1/{$}",
                               "/a/{x}/b/{y}", "DELETE /a/{x}/b/c"}) {
      Check(r->Handle(p, ok).has_value());
    }
    return r;
  }();
  return *router;
}

// Serves method and target; returns the status and the Location header.
int Serve(const std::string& method, const std::string& target, std::string* location) {
  auto req = Request::Make(method, target, Headers{}, std::string(), nullptr);
  if (!req) return 0;
  ResponseWriter w;
  TheRouter().ServeHTTP(w, *req);
  *location = w.headers().Get("Location");
  return w.status();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string method = "GET";
  std::string target(input);
  if (const auto nl = input.find('\n'); nl != std::string_view::npos) {
    method = std::string(input.substr(0, nl));
    target = std::string(input.substr(nl + 1));
  }

  // CleanPath on anything.
  const std::string clean = CleanPath(target);
  Check(IsClean(clean));
  Check(CleanPath(clean) == clean);

  // Unescaping inverts escaping; text without escapes is left alone.
  auto un = PathUnescape(EscapeAll(input));
  Check(un.has_value() && *un == input);
  auto qun = QueryUnescape(EscapeAll(input));
  Check(qun.has_value() && *qun == input);
  if (input.find('%') == std::string_view::npos) {
    Check(PathUnescape(input) == std::optional<std::string>(std::string(input)));
  }

  auto req = Request::Make(method, target, Headers{}, std::string(), nullptr);
  if (!req) return 0;
  Check(req->Target() == target);
  Check(!req->EscapedPath().empty() && req->EscapedPath().front() == '/');
  Check(PathUnescape(req->EscapedPath()) == std::optional<std::string>(req->Path()));
  (void)req->QueryValue("x");
  (void)req->QueryValue(input);

  std::string location;
  int status = Serve(method, target, &location);
  Check(status == 200 || status == 301 || status == 404 || status == 405);
  for (int hops = 0; status == 301; ++hops) {
    Check(hops < 2);
    Check(!location.empty() && location.front() == '/');
    if (!req->RawQuery().empty()) Check(location.ends_with("?" + req->RawQuery()));
    std::string next;
    status = Serve(method, location, &next);
    Check(status != 0);
    location = next;
  }
  return 0;
}
