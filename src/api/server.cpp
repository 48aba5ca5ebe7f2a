/*
 * Builds a node's HTTP API and decides who counts as an administrator. Handler fixes the start
 * time, registers the system routes in router_ (wrapping the admin ones with adminOnly) next to
 * any added through router(), and returns a handler that delegates to the router. That handler
 * captures this, so the Server must outlive it. adminActor writes its own error reply, while
 * pkiAdmin only answers yes or no. The endpoints reach the cluster and the seal through node_ and
 * seal_.
 */
#include "api/server.h"

#include <algorithm>
#include <chrono>

#include "base/wipe.h"
#include "cluster/node.h"
#include "seal/seal.h"

namespace tavik::api {

namespace {

// This is the /v1/sys/health reply. JsonFields lists each JSON key once as a template over Self, a
// pattern every body here follows.
struct healthBody {
  bool initialized = true;
  bool sealed = false;
  bool leader = false;
  std::string leader_addr;
  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("initialized", self.initialized);
    v("sealed", self.sealed);
    v("leader", self.leader);
    v("leader_addr", self.leader_addr);
  }
};

struct sealStatusBody {
  bool sealed = false;
  bool leader = false;
  std::string leader_addr;
  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("sealed", self.sealed);
    v("leader", self.leader);
    v("leader_addr", self.leader_addr);
  }
};

struct sealedBody {
  bool sealed = false;
  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("sealed", self.sealed);
  }
};

struct unsealRequest {
  wipe::Buffer key;
  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("key", self.key);
  }
};

struct joinRequest {
  std::string id;
  std::string addr;
  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("id", self.id);
    v("addr", self.addr);
  }
};

struct joinedBody {
  std::string joined;
  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("joined", self.joined);
  }
};

constexpr std::string_view kNoAuthConfigured =
    "this server has no authentication configured; restart tavik server with -admin-token-hashes FILE";
constexpr std::string_view kAuthNotConfigured =
    "admin authentication is not configured on this node; restart tavik server with -admin-token-hashes FILE";
constexpr std::string_view kTokenRequired =
    "admin bearer token required in the Authorization header (tavik: -token-file); over https unless the "
    "listener is loopback";

// Returns the first Authorization header, matched case-insensitively, or nullopt when there is
// none. The view points into r's headers, so it must not outlive r.
std::optional<std::string_view> FirstAuthorization(const Request& r) {
  for (const auto& [name, value] : r.Header().entries()) {
    if (EqualFold(name, "Authorization")) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace

// The comparison is exact, so a HEAD request is refused where GET is required.
bool requireMethod(ResponseWriter& w, const Request& r, std::string_view method) {
  if (r.Method() == method) return true;
  writeJSON(w, 405, errorBody{"method not allowed"});
  return false;
}

// When the address has no port, the whole address is parsed as the IP. Anything that is not an IP
// literal gives nullopt.
std::optional<IP> remoteIP(const Request& r) {
  const std::string& addr = r.RemoteAddr();
  std::string host = addr;
  if (auto hp = SplitHostPort(addr)) host = hp->host;
  auto ip = ParseIP(host);
  if (!ip) return std::nullopt;
  return *ip;
}

namespace {

// A loopback literal or "localhost", with or without a port.
bool LocalHostName(std::string_view hostport) {
  // The bracket strip covers a bare "[::1]" with no port. The size check keeps "[]" from becoming
  // an empty host.
  std::string host(hostport);
  if (auto hp = SplitHostPort(hostport)) {
    host = hp->host;
  } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return EqualFold(host, "localhost") || IsLoopbackLiteral(host);
}

}  // namespace

bool fromLocalClient(const Request& r) {
  // Browsers always name the host; a request without one is not a page's.
  if (!r.Host().empty() && !LocalHostName(r.Host())) return false;
  if (!r.Header().Has("Origin")) return true;
  const std::string origin = r.Header().Get("Origin");
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.starts_with(scheme)) return LocalHostName(std::string_view(origin).substr(scheme.size()));
  }
  return false;
}

// Unlike remoteIP, an address without a port is refused here rather than parsed whole.
bool fromLoopback(const Request& r) {
  auto hp = SplitHostPort(r.RemoteAddr());
  if (!hp) return false;
  auto ip = ParseIP(hp->host);
  return ip && ip->IsLoopback();
}

Server::Server(cluster::Node* node, seal::State* seal, std::shared_ptr<PKIHandler> pki,
               std::map<std::string, std::string> tlsCertFiles)
    : node_(node), seal_(seal), pki_(std::move(pki)), tlsCertFiles_(std::move(tlsCertFiles)) {}

// Zero means the time is not set yet. The compare-exchange makes the first caller's time stick: a
// caller that loses the race gets the winner's value back in expected, so every caller sees the
// same time.
std::int64_t Server::startedAt() {
  std::int64_t cur = startTime_.load();
  if (cur != 0) return cur;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::int64_t expected = 0;
  if (startTime_.compare_exchange_strong(expected, now)) return now;
  return expected;
}

