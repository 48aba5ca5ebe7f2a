// Routing: exact paths, subtrees, methods, wildcards, redirects, 404/405.
#include "api/router.h"

#include <gtest/gtest.h>

namespace tavik::api {
namespace {

// A handler that answers its tag and what it saw.
Handler Tag(std::string tag, std::vector<std::string> wildcards = {}) {
  // Captures the tag and wildcard names by move and writes one line: the tag, the request method,
  // then name=value for each listed wildcard. Tag("role-get", {"name"}) on GET /v1/pki/roles/web
  // writes "role-get GET name=web".
  return [tag = std::move(tag), wildcards = std::move(wildcards)](ResponseWriter& w, Request& r) {
    std::string out = tag + " " + r.Method();
    // Values come from PathValue in the order the names are listed, so Tag("two", {"one", "two"})
    // on /x/1/2 yields "two GET one=1 two=2".
    for (const auto& name : wildcards) out += " " + name + "=" + r.PathValue(name);
    w.Write(out);
  };
}

// Copies of what the writer recorded, so the writer can be dropped when Serve returns.
struct Answer {
  int status = 0;
  std::string body;
  Headers headers;
};

// Serves one request with no headers, no body and no connection info. A target that Request::Make
// refuses fails the current case and returns a zero-status Answer instead of dereferencing the
// failed request.
Answer Serve(const Router& router, const std::string& method, const std::string& target) {
  auto req = Request::Make(method, target, Headers{}, "", nullptr);
  EXPECT_TRUE(req) << target;
  Answer a;
  if (!req) return a;
  ResponseWriter w;
  router.ServeHTTP(w, *req);
  a.status = w.status();
  a.body = w.body();
  a.headers = w.headers();
  return a;
}

// gtest builds a fresh fixture for each test, so every test starts from a router holding exactly
// the table below.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table mixes method-bound and method-free routes, trailing-slash subtrees, one-segment
    // {name} wildcards, a rest-of-path {path...} wildcard and the {$} end anchor, so one table
    // exercises each kind of match.
    const std::pair<std::string, Handler> routes[] = {
        {"/v1/sys/health", Tag("health")},
        {"/v1/kv/", Tag("kv")},
        {"GET /v1/pki/ca", Tag("pki-ca")},
        {"GET /v1/pki/roles", Tag("roles")},
        {"GET /v1/pki/roles/{name}", Tag("role-get", {"name"})},
        {"PUT /v1/pki/roles/{name}", Tag("role-put", {"name"})},
        {"DELETE /v1/pki/roles/{name}", Tag("role-delete", {"name"})},
        {"POST /v1/pki/issue/{role}", Tag("issue", {"role"})},
        {"/v1/a/", Tag("a-tree")},
        {"/v1/a/b", Tag("a-b")},
        {"/v1/a/b/", Tag("a-b-tree")},
        {"/v1/{$}", Tag("v1-root")},
        {"/files/{path...}", Tag("files", {"path"})},
        {"GET /dir/", Tag("dir")},
        {"/x/{one}/{two}", Tag("two", {"one", "two"})},
        {"/x/{one}/fixed", Tag("fixed", {"one"})},
    };
    for (const auto& [pattern, handler] : routes) {
      auto st = router_.Handle(pattern, handler);
      // A refused pattern is a fatal failure in SetUp, which skips the test body. The error text
      // is built only when the status is an error.
      ASSERT_TRUE(st) << pattern << ": " << st.error().message();
    }
  }
  Router router_;
};

