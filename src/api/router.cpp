/*
 * Routes requests to registered handlers by method and path pattern. Parse turns pattern text into
 * segments, Compare ranks two patterns by how the requests they match relate, and Handle refuses a
 * pattern that is equivalent to or overlaps a registered one. ServeHTTP cleans the escaped path,
 * asks Match for the most specific pattern, redirects to the trailing-slash or clean form when
 * that applies, answers 405 or 404 when nothing matches, and otherwise passes the wildcard values
 * to the handler. SplitPath and MatchPath both treat a trailing '/' as a segment of its own.
 */
#include "api/router.h"

#include <algorithm>
#include <set>

#include "base/format.h"

namespace tavik::api {
namespace {

// Checking c > 0x20 also rejects bytes above 0x7f where char is signed, since they are negative
// there; where char is unsigned, the upper bound rejects them.
bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  // A token: visible ASCII except separators.
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return std::all_of(m.begin(), m.end(), [&](char c) {
    return c > 0x20 && c < 0x7f && kSeparators.find(c) == std::string_view::npos;
  });
}

// A letter or '_' comes first, then letters, '_' or digits: "a1" passes and "1a" fails.
bool ValidWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// One segment of a request path. The trailing "/" of a path that ends in
// one is a segment of its own, matched only by a subtree or by {$}.
struct PathSegment {
  std::string value;    // decoded
  bool slash = false;   // the trailing slash
  std::size_t at = 0;   // offset of the '/' that starts it
};

// Expects a path that starts with '/': "/a/b/" gives "a" at 0, "b" at 2 and the slash segment at
// 4. A segment that fails to decode keeps its raw text.
std::vector<PathSegment> SplitPath(std::string_view path) {
  std::vector<PathSegment> out;
  std::size_t i = 0;
  while (i < path.size()) {
    // path[i] == '/'
    if (i + 1 == path.size()) {
      // Only a final '/' becomes the slash segment; an inner empty element, as in "/a//b", comes
      // out as an ordinary "" value.
      out.push_back({"", true, i});
      break;
    }
    const std::size_t start = i + 1;
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view raw = path.substr(start, end - start);
    auto decoded = PathUnescape(raw);
    out.push_back({decoded ? std::move(*decoded) : std::string(raw), false, i});
    i = end;
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Always answers 301 with Location. A GET or HEAD with no Content-Type set yet also gets a short
// HTML body, with the location escaped for the href attribute.
void Redirect(ResponseWriter& w, const Request& r, const std::string& location) {
  w.Header().Set("Location", location);
  if ((r.Method() == "GET" || r.Method() == "HEAD") && !w.Header().Has("Content-Type")) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    w.Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
    return;
  }
  w.WriteHeader(301);
}

}  // namespace

// Runs of slashes collapse, and ".." never climbs above the root, so "/../a" is "/a". Input with
// nothing left, such as "" or "/..", gives "/".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i >= path.size()) break;
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    if (part == ".") {
      // dropped
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = end;
  }
  std::string out;
  for (const auto& p : parts) {
    out.push_back('/');
    out.append(p);
  }
  if (out.empty()) return "/";
  // A trailing slash is kept.
  if (path.back() == '/') out.push_back('/');
  return out;
}

