// Server is the HTTP handler of a node: the route table of the /v1/ API, the
// shared ways of answering, admin authentication, and the system endpoints
// (health, seal status, unseal, seal, join).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth.h"
#include "api/http.h"
#include "api/router.h"
#include "base/json.h"
#include "base/net.h"
#include "pki/actor.h"

namespace tavik::cluster {
class Node;
}
namespace tavik::seal {
class State;
}

namespace tavik::api {

// PKIHandler holds the certificate authority's HTTP side and the admin
// authentication settings. Its engine and routes join it with the
// certificate authority; until then it carries what authentication needs.
struct PKIHandler {
  // Accepted admin token digests; unset when the server has no hashes file.
  std::optional<AdminAuth> Admin;
  std::function<bool()> IsLeader;
  std::function<std::string()> LeaderAddr;
  // True when this listener serves plain HTTP on a loopback address only,
  // so admin credentials may come without TLS.
  bool CleartextOK = false;
};

// errorBody is the JSON error reply {"error": message}.
struct errorBody {
  std::string error;
  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("error", self.error);
  }
};

// writeJSON answers status with v as compact JSON and a newline.
template <typename T>
Status writeJSON(ResponseWriter& w, int status, const T& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json::EncodeLine(v));
  return {};
}

// requireMethod answers 405 {"error": "method not allowed"} unless the
// request's method is exactly method.
bool requireMethod(ResponseWriter& w, const Request& r, std::string_view method);

// remoteIP is the caller's address: the host part of the connection's
// remote address (all of it when there is no port), if it is an IP.
std::optional<IP> remoteIP(const Request& r);

// fromLoopback is true when the connection's remote address is host:port
// with a loopback IP host. Forwarding headers are never consulted.
bool fromLoopback(const Request& r);

// fromLocalClient is true when the request names this machine as its host
// ("localhost" or a loopback address; or names none) and, if it carries an
// Origin, that origin is this machine too. Development mode demands it, so a web page in
// a local browser (a cross-site form, or DNS rebinding) cannot act as the
// development administrator.
bool fromLocalClient(const Request& r);

class Server {
 public:
  Server(cluster::Node* node, seal::State* seal, std::shared_ptr<PKIHandler> pki,
         std::map<std::string, std::string> tlsCertFiles);
  virtual ~Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Handler fixes the start time and returns the route table of the API.
  // It fails only when two routes conflict (a programming error).
  Result<api::Handler> Handler();

  // Router gives later subsystems a place to add their routes before
  // Handler is taken.
  Router& router() { return router_; }

  // startedAt returns the Unix time the handler was built, fixing it now
  // when that has not happened yet.
  std::int64_t startedAt();
  // The names of the TLS certificate files (listeners), sorted.
  std::vector<std::string> listeners() const;

  // adminActor authenticates an administrator; on failure it has written
  // the error reply.
  std::optional<pki::Actor> adminActor(ResponseWriter& w, const Request& r) const;
  // adminOnly runs next only for an authenticated administrator.
  api::Handler adminOnly(api::Handler next) const;
  // pkiAdmin is true when the request carries an accepted admin token over
  // an acceptable connection; it writes nothing. Development mode does not
  // count.
  bool pkiAdmin(const Request& r) const;

  // errNotLeader answers a write that reached a follower (307, plain text
  // naming the leader's Raft address).
  void errNotLeader(ResponseWriter& w) const;

  cluster::Node* node() const { return node_; }
  seal::State* sealState() const { return seal_; }
  const std::shared_ptr<PKIHandler>& pki() const { return pki_; }
  std::atomic<std::int64_t>& lastBackup() { return lastBackup_; }
  const std::map<std::string, std::string>& TLSCertFiles() const { return tlsCertFiles_; }

 private:
  void health(ResponseWriter& w, Request& r);
  void sealStatus(ResponseWriter& w, Request& r);
  void unseal(ResponseWriter& w, Request& r);
  void seal(ResponseWriter& w, Request& r);
  void join(ResponseWriter& w, Request& r);
  // The secret type catalogue (kv.cpp).
  void secretTypes(ResponseWriter& w, Request& r);

  // The key/value endpoints (kv.cpp): kv derives the key from the path and
  // dispatches by method.
  void kv(ResponseWriter& w, Request& r);
  void kvGet(ResponseWriter& w, const std::string& key);
  void kvPut(ResponseWriter& w, Request& r, const std::string& key);
  void kvDelete(ResponseWriter& w, const std::string& key);

  bool isLeader() const;
  std::string leaderAddr() const;

  cluster::Node* node_;
  seal::State* seal_;
  std::shared_ptr<PKIHandler> pki_;
  std::map<std::string, std::string> tlsCertFiles_;
  std::atomic<std::int64_t> startTime_{0};
  std::atomic<std::int64_t> lastBackup_{0};
  Router router_;
};

}  // namespace tavik::api