TEST_F(RouterTest, Dispatch) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;  // for 2xx and 404/405: the body; for 301: the Location
  };
  // POST /dir gets 405 rather than a redirect: /dir/ is registered for GET only, so nothing
  // accepts POST there, while GET /dir still redirects to /dir/.
  const Case cases[] = {
      // Exact paths answer every method.
      {"GET", "/v1/sys/health", 200, "health GET"},
      {"POST", "/v1/sys/health", 200, "health POST"},
      {"GET", "/v1/sys/health/", 404, "404 page not found\n"},
      {"GET", "/v1/sys/%68ealth", 200, "health GET"},
      // Subtrees.
      {"GET", "/v1/kv/a", 200, "kv GET"},
      {"DELETE", "/v1/kv/a/b/c", 200, "kv DELETE"},
      {"PUT", "/v1/kv/", 200, "kv PUT"},
      // Longest match wins; exact beats subtree.
      {"GET", "/v1/a/x", 200, "a-tree GET"},
      {"GET", "/v1/a/b", 200, "a-b GET"},
      {"GET", "/v1/a/b/", 200, "a-b-tree GET"},
      {"GET", "/v1/a/b/c/d", 200, "a-b-tree GET"},
      {"GET", "/v1/", 200, "v1-root GET"},
      {"GET", "/v1/zzz", 404, "404 page not found\n"},
      // Method-bound routes; GET answers HEAD.
      {"GET", "/v1/pki/ca", 200, "pki-ca GET"},
      {"HEAD", "/v1/pki/ca", 200, "pki-ca HEAD"},
      {"POST", "/v1/pki/ca", 405, "Method Not Allowed\n"},
      {"GET", "/v1/pki/roles", 200, "roles GET"},
      {"GET", "/v1/pki/roles/web", 200, "role-get GET name=web"},
      {"PUT", "/v1/pki/roles/web", 200, "role-put PUT name=web"},
      {"DELETE", "/v1/pki/roles/web", 200, "role-delete DELETE name=web"},
      {"PATCH", "/v1/pki/roles/web", 405, "Method Not Allowed\n"},
      {"POST", "/v1/pki/issue/server", 200, "issue POST role=server"},
      {"GET", "/v1/pki/issue/server", 405, "Method Not Allowed\n"},
      // Wildcards take one whole segment, decoded.
      {"GET", "/v1/pki/roles/web%2Fserver", 200, "role-get GET name=web/server"},
      {"GET", "/v1/pki/roles/caf%C3%A9", 200, "role-get GET name=caf\xC3\xA9"},
      {"GET", "/v1/pki/roles/a+b", 200, "role-get GET name=a+b"},
      {"GET", "/v1/pki/roles/", 404, "404 page not found\n"},
      {"GET", "/v1/pki/roles/a/b", 404, "404 page not found\n"},
      {"GET", "/x/1/2", 200, "two GET one=1 two=2"},
      {"GET", "/x/1/fixed", 200, "fixed GET one=1"},
      {"GET", "/files/a/b%20c", 200, "files GET path=a/b c"},
      {"GET", "/files/", 200, "files GET path="},
      {"GET", "/nothing", 404, "404 page not found\n"},
      // Redirects: to the subtree, and to the clean path (query kept).
      {"GET", "/v1/kv", 301, "/v1/kv/"},
      {"POST", "/v1/kv?x=1", 301, "/v1/kv/?x=1"},
      {"GET", "/files", 301, "/files/"},
      {"GET", "/v1/kv/../sys/health", 301, "/v1/sys/health"},
      {"GET", "//v1//sys/./health", 301, "/v1/sys/health"},
      // ("/v1/kv/a/.." cleans to "/v1/kv", which only "/v1/kv/" matches.)
      {"GET", "/v1/kv/a/..", 301, "/v1/kv/"},
      {"GET", "/v1/kv/a/../?q", 301, "/v1/kv/?q"},
      {"GET", "/dir", 301, "/dir/"},
      // A path that exists only for other methods, also behind a redirect.
      {"POST", "/dir", 405, "Method Not Allowed\n"},
      {"POST", "/dir/", 405, "Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Answer a = Serve(router_, c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    // A 301 is judged by its Location header alone; redirect bodies are checked in
    // RedirectBodyEscapesTheLocation.
    if (c.status == 301) {
      EXPECT_EQ(a.headers.Get("Location"), c.body);
    } else {
      EXPECT_EQ(a.body, c.body);
    }
    // Both 404 and 405 answers must carry the plain-text content type and nosniff, like
    // PlainTextError's output below.
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// Allow lists every method registered for the matched path, sorted and joined by comma and space,
// with HEAD added wherever GET is; PATCH on /v1/pki/roles/web gives "DELETE, GET, HEAD, PUT".
TEST_F(RouterTest, AllowListsTheMethodsOfThePath) {
  struct Case {
    std::string method;
    std::string target;
    std::string allow;
  };
  const Case cases[] = {
      {"POST", "/v1/pki/ca", "GET, HEAD"},
      {"PATCH", "/v1/pki/roles/web", "DELETE, GET, HEAD, PUT"},
      {"GET", "/v1/pki/issue/x", "POST"},
      {"POST", "/dir", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Answer a = Serve(router_, c.method, c.target);
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.headers.Get("Allow"), c.allow);
  }
  EXPECT_FALSE(Serve(router_, "GET", "/nothing").headers.Has("Allow"));
}

// The Location keeps the path percent-encoded and the query raw. The HTML body holds the same URL
// escaped, with & as &amp; and ' as &#39;.
TEST_F(RouterTest, RedirectBodyEscapesTheLocation) {
  Router r;
  // The pattern holds a literal double quote and the request spells it %22, so matching compares
  // decoded paths.
  ASSERT_TRUE(r.Handle("/a\"b/", Tag("x")));
  const Answer a = Serve(r, "GET", "/a%22b?x=1&y='2'");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.headers.Get("Location"), "/a%22b/?x=1&y='2'");
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.body, "<a href=\"/a%22b/?x=1&amp;y=&#39;2&#39;\">Moved Permanently</a>.\n\n");
  // Other methods get the Location alone.
  const Answer post = Serve(r, "POST", "/a%22b");
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.body, "");
}