// A literal is stored decoded (or raw when decoding fails). A final bare "/" becomes an unnamed
// multi segment, {$} an end_slash segment, and {name} or {name...} a named wildcard that must fill
// its whole segment. Every error message quotes the whole pattern text.
Result<std::shared_ptr<Router::Pattern>> Router::Parse(std::string_view text) {
  auto p = std::make_shared<Pattern>();
  p->text = std::string(text);
  std::string_view rest = text;
  if (const auto sp = text.find_first_of(" \t"); sp != std::string_view::npos) {
    p->method = std::string(text.substr(0, sp));
    rest = text.substr(sp + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!ValidMethod(p->method)) return Fail(Sprintf("pattern %q: invalid method %q", text, p->method));
  }
  if (rest.empty() || rest.front() != '/') {
    return Fail(Sprintf("pattern %q: the path must start with \"/\" (host patterns are not supported)", text));
  }
  // The path is checked only when a method other than CONNECT is named; ServeHTTP leaves CONNECT
  // paths uncleaned. A pattern without a method is not checked at all.
  if (!p->method.empty() && p->method != "CONNECT" && CleanPath(rest) != rest) {
    return Fail(Sprintf("pattern %q: a path that is not clean can never match", text));
  }
  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the '/'
    if (rest.empty()) {
      p->segments.push_back({"", true, true, false});
      break;
    }
    std::size_t end = rest.find('/');
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view seg = rest.substr(0, end);
    rest.remove_prefix(end);
    const auto brace = seg.find('{');
    if (brace == std::string_view::npos) {
      auto decoded = PathUnescape(seg);
      p->segments.push_back({decoded ? std::move(*decoded) : std::string(seg), false, false, false});
      continue;
    }
    if (brace != 0) return Fail(Sprintf("pattern %q: bad wildcard segment (must start with '{')", text));
    if (seg.back() != '}') return Fail(Sprintf("pattern %q: bad wildcard segment (must end with '}')", text));
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return Fail(Sprintf("pattern %q: {$} not at end", text));
      p->segments.push_back({"", false, false, true});
      break;
    }
    bool multi = false;
    if (name.ends_with("...")) {
      multi = true;
      name.remove_suffix(3);
      // The suffix is removed before the emptiness check, so "{...}" fails as an empty wildcard.
      if (!rest.empty()) return Fail(Sprintf("pattern %q: {...} wildcard not at end", text));
    }
    if (name.empty()) return Fail(Sprintf("pattern %q: empty wildcard", text));
    if (!ValidWildcardName(name)) return Fail(Sprintf("pattern %q: bad wildcard name %q", text, name));
    if (!names.emplace(name).second) {
      return Fail(Sprintf("pattern %q: duplicate wildcard name %q", text, name));
    }
    p->segments.push_back({std::string(name), true, multi, false});
  }
  return p;
}

Router::Relation Router::Inverse(Relation r) {
  switch (r) {
    case Relation::kMoreGeneral: return Relation::kMoreSpecific;
    case Relation::kMoreSpecific: return Relation::kMoreGeneral;
    default: return r;
  }
}

// Folds the per-segment relations with combine. In that fold kEquivalent is neutral, kDisjoint
// absorbs everything, and more general at one segment with more specific at another gives
// kOverlaps. Example: "/a/" is [a, multi] and "/a/b/c" is [a, b, c]. Here a against a is
// equivalent, multi against b is more general, and the longer pattern's leftover folds in
// kMoreGeneral again, so the result is kMoreGeneral.
Router::Relation Router::ComparePaths(const Pattern& a, const Pattern& b) {
  auto combine = [](Relation r1, Relation r2) {
    switch (r1) {
      case Relation::kEquivalent:
        return r2;
      case Relation::kDisjoint:
        return Relation::kDisjoint;
      case Relation::kOverlaps:
        return r2 == Relation::kDisjoint ? Relation::kDisjoint : Relation::kOverlaps;
      case Relation::kMoreGeneral:
      case Relation::kMoreSpecific:
        if (r2 == Relation::kEquivalent) return r1;
        if (r2 == Inverse(r1)) return Relation::kOverlaps;
        return r2;
    }
    return Relation::kDisjoint;
  };
  // A named wildcard covers every segment except the trailing slash, so it is disjoint from an
  // end_slash. Two literals are equivalent only when their text is equal and their end_slash flags
  // match.
  auto segments = [](const Segment& s1, const Segment& s2) {
    if (s1.multi && s2.multi) return Relation::kEquivalent;
    if (s1.multi) return Relation::kMoreGeneral;
    if (s2.multi) return Relation::kMoreSpecific;
    if (s1.wild && s2.wild) return Relation::kEquivalent;
    if (s1.wild) return s2.end_slash ? Relation::kDisjoint : Relation::kMoreGeneral;
    if (s2.wild) return s1.end_slash ? Relation::kDisjoint : Relation::kMoreSpecific;
    if (s1.end_slash != s2.end_slash) return Relation::kDisjoint;
    return s1.s == s2.s ? Relation::kEquivalent : Relation::kDisjoint;
  };
  const auto& sa = a.segments;
  const auto& sb = b.segments;
  const bool a_multi = !sa.empty() && sa.back().multi;
  const bool b_multi = !sb.empty() && sb.back().multi;
  if (sa.size() != sb.size() && !a_multi && !b_multi) return Relation::kDisjoint;
  Relation rel = Relation::kEquivalent;
  std::size_t i = 0;
  for (; i < sa.size() && i < sb.size(); ++i) {
    rel = combine(rel, segments(sa[i], sb[i]));
    if (rel == Relation::kDisjoint) return rel;
  }
  if (i == sa.size() && i == sb.size()) return rel;
  // The shorter pattern can only overlap the longer one by ending in a
  // subtree, which is more general than the rest of the longer one.
  if (sa.size() < sb.size() && a_multi) return combine(rel, Relation::kMoreGeneral);
  if (sb.size() < sa.size() && b_multi) return combine(rel, Relation::kMoreSpecific);
  // Only the longer pattern ends in a subtree, or neither does, so "/a" against "/a/{x...}" is
  // disjoint.
  return Relation::kDisjoint;
}

