/*
 * Runs one server node. serverFlags parses the flags, then requires a node id and a paired TLS
 * certificate and key. It applies the network-safety rules, refuses any auto-unseal flag and fills
 * in the default audit log path. cmdServer blocks the stop signals and opens the cluster node. It
 * then builds the PKI handler, the API server and the HTTP listener, starts serving and waits in
 * sigwait. On a signal it stops HTTP first and then the node. Every failure after the node opens
 * shuts the node down before returning 1.
 */
#include "cmd/server.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "api/httpserver.h"
#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "cmd/flags.h"
#include "cmd/tavik.h"
#include "seal/seal.h"
#include "tlsutil/servertls.h"

namespace tavik::cmd {


bool isLoopback(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  return hp && IsLoopbackLiteral(hp->host);
}

Status serverOpts::checkNetworkSafety() const {
  // A loopback HTTP bind may serve cleartext with no admin hashes. Only tlsCert is tested here
  // because serverFlags has already made sure the certificate and key come together.
  if (!isLoopback(httpBind)) {
    if (tlsCert.empty()) {
      return Fail("a non-loopback -http-bind needs -tls-cert/-tls-key: tokens must not cross the network in cleartext");
    }
    if (adminHashes.empty()) {
      return Fail("a non-loopback -http-bind needs -admin-token-hashes: secrets are never served unauthenticated");
    }
  }
  int raftFlags = 0;
  // This counts how many of the four Raft TLS flags are set: giving only a certificate and a key
  // counts 2 and is refused.
  for (const std::string* f : {&raftCert, &raftKey, &raftCA, &raftPeers}) raftFlags += f->empty() ? 0 : 1;
  if (raftFlags != 0 && raftFlags != 4) {
    return Fail("-raft-tls-cert, -raft-tls-key, -raft-ca and -raft-peer-names go together; give all four or none");
  }
  // With no Raft TLS at all, the Raft address must be a loopback literal.
  if (raftFlags == 0 && !isLoopback(raftBind)) {
    return Fail(
        "a non-loopback -raft-bind needs Raft mutual TLS (-raft-tls-cert, -raft-tls-key, -raft-ca, -raft-peer-names)");
  }
  // An empty braced value is the success status.
  return {};
}

Status serverOpts::checkAutoUnseal() const {
  // Setting any one of the five flags triggers the refusal, even with an empty URL.
  const bool any = !autoUnsealURL.empty() || !autoUnsealWrapped.empty() || !autoUnsealCA.empty() ||
                   !autoUnsealCert.empty() || !autoUnsealKey.empty();
  if (!any) return {};
  // The auto-unseal client is not part of this build yet; refusing the flags
  // is better than starting a node that silently never unseals itself.
  return Fail("auto-unseal is not available in this build; unseal the node with tavik unseal");
}

std::optional<cluster::RaftTLS> serverOpts::raftTLS() const {
  // Testing the certificate alone is enough, because checkNetworkSafety has already required all
  // four flags together or none.
  if (raftCert.empty()) return std::nullopt;
  cluster::RaftTLS t;
  t.CertFile = raftCert;
  t.KeyFile = raftKey;
  t.CAFile = raftCA;
  // The list is split on commas, and each name is trimmed; empty names are dropped, so " a, ,b,"
  // gives ["a","b"].
  std::string_view rest = raftPeers;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string item(TrimSpace(rest.substr(0, comma)));
    if (!item.empty()) t.PeerNames.push_back(std::move(item));
    // At the last item comma is npos, so substr above took the rest of the text and the loop ends.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return t;
}

Result<serverOpts> serverFlags(std::span<const std::string> args) {
  serverOpts o;
  // With kContinueOnError, Parse returns its error instead of exiting, and cmdServer turns it into
  // status 2.
  FlagSet fs("server", ErrorHandling::kContinueOnError);
  fs.StringVar(&o.nodeID, "node-id", "", "stable raft node id");
  fs.StringVar(&o.raftBind, "raft-bind", "127.0.0.1:7000", "raft advertise address");
  fs.StringVar(&o.httpBind, "http-bind", "127.0.0.1:8200", "HTTP API listen address");
  fs.StringVar(&o.dataDir, "data-dir", "/var/tavik/data", "persistent raft + state dir");
  fs.BoolVar(&o.bootstrap, "bootstrap", false, "bootstrap a new single-voter cluster (first node)");
  fs.StringVar(&o.auditLog, "audit-log", "", "append-only audit log (default DATA-DIR/audit.log)");
  fs.StringVar(&o.adminHashes, "admin-token-hashes", "",
               "file of SHA-256 admin token hashes (enables PKI admin endpoints)");
  fs.StringVar(&o.tlsCert, "tls-cert", "", "serve HTTPS with this certificate (reloaded on change)");
  fs.StringVar(&o.tlsKey, "tls-key", "", "private key for -tls-cert");
  fs.StringVar(&o.raftCert, "raft-tls-cert", "", "this node's certificate for Raft mutual TLS");
  fs.StringVar(&o.raftKey, "raft-tls-key", "", "private key for -raft-tls-cert");
  fs.StringVar(&o.raftCA, "raft-ca", "", "CA bundle that issues Tavik node certificates");
  fs.StringVar(&o.raftPeers, "raft-peer-names", "",
               "comma-separated node names a peer certificate must carry (exact or *.<name>)");
  fs.StringVar(&o.autoUnsealURL, "auto-unseal-url", "",
               "seal service URL this node asks for its unseal key (https:// only)");
  fs.StringVar(&o.autoUnsealWrapped, "auto-unseal-wrapped", "", "file holding the wrapped unseal key (owner only)");
  fs.StringVar(&o.autoUnsealCA, "auto-unseal-ca", "", "PEM bundle that signs the seal service's certificate");
  fs.StringVar(&o.autoUnsealCert, "auto-unseal-cert", "",
               "transit client certificate the seal service issued to this node");
  fs.StringVar(&o.autoUnsealKey, "auto-unseal-key", "",
               "private key of the transit client certificate (owner only)");
  if (auto st = fs.Parse(args); !st) return Fail(std::move(st.error()));

  if (o.nodeID.empty()) return Fail("-node-id required");
  // This pairing is checked before checkNetworkSafety, which looks only at tlsCert.
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    return Fail("-tls-cert and -tls-key go together; give both or neither");
  }
  if (auto st = o.checkNetworkSafety(); !st) return Fail(std::move(st.error()));
  if (auto st = o.checkAutoUnseal(); !st) return Fail(std::move(st.error()));
  // The default audit log is DATA-DIR/audit.log, for example /var/tavik/data/audit.log.
  if (o.auditLog.empty()) o.auditLog = (std::filesystem::path(o.dataDir) / "audit.log").string();
  return o;
}