// Each case registers two patterns on a fresh router. The second is refused exactly when both can
// match one request and neither is narrower on both method and path. GET /a/{x} against /a/b
// conflicts because each is narrower in one respect.
TEST(RouterPatterns, ConflictsAreRefused) {
  struct Case {
    std::string first;
    std::string second;
    bool conflict;
  };
  const Case cases[] = {
      {"/a", "/a", true},
      {"GET /a", "GET /a", true},
      {"GET /a", "/a", false},
      {"GET /a", "POST /a", false},
      {"GET /a", "HEAD /a", false},
      {"/a/{x}", "/a/{y}", true},
      {"/a/{x}", "/a/b", false},
      {"GET /a/{x}", "/a/b", true},
      {"/a/{x}/c", "/a/b/{y}", true},
      {"/a/", "/a/{rest...}", true},
      {"/a/", "/a/{$}", false},
      {"/a/", "/a/b/", false},
      {"/a/{x}", "/a/", false},
      {"/a/{x}", "/a/{$}", false},
      {"/{x}/b/", "/a/{y}/c", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " | " + c.second);
    Router r;
    ASSERT_TRUE(r.Handle(c.first, Tag("1")));
    auto st = r.Handle(c.second, Tag("2"));
    // Handle's status is false on refusal, so !st is true exactly for a conflict.
    EXPECT_EQ(!st, c.conflict);
    if (!st) {
      // The message quotes the refused pattern first and the one already registered second.
      EXPECT_EQ(st.error().message(),
                "pattern \"" + c.second + "\" conflicts with pattern \"" + c.first + "\"");
    }
  }
}

// Refused inputs include: a missing path, a host before the path, misplaced braces, wildcard names
// that are empty, repeated or not identifiers, {...} or {$} before the last segment, a bad method
// token, and unclean paths.
TEST(RouterPatterns, MalformedPatternsAreRefused) {
  const char* bad[] = {
      "",          "v1/health",    "GET",         "GET v1",       "example.com/a",
      "/a/{",      "/a/x{y}",      "/a/{x}y",     "/{a}/{a}",     "/a/{x...}/b",
      "/{$}/a",    "/{}",          "/{1a}",       "/{a-b}",       "G(T /a",
      "GET /a/../b", "GET /a//b",  "/a/{...}",
  };
  for (const char* p : bad) {
    SCOPED_TRACE(p);
    Router r;
    EXPECT_FALSE(r.Handle(p, Tag("x")));
  }
  Router r;
  // A null handler is refused even with a valid pattern. A tab followed by a space between method
  // and path is accepted.
  EXPECT_FALSE(r.Handle("/ok", nullptr));
  EXPECT_TRUE(r.Handle("GET\t /ok", Tag("x")));
}

