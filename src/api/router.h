// Request routing by method and path pattern.
//
// A pattern is "[METHOD ]PATH". PATH is matched segment by segment against
// the request path, each segment compared after percent-decoding:
//
//   "/v1/sys/health"          exactly that path
//   "/v1/kv/"                 the whole subtree (a trailing "/" matches any rest)
//   "GET /v1/pki/ca"          only GET (and HEAD, which GET routes answer too)
//   "/v1/pki/roles/{name}"    one segment of any value, decoded, read with
//                             Request::PathValue("name")
//   "/files/{path...}"        the rest of the path, decoded, as "path"
//   "/v1/{$}"                 exactly "/v1/" and not its subtree
//
// When several patterns match a request the most specific wins: one that
// matches a strict subset of what another matches (a literal segment beats
// a wildcard, a wildcard beats a subtree, an exact path beats a subtree, a
// method beats none). Two patterns that overlap without one being more
// specific than the other cannot both be registered.
//
// Before matching, a path that is not in clean form ("//", "/./", "/../")
// is redirected (301) to its clean form, and a path "/dir" that only
// "/dir/" matches is redirected to "/dir/". A path that matches only
// patterns of other methods is answered 405 with an "Allow" header listing
// them; a path nothing matches is answered 404 "404 page not found".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "base/error.h"

namespace tavik::api {

class Router {
 public:
  // Handle registers a handler for a pattern. It fails on a malformed
  // pattern and on one that conflicts with a registered pattern.
  Status Handle(std::string_view pattern, Handler handler);

  // ServeHTTP routes a request to its handler (or answers it itself).
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  void operator()(ResponseWriter& w, Request& r) const { ServeHTTP(w, r); }

 private:
  struct Segment {
    std::string s;  // the literal (decoded), or the wildcard's name
    bool wild = false;
    bool multi = false;      // matches the rest of the path; "" name for a trailing "/"
    bool end_slash = false;  // {$}: only the trailing slash
  };
  struct Pattern {
    std::string text;
    std::string method;  // "" for any
    std::vector<Segment> segments;
    Handler handler;
  };
  enum class Relation { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

  static Relation Inverse(Relation r);
  static Result<std::shared_ptr<Pattern>> Parse(std::string_view text);
  static Relation ComparePaths(const Pattern& a, const Pattern& b);
  static Relation Compare(const Pattern& a, const Pattern& b);
  // Match returns the most specific pattern for method and clean escaped
  // path, filling values with its wildcards; null when none matches.
  const Pattern* Match(std::string_view method, std::string_view path,
                       std::vector<std::pair<std::string, std::string>>* values) const;
  std::vector<std::string> AllowedMethods(std::string_view path) const;

  std::vector<std::shared_ptr<const Pattern>> patterns_;
};

// CleanPath returns the canonical form of a URL path: rooted, single
// slashes, "." and ".." elements resolved, a trailing slash kept ("/a/b/.."
// is "/a", "/a//b/" is "/a/b/").
std::string CleanPath(std::string_view path);

}  // namespace tavik::api