std::string startBanner(const serverOpts& o) {
  const std::string autoUnseal = o.autoUnsealURL.empty() ? "off" : "on (" + o.autoUnsealURL + ")";
  return Sprintf("tavik: http on %s (tls=%v) raft on %s bootstrap=%v auto-unseal=%s", o.httpBind, !o.tlsCert.empty(),
                 o.raftBind, o.bootstrap, autoUnseal);
}

Result<std::shared_ptr<api::PKIHandler>> newPKIHandler(cluster::Node& node, const serverOpts& o) {
  auto h = std::make_shared<api::PKIHandler>();
  // Both lambdas hold the node by reference, so the node must outlive the handler; in cmdServer it
  // does, until shutdownNode.
  h->IsLeader = [&node] { return node.IsLeader(); };
  h->LeaderAddr = [&node] { return node.Leader(); };
  // Cleartext is allowed only when there is no TLS and the HTTP bind is a loopback literal.
  h->CleartextOK = o.tlsCert.empty() && isLoopback(o.httpBind);
  if (!o.adminHashes.empty()) {
    // A hash file that cannot be loaded fails the whole start, so the server never runs without
    // its configured admin authentication.
    auto auth = api::LoadAdminAuth(o.adminHashes);
    if (!auth) return Fail(std::move(auth.error()));
    h->Admin = std::move(*auth);
  }
  return h;
}