// No method is more general than any method, and GET is more general than HEAD because GET routes
// answer HEAD. Any other pair of distinct methods is disjoint whatever the paths. The method
// relation then folds with the path relation as combine does, so "GET /a/{x}" against "/a/b" is
// kOverlaps.
Router::Relation Router::Compare(const Pattern& a, const Pattern& b) {
  Relation methods;
  if (a.method == b.method) {
    methods = Relation::kEquivalent;
  } else if (a.method.empty()) {
    methods = Relation::kMoreGeneral;
  } else if (b.method.empty()) {
    methods = Relation::kMoreSpecific;
  } else if (a.method == "GET" && b.method == "HEAD") {
    methods = Relation::kMoreGeneral;
  } else if (a.method == "HEAD" && b.method == "GET") {
    methods = Relation::kMoreSpecific;
  } else {
    return Relation::kDisjoint;
  }
  const Relation paths = ComparePaths(a, b);
  // Combine the two as for path segments.
  switch (methods) {
    case Relation::kEquivalent:
      return paths;
    case Relation::kMoreGeneral:
    case Relation::kMoreSpecific:
      if (paths == Relation::kEquivalent) return methods;
      if (paths == Inverse(methods)) return Relation::kOverlaps;
      return paths;
    default:
      return Relation::kDisjoint;
  }
}

// Only kEquivalent and kOverlaps are refused. A strictly more general or more specific pattern may
// coexist, because Match ranks the two. Patterns are kept in registration order.
Status Router::Handle(std::string_view pattern, Handler handler) {
  if (!handler) return Fail(Sprintf("pattern %q: no handler", pattern));
  auto p = Parse(pattern);
  if (!p) return Fail(p.error());
  for (const auto& q : patterns_) {
    const Relation rel = Compare(**p, *q);
    if (rel == Relation::kEquivalent || rel == Relation::kOverlaps) {
      return Fail(Sprintf("pattern %q conflicts with pattern %q", pattern, q->text));
    }
  }
  (*p)->handler = std::move(handler);
  patterns_.push_back(std::move(*p));
  return Ok();
}

namespace {

// MatchPath matches the segments of pattern against the path; on success
// it fills values (when given) with the wildcards.
template <typename Segments>
bool MatchPath(const Segments& pattern, std::string_view path, const std::vector<PathSegment>& segs,
               std::vector<std::pair<std::string, std::string>>* values) {
  std::size_t i = 0;
  for (const auto& p : pattern) {
    if (p.multi) {
      // The rest of the path, which must not be empty.
      if (i >= segs.size()) return false;
      // The value is the raw text after the '/' that starts the first remaining segment, decoded
      // as one string, so it can hold '/'. An unnamed multi records nothing. "/v1/kv/" matches
      // "/v1/kv/" but not "/v1/kv".
      if (values != nullptr && !p.s.empty()) {
        const std::string_view rest = path.substr(segs[i].at + 1);
        auto decoded = PathUnescape(rest);
        values->emplace_back(p.s, decoded ? std::move(*decoded) : std::string(rest));
      }
      return true;
    }
    if (i >= segs.size()) return false;
    const PathSegment& s = segs[i++];
    if (p.end_slash) {
      if (!s.slash) return false;
    } else if (p.wild) {
      if (s.slash) return false;
      if (values != nullptr) values->emplace_back(p.s, s.value);
    } else if (s.slash || s.value != p.s) {
      return false;
    }
  }
  // Without a multi segment every path segment must be used, so "/a" does not match "/a/b".
  return i == segs.size();
}

}  // namespace