std::vector<std::string> Server::listeners() const {
  std::vector<std::string> out;
  for (const auto& [name, path] : tlsCertFiles_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

bool Server::isLeader() const { return node_ != nullptr && node_->IsLeader(); }
std::string Server::leaderAddr() const { return node_ != nullptr ? node_->Leader() : std::string(); }

Result<api::Handler> Server::Handler() {
  startedAt();
  struct Route {
    std::string_view pattern;
    api::Handler handler;
  };
  // health, seal-status and secret-types are open to anyone; unseal, seal, join and the whole
  // /v1/kv/ subtree go through adminOnly. "/v1/kv/" is a subtree pattern, so the router redirects
  // "/v1/kv" to it.
  const Route routes[] = {
      {"/v1/sys/health", [this](ResponseWriter& w, Request& r) { health(w, r); }},
      {"/v1/sys/seal-status", [this](ResponseWriter& w, Request& r) { sealStatus(w, r); }},
      {"/v1/sys/unseal", adminOnly([this](ResponseWriter& w, Request& r) { unseal(w, r); })},
      {"/v1/sys/seal", adminOnly([this](ResponseWriter& w, Request& r) { seal(w, r); })},
      {"/v1/sys/join", adminOnly([this](ResponseWriter& w, Request& r) { join(w, r); })},
      {"/v1/sys/secret-types", [this](ResponseWriter& w, Request& r) { secretTypes(w, r); }},
      {"/v1/kv/", adminOnly([this](ResponseWriter& w, Request& r) { kv(w, r); })},
  };
  for (const Route& route : routes) {
    // Routes already added through router() take part in the conflict check. The first conflict
    // aborts Handler with the router's error.
    if (auto st = router_.Handle(route.pattern, route.handler); !st) return Fail(std::move(st.error()));
  }
  return api::Handler([this](ResponseWriter& w, Request& r) { router_.ServeHTTP(w, r); });
}

// Checks run in order. Without a PKIHandler the answer is 503. With no token digests, development
// mode admits a request on a cleartext-allowed listener that uses no TLS and comes from a loopback
// peer and a local client. With digests, the first Authorization header must be accepted, else 401
// with a Bearer challenge. Anything else is 503.
std::optional<pki::Actor> Server::adminActor(ResponseWriter& w, const Request& r) const {
  if (!pki_) {
    writeJSON(w, 503, errorBody{std::string(kNoAuthConfigured)});
    return std::nullopt;
  }
  if (!pki_->Admin && pki_->CleartextOK && !r.TLS() && fromLoopback(r) && fromLocalClient(r)) {
    return pki::Actor{"admin", "development"};
  }
  if (pki_->Admin) {
    auto actor = pki_->Admin->Check(FirstAuthorization(r));
    // An accepted token over plain HTTP on a listener not marked CleartextOK still gets 401.
    if (actor && (r.TLS() || pki_->CleartextOK)) return actor;
    w.Header().Set("WWW-Authenticate", "Bearer realm=\"tavik\"");
    writeJSON(w, 401, errorBody{std::string(kTokenRequired)});
    return std::nullopt;
  }
  writeJSON(w, 503, errorBody{std::string(kAuthNotConfigured)});
  return std::nullopt;
}

api::Handler Server::adminOnly(api::Handler next) const {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!adminActor(w, r)) return;
    next(w, r);
  };
}

// Uses the same token and connection rules as adminActor, but without development mode.
bool Server::pkiAdmin(const Request& r) const {
  if (!pki_ || !pki_->Admin) return false;
  if (!r.TLS() && !pki_->CleartextOK) return false;
  return pki_->Admin->Check(FirstAuthorization(r)).has_value();
}

void Server::errNotLeader(ResponseWriter& w) const {
  PlainTextError(w, "not leader; retry against " + leaderAddr(), 307);
}

// initialized is always reported as true.
void Server::health(ResponseWriter& w, Request&) {
  writeJSON(w, 200, healthBody{true, seal_->Sealed(), isLeader(), leaderAddr()});
}

void Server::sealStatus(ResponseWriter& w, Request&) {
  writeJSON(w, 200, sealStatusBody{seal_->Sealed(), isLeader(), leaderAddr()});
}

// Only POST is accepted. A failure to decode the body's first JSON value and a failure to unseal
// both answer 400 with the error's message.
void Server::unseal(ResponseWriter& w, Request& r) {
  if (!requireMethod(w, r, "POST")) return;
  unsealRequest body;
  if (auto st = json::DecodeFirst(r.Body(), body, /*secret=*/true); !st) {
    PlainTextError(w, st.error().message(), 400);
    return;
  }
  if (auto st = seal_->UnsealBytes(body.key.span()); !st) {
    PlainTextError(w, st.error().message(), 400);
    return;
  }
  writeJSON(w, 200, sealedBody{false});
}

void Server::seal(ResponseWriter& w, Request& r) {
  if (!requireMethod(w, r, "POST")) return;
  seal_->Seal();
  writeJSON(w, 200, sealedBody{true});
}

// The leader check comes before the body is read, so a follower answers 307 without naming the
// leader, unlike errNotLeader. A failed AddVoter answers 500.
void Server::join(ResponseWriter& w, Request& r) {
  if (!requireMethod(w, r, "POST")) return;
  if (!isLeader()) {
    PlainTextError(w, "not leader", 307);
    return;
  }
  joinRequest body;
  if (auto st = json::DecodeFirst(r.Body(), body); !st) {
    PlainTextError(w, st.error().message(), 400);
    return;
  }
  if (auto st = node_->AddVoter(body.id, body.addr); !st) {
    PlainTextError(w, st.error().message(), 500);
    return;
  }
  writeJSON(w, 200, joinedBody{body.id});
}

}  // namespace tavik::api