bool waitForState(const std::function<bool()>& stateApplied, std::chrono::milliseconds bound) {
  // A steady clock is used, so a change of the wall clock cannot move the deadline. The state is
  // checked before the deadline test, so even a zero bound checks it once.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    if (stateApplied()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int cmdServer(std::span<const std::string> args) {
  auto opts = serverFlags(args);
  if (!opts) {
    std::cerr << Sprintf("tavik server: %v\n", opts.error());
    return 2;
  }
  const serverOpts& o = *opts;

  // Every thread started from here on inherits this mask, so SIGINT and
  // SIGTERM are only ever taken by the sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // The mask is set before the node opens and before any thread starts, so every thread the server
  // creates inherits it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A peer that goes away mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);

  cluster::Config cfg;
  cfg.NodeID = o.nodeID;
  cfg.RaftBind = o.raftBind;
  cfg.DataDir = o.dataDir;
  cfg.Bootstrap = o.bootstrap;
  // This holds no setting when no -raft-tls-cert was given.
  cfg.TLS = o.raftTLS();
  auto node = cluster::Node::Open(cfg);
  if (!node) {
    std::cerr << Sprintf("tavik server: %v\n", node.error());
    return 1;
  }
  // A failed shutdown is only reported; it does not change the exit status.
  auto shutdownNode = [&] {
    if (auto st = (*node)->Shutdown(); !st) std::cerr << Sprintf("tavik: raft shutdown: %v\n", st.error());
  };

  seal::State sealState;

  auto pki = newPKIHandler(**node, o);
  if (!pki) {
    std::cerr << Sprintf("tavik server: pki: %v\n", pki.error());
    shutdownNode();
    return 1;
  }

  // The server gets pointers to the node and to sealState, which both live in this function until
  // it returns.
  api::Server server(node->get(), &sealState, *pki, {{"api", o.tlsCert}, {"raft", o.raftCert}});
  auto handler = server.Handler();
  if (!handler) {
    std::cerr << Sprintf("tavik server: %v\n", handler.error());
    shutdownNode();
    return 1;
  }

  api::ListenerConfig listener;
  listener.addr = o.httpBind;
  if (!o.tlsCert.empty()) {
    auto tls = tlsutil::ServerTLSConfig(o.tlsCert, o.tlsKey);
    if (!tls) {
      std::cerr << Sprintf("tavik server: tls: %v\n", tls.error());
      shutdownNode();
      return 1;
    }
    listener.tls = *tls;
  }
  api::ServerOptions serverOptions;
  serverOptions.read_header_timeout = std::chrono::seconds(10);
  // The server reads a body before it routes and authenticates the request,
  // so the limit is what the largest route needs (a key/value put refuses
  // more than 1 MiB itself), not more: many unauthenticated large bodies
  // must not exhaust memory.
  serverOptions.max_body_bytes = std::uint64_t{2} << 20;
  serverOptions.error_log = [](std::string_view line) { std::cerr << "tavik: http: " << line << "\n"; };
  api::HttpServer http({listener}, *handler, serverOptions);

  std::cerr << startBanner(o) << "\n";
  // Serve returns once it has started, which leaves this thread free to wait for a stop signal.
  if (auto st = http.Serve(); !st) {
    std::cerr << Sprintf("tavik http: %v\n", st.error());
    shutdownNode();
    return 1;
  }

  int sig = 0;
  // sigwait is retried until it succeeds; which of the two signals arrived makes no difference.
  while (sigwait(&stopSignals, &sig) != 0) {
  }

  // HTTP is stopped before the node, so no request is handled after the node has shut down.
  http.Shutdown();
  shutdownNode();
  return 0;
}

}  // namespace tavik::cmd