// Keeps the first matching pattern unless a later one is more specific. Values are then read once,
// from the winner only, so no entries from losing patterns get in. A HEAD request also matches GET
// patterns.
const Router::Pattern* Router::Match(std::string_view method, std::string_view path,
                                     std::vector<std::pair<std::string, std::string>>* values) const {
  const auto segs = SplitPath(path);
  const Pattern* best = nullptr;
  for (const auto& p : patterns_) {
    const bool method_ok = p->method.empty() || p->method == method ||
                           (method == "HEAD" && p->method == "GET");
    if (!method_ok || !MatchPath(p->segments, path, segs, nullptr)) continue;
    if (best == nullptr || Compare(*p, *best) == Relation::kMoreSpecific) best = p.get();
  }
  if (best != nullptr && values != nullptr) MatchPath(best->segments, path, segs, values);
  return best;
}

// Ignores patterns without a method and adds HEAD wherever GET appears. The set drops duplicates
// and sorts the result.
std::vector<std::string> Router::AllowedMethods(std::string_view path) const {
  std::set<std::string> methods;
  auto collect = [&](std::string_view p) {
    const auto segs = SplitPath(p);
    for (const auto& pat : patterns_) {
      if (!pat->method.empty() && MatchPath(pat->segments, p, segs, nullptr)) methods.insert(pat->method);
    }
  };
  collect(path);
  // A path that would be redirected to "path/" allows what that allows.
  if (!path.ends_with('/')) collect(std::string(path) + "/");
  if (methods.contains("GET")) methods.insert("HEAD");
  return {methods.begin(), methods.end()};
}

// Matching uses the escaped path, so an encoded '/' stays inside its segment. CONNECT paths are
// used as sent, and both redirects keep the query string.
void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  const std::string& escaped = r.EscapedPath();
  const bool connect = r.Method() == "CONNECT";
  const std::string path = connect ? escaped : CleanPath(escaped);
  const std::string query = r.RawQuery().empty() ? "" : "?" + r.RawQuery();

  std::vector<std::pair<std::string, std::string>> values;
  const Pattern* p = Match(r.Method(), path, &values);
  // A match counts as exact unless the pattern ends in a subtree that takes more than the trailing
  // slash. For a subtree pattern, the path's slash count must equal the segment count: "/dir/"
  // ([dir, multi]) is exact for "/dir/" (two slashes) but not for "/dir/x/" (three).
  auto exact = [](const Pattern* pat, std::string_view path_text) {
    if (pat == nullptr) return false;
    if (pat->segments.empty() || !pat->segments.back().multi) return true;
    if (!path_text.ends_with('/')) return false;
    return pat->segments.size() == static_cast<std::size_t>(std::count(path_text.begin(), path_text.end(), '/'));
  };
  // This redirect is tried before the clean-path one and is built from the cleaned path. So with
  // only "/v1/kv/" registered, "/v1//kv" reaches "/v1/kv/" in a single 301.
  if (!connect && !exact(p, path) && !path.ends_with('/')) {
    const std::string with_slash = path + "/";
    if (exact(Match(r.Method(), with_slash, nullptr), with_slash)) {
      Redirect(w, r, with_slash + query);
      return;
    }
  }
  if (path != escaped) {
    Redirect(w, r, path + query);
    return;
  }
  if (p == nullptr) {
    const auto allowed = AllowedMethods(path);
    if (!allowed.empty()) {
      std::string allow;
      for (const auto& m : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      w.Header().Set("Allow", allow);
      PlainTextError(w, "Method Not Allowed", 405);
      return;
    }
    PlainTextError(w, "404 page not found", 404);
    return;
  }
  for (auto& [k, v] : values) r.SetPathValue(k, std::move(v));
  r.pattern_ = p->text;
  p->handler(w, r);
}

}  // namespace tavik::api