// CleanPath joins repeated slashes, drops . segments, resolves .. without climbing above the root,
// keeps a trailing slash and turns "" into "/". %2F is an ordinary character, so "/a%2F.." has no
// .. segment.
TEST(RouterPatterns, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a///b//", "/a/b/"},
      {"/a/./b/.", "/a/b"},
      {"/a/./b/./", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"/a/../..", "/"},
      {"/a%2F../b", "/a%2F../b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(RequestParts, TargetsAndQueries) {
  auto r = Request::Make("GET", "/v1/kv/a%2Fb%20c?format=pem&x=a+b&x=2&enc=%41&bad=%zz", Headers{},
                         "", nullptr);
  ASSERT_TRUE(r);
  // Path decodes %2F and %20, so the escaped slash becomes a plain one. EscapedPath and RawQuery
  // keep the text as sent.
  EXPECT_EQ(r->Path(), "/v1/kv/a/b c");
  EXPECT_EQ(r->EscapedPath(), "/v1/kv/a%2Fb%20c");
  EXPECT_EQ(r->RawQuery(), "format=pem&x=a+b&x=2&enc=%41&bad=%zz");
  EXPECT_EQ(r->QueryValue("format"), "pem");
  // QueryValue decodes + as space and returns the first of repeated values, "a b" rather than "2";
  // a malformed escape gives no value.
  EXPECT_EQ(r->QueryValue("x"), "a b");
  EXPECT_EQ(r->QueryValue("enc"), "A");
  EXPECT_EQ(r->QueryValue("bad"), std::nullopt);
  EXPECT_EQ(r->QueryValue("missing"), std::nullopt);
  // With a null connection the request reports no TLS and no peer certificates.
  EXPECT_FALSE(r->TLS());
  EXPECT_TRUE(r->PeerCertificates().empty());

  Headers h;
  h.Add("host", "example");
  // An absolute-form target supplies both path and host, overriding the Host header; with no path,
  // Path is "/".
  auto abs = Request::Make("GET", "http://other:8200/p?q=1", h, "", nullptr);
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->Path(), "/p");
  EXPECT_EQ(abs->Host(), "other:8200");
  auto bare = Request::Make("GET", "https://other", h, "", nullptr);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Path(), "/");

  // Rejected targets: empty, relative, the asterisk form, and percent escapes that are truncated
  // or not hexadecimal.
  for (const char* bad : {"", "v1/kv", "*", "/a%", "/a%g0", "/a%0"}) {
    EXPECT_FALSE(Request::Make("GET", bad, Headers{}, "", nullptr)) << bad;
  }
}

// Names compare without regard to case. Add keeps both X-Multi values, Set replaces them all, Del
// removes the header, and Get on an absent name returns "".
TEST(RequestParts, HeadersIgnoreCase) {
  Headers h;
  h.Add("Content-Type", "a");
  h.Add("X-Multi", "1");
  h.Add("x-multi", "2");
  EXPECT_EQ(h.Get("content-type"), "a");
  EXPECT_EQ(h.Values("X-MULTI"), (std::vector<std::string>{"1", "2"}));
  h.Set("x-Multi", "3");
  EXPECT_EQ(h.Values("x-multi"), (std::vector<std::string>{"3"}));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("absent"), "");
}

// The first Write fixes the status at 200 and the headers as they stand. The later
// WriteHeader(404) and X-After are ignored while the body keeps growing.
TEST(RequestParts, ResponseWriterFixesTheStatusOnce) {
  ResponseWriter w;
  w.Header().Set("X-Before", "1");
  w.Write("a");
  w.WriteHeader(404);
  w.Header().Set("X-After", "1");
  w.Write("b");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "ab");
  EXPECT_TRUE(w.headers().Has("X-Before"));
  EXPECT_FALSE(w.headers().Has("X-After"));

  // PlainTextError drops a Content-Length set earlier, appends a newline to the message, and sets
  // the plain-text content type and nosniff.
  ResponseWriter e;
  e.Header().Set("Content-Length", "99");
  PlainTextError(e, "sealed", 503);
  EXPECT_EQ(e.status(), 503);
  EXPECT_EQ(e.body(), "sealed\n");
  EXPECT_FALSE(e.headers().Has("Content-Length"));
  EXPECT_EQ(e.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(e.headers().Get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace tavik::api
