// Nodes on 127.0.0.1 with ephemeral ports and temporary data directories.
#include "cluster/node.h"
#include "cluster/transport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/format.h"
#include "base/ossl.h"
#include "cluster/stream.h"

namespace tavik::cluster {
namespace {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavik-node-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string sub(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// WaitFor polls pred until it holds or the deadline passes.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

Config MakeConfig(std::string id, std::string dir, bool bootstrap, std::string bind = "127.0.0.1:0") {
  Config c;
  c.NodeID = std::move(id);
  c.RaftBind = std::move(bind);
  c.DataDir = std::move(dir);
  c.Bootstrap = bootstrap;
  return c;
}

std::unique_ptr<Node> MustOpen(Config cfg) {
  auto n = Node::Open(std::move(cfg));
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
  return n ? std::move(*n) : nullptr;
}

std::string Get(const Node& n, std::string_view ns, std::string_view key) {
  auto v = n.GetNS(ns, key);
  return v ? std::string(AsString(*v)) : "<absent>";
}

Op MakeOp(std::string_view kind, std::string_view ns, std::string_view key, std::string_view value = "",
          Bytes expect = {}) {
  return Op{std::string(kind), std::string(ns), std::string(key), ToBytes(value), std::move(expect)};
}

TEST(Node, SingleNodeBootstrapWritesAndReads) {
  TempDir tmp;
  auto n = MustOpen(MakeConfig("n1", tmp.sub("data"), true));
  ASSERT_NE(n, nullptr);
  ASSERT_TRUE(WaitFor([&] { return n->IsLeader(); })) << "single node never became leader";
  EXPECT_EQ(n->Leader(), n->Addr());
  EXPECT_TRUE(n->HasHistory());

  ASSERT_TRUE(n->ApplyPut("a/b", AsBytes("v1")));
  EXPECT_EQ(Get(*n, "", "a/b"), "v1");
  ASSERT_TRUE(n->ApplyPut("a/c", AsBytes("v2")));
  EXPECT_EQ(n->ListNS("", "a/"), (std::vector<std::string>{"a/b", "a/c"}));
  ASSERT_TRUE(n->ApplyDelete("a/b"));
  EXPECT_EQ(Get(*n, "", "a/b"), "<absent>");

  ASSERT_TRUE(n->ApplyTxn({MakeOp("put_if_absent", "pki", "ca", "cert"), MakeOp("put", "pki-pub", "crl", "x")}));
  EXPECT_EQ(Get(*n, "pki", "ca"), "cert");
  EXPECT_EQ(Get(*n, "pki-pub", "crl"), "x");
  EXPECT_TRUE(WaitFor([&] { return n->StateApplied(); }));

  // Keys travel as JSON text: a key that is not UTF-8 would arrive changed,
  // so it is refused before anything is replicated.
  const std::string bad = "a/\xff";
  auto badPut = n->ApplyPut(bad, AsBytes("v"));
  ASSERT_FALSE(badPut);
  EXPECT_EQ(badPut.error().message(), "path \"a/\\xff\" is not valid UTF-8 text");
  EXPECT_FALSE(n->ApplyDelete(bad));
  EXPECT_FALSE(n->ApplyTxn({MakeOp("put", "pki", bad, "v")}));
  EXPECT_FALSE(n->ApplyTxn({MakeOp("put", bad, "k", "v")}));
  EXPECT_EQ(n->ListNS("", "a/"), (std::vector<std::string>{"a/c"}));

  // The data directory and the library's directory are owner-only.
  struct stat st {};
  ASSERT_EQ(::stat(tmp.sub("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(tmp.sub("data/raft").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_TRUE(n->Shutdown());
  EXPECT_TRUE(n->Shutdown());  // a second call is harmless
  EXPECT_FALSE(n->IsLeader());
  EXPECT_FALSE(n->HasHistory());
  EXPECT_FALSE(n->StateApplied());
  auto after = n->ApplyTxn({MakeOp("put", "pki", "k", "v")});
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kErrRaftShutdown));
  EXPECT_TRUE(after.error().Is(kErrOutcomeUnknown));
}


Tuning FastSnapshots() {
  Tuning t;
  t.SnapshotInterval = 50ms;
  t.SnapshotThreshold = 16;
  t.SnapshotTrailing = 4;
  return t;
}

bool HasSnapshotFile(const std::string& raftDir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(raftDir, ec)) {
    if (e.path().filename().string().starts_with("snapshot-")) return true;
  }
  return false;
}

Bytes Sha(std::string_view s) { return ossl::Sha256(AsBytes(s)); }

TEST(Node, OpenRefusesIncompleteConfigAndTLS) {
  TempDir tmp;
  for (auto cfg : {MakeConfig("", tmp.sub("d"), true), MakeConfig("n1", tmp.sub("d"), true, ""),
                   MakeConfig("n1", "", true)}) {
    auto n = Node::Open(cfg);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "node-id, raft-bind, and data-dir required");
  }
  auto cfg = MakeConfig("n1", tmp.sub("d"), true);
  cfg.TLS = RaftTLS{"cert.pem", "key.pem", "ca.pem", {"node1.example"}};
  auto n = Node::Open(cfg);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "raft over TLS is not available in this build");

  auto bad = Node::Open(MakeConfig("n1", tmp.sub("d"), true, "127.0.0.1"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("missing port"), std::string::npos) << bad.error().message();
}

TEST(Node, EmptyDirectoryWithoutBootstrapWaitsToBeAdded) {
  TempDir tmp;
  auto n = MustOpen(MakeConfig("lonely", tmp.sub("data"), false));
  ASSERT_NE(n, nullptr);
  EXPECT_FALSE(n->HasHistory());
  EXPECT_TRUE(n->StateApplied());
  // Well past an election timeout, it still has no leader and is none.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(n->IsLeader());
  EXPECT_EQ(n->Leader(), "");
  EXPECT_FALSE(n->HasHistory());
  auto put = n->ApplyPut("k", AsBytes("v"));
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().Is(kErrNotLeader));
  EXPECT_FALSE(put.error().Is(kErrOutcomeUnknown));
  EXPECT_EQ(put.error().message(), "node is not the leader");
}

TEST(Node, TransactionConflictsComeFromTheStateMachine) {
  TempDir tmp;
  auto n = MustOpen(MakeConfig("n1", tmp.sub("data"), true));
  ASSERT_NE(n, nullptr);
  ASSERT_TRUE(WaitFor([&] { return n->IsLeader(); }));
  ASSERT_TRUE(n->ApplyTxn({MakeOp("put", "pki", "ca", "one")}));

  struct Case {
    const char* name;
    std::vector<Op> ops;
    bool conflict;
  };
  const Case cases[] = {
      {"put_if_absent on a present key", {MakeOp("put_if_absent", "pki", "ca", "two")}, true},
      {"cas with a stale digest", {MakeOp("cas", "pki", "ca", "two", Sha("zero"))}, true},
      {"ns_empty on a namespace with keys", {MakeOp("ns_empty", "pki", "*"), MakeOp("put", "pki", "x", "1")}, true},
      {"cas with the current digest", {MakeOp("cas", "pki", "ca", "two", Sha("one"))}, false},
      {"ns_empty on an empty namespace", {MakeOp("ns_empty", "other", "*"), MakeOp("put", "other", "k", "v")}, false},
  };
  for (const auto& c : cases) {
    auto st = n->ApplyTxn(c.ops);
    if (c.conflict) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(kErrTxnConflict)) << c.name << ": " << st.error().message();
      EXPECT_FALSE(st.error().Is(kErrOutcomeUnknown)) << c.name;
    } else {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    }
  }
  // A failed transaction changed nothing; the successful ones did.
  EXPECT_EQ(Get(*n, "pki", "ca"), "two");
  EXPECT_EQ(Get(*n, "pki", "x"), "<absent>");
  EXPECT_EQ(Get(*n, "other", "k"), "v");
  // Puts never conflict, even over a key a transaction guards.
  EXPECT_TRUE(n->ApplyPut("ca", AsBytes("plain")));
  EXPECT_TRUE(n->ApplyPut("ca", AsBytes("again")));
  // A malformed transaction is refused by the state machine, not the log.
  auto empty = n->ApplyTxn({});
  ASSERT_FALSE(empty);
  EXPECT_FALSE(empty.error().Is(kErrOutcomeUnknown));
  EXPECT_TRUE(n->ApplyPut("after", AsBytes("still works")));
}

TEST(Node, BootstrapTwiceKeepsTheClusterAndItsState) {
  TempDir tmp;
  std::string addr;
  {
    auto n = MustOpen(MakeConfig("n1", tmp.sub("data"), true));
    ASSERT_NE(n, nullptr);
    addr = n->Addr();
    ASSERT_TRUE(WaitFor([&] { return n->IsLeader(); }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(n->ApplyPut(Sprintf("k%d", i), AsBytes(Sprintf("v%d", i))));
    ASSERT_TRUE(n->ApplyTxn({MakeOp("put", "pki", "ca", "c")}));
    ASSERT_TRUE(n->Shutdown());
  }
  // Same directory, same address, bootstrap flag still set.
  auto n = MustOpen(MakeConfig("n1", tmp.sub("data"), true, addr));
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->HasHistory());
  ASSERT_TRUE(WaitFor([&] { return n->IsLeader() && n->StateApplied(); }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get(*n, "", Sprintf("k%d", i)), Sprintf("v%d", i));
  EXPECT_EQ(Get(*n, "pki", "ca"), "c");
  EXPECT_TRUE(n->ApplyPut("k9", AsBytes("v9")));
  // The configuration is still the single voter of the first start.
  EXPECT_EQ(n->Leader(), addr);
}

TEST(Node, RestartRebuildsStateFromSnapshotAndLog) {
  TempDir tmp;
  auto cfg = MakeConfig("n1", tmp.sub("data"), true);
  cfg.tuning = FastSnapshots();
  std::string addr;
  Namespaces want;
  {
    auto n = MustOpen(cfg);
    ASSERT_NE(n, nullptr);
    addr = n->Addr();
    ASSERT_TRUE(WaitFor([&] { return n->IsLeader(); }));
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(n->ApplyPut(Sprintf("k%02d", i), AsBytes(Sprintf("v%d", i))));
    ASSERT_TRUE(n->ApplyTxn({MakeOp("put", "pki", "ca", "c"), MakeOp("put", "empty-later", "x", "1")}));
    ASSERT_TRUE(n->ApplyTxn({MakeOp("delete", "empty-later", "x")}));
    ASSERT_TRUE(WaitFor([&] { return n->Stats().SnapshotIndex > 0; })) << "no snapshot was taken";
    EXPECT_TRUE(HasSnapshotFile(tmp.sub("data/raft")));
    const auto snapAt = n->Stats().SnapshotIndex;
    // Entries after the snapshot live only in the log.
    ASSERT_TRUE(n->ApplyDelete("k00"));
    ASSERT_TRUE(n->ApplyPut("tail", AsBytes("t")));
    EXPECT_LT(snapAt, n->Stats().LastIndex);
    want = n->fsm().Snapshot().ns();
    ASSERT_TRUE(n->Shutdown());
  }
  cfg.RaftBind = addr;
  auto n = MustOpen(cfg);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Stats().SnapshotsRestored, 1u);
  ASSERT_TRUE(WaitFor([&] { return n->IsLeader() && n->StateApplied(); }));
  EXPECT_EQ(n->fsm().Snapshot().ns(), want);
  EXPECT_EQ(Get(*n, "", "k00"), "<absent>");
  EXPECT_EQ(Get(*n, "", "tail"), "t");
  EXPECT_EQ(Get(*n, "", "k39"), "v39");
  // The namespace emptied by a transaction survives as a namespace.
  EXPECT_TRUE(n->fsm().Snapshot().ns().contains("empty-later"));
}

// Cluster holds up to four nodes opened over one temporary directory.
struct Cluster {
  TempDir tmp;
  std::vector<std::unique_ptr<Node>> nodes;
  Tuning tuning = FastSnapshots();

  Node* Open(const std::string& id, bool bootstrap) {
    auto cfg = MakeConfig(id, tmp.sub(id), bootstrap);
    cfg.tuning = tuning;
    nodes.push_back(MustOpen(cfg));
    return nodes.back().get();
  }
  Node* LeaderNode() {
    for (auto& n : nodes) {
      if (n && n->IsLeader()) return n.get();
    }
    return nullptr;
  }
};

TEST(Node, ThreeNodeClusterReplicatesFailsOverAndCatchesUpNewNodes) {
  Cluster c;
  Node* n1 = c.Open("n1", true);
  ASSERT_NE(n1, nullptr);
  ASSERT_TRUE(WaitFor([&] { return n1->IsLeader(); }));
  Node* n2 = c.Open("n2", false);
  Node* n3 = c.Open("n3", false);
  ASSERT_NE(n2, nullptr);
  ASSERT_NE(n3, nullptr);

  ASSERT_TRUE(n1->AddVoter("n2", n2->Addr()));
  ASSERT_TRUE(n1->AddVoter("n3", n3->Addr()));
  // Adding a voter twice is a no-op; the same ID at another address is not.
  EXPECT_TRUE(n1->AddVoter("n2", n2->Addr()));
  EXPECT_FALSE(n1->AddVoter("n2", "127.0.0.1:1"));
  // Membership changes go through the leader only.
  auto notLeader = n2->AddVoter("n9", "127.0.0.1:2");
  ASSERT_FALSE(notLeader);
  EXPECT_TRUE(notLeader.error().Is(kErrNotLeader));

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(n1->ApplyPut(Sprintf("k%02d", i), AsBytes(Sprintf("v%d", i))));
  ASSERT_TRUE(n1->ApplyTxn({MakeOp("put", "pki", "ca", "c")}));
  const auto want = n1->fsm().Snapshot().ns();
  for (Node* f : {n2, n3}) {
    EXPECT_TRUE(WaitFor([&] { return f->fsm().Snapshot().ns() == want && f->StateApplied(); }))
        << "follower " << f->Addr() << " did not apply every entry";
    EXPECT_EQ(f->Leader(), n1->Addr());
    EXPECT_FALSE(f->IsLeader());
  }

  // A follower refuses writes with the library's not-leader error, which
  // tells for sure that nothing was written.
  auto txn = n2->ApplyTxn({MakeOp("put", "pki", "x", "y")});
  ASSERT_FALSE(txn);
  EXPECT_TRUE(txn.error().Is(kErrNotLeader));
  EXPECT_FALSE(txn.error().Is(kErrOutcomeUnknown));
  EXPECT_EQ(txn.error().message(), "node is not the leader");

  // Stop the leader: one of the others takes over within a few seconds.
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(n1->Shutdown());
  ASSERT_TRUE(WaitFor([&] { return n2->IsLeader() || n3->IsLeader(); }, 10s)) << "no new leader";
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_LT(took, 8s);
  Node* leader = n2->IsLeader() ? n2 : n3;
  Node* other = leader == n2 ? n3 : n2;
  EXPECT_TRUE(WaitFor([&] { return other->Leader() == leader->Addr(); }));
  for (int i = 20; i < 100; ++i) ASSERT_TRUE(leader->ApplyPut(Sprintf("k%02d", i), AsBytes(Sprintf("v%d", i))));
  ASSERT_TRUE(leader->ApplyTxn({MakeOp("delete", "pki", "ca")}));
  // The leader compacts its log, so a newcomer cannot be sent the entries.
  ASSERT_TRUE(WaitFor([&] { return leader->Stats().SnapshotIndex > 64; })) << "leader took no snapshot";

  Node* n4 = c.Open("n4", false);
  ASSERT_NE(n4, nullptr);
  EXPECT_FALSE(n4->HasHistory());
  ASSERT_TRUE(leader->AddVoter("n4", n4->Addr()));
  const auto want2 = leader->fsm().Snapshot().ns();
  EXPECT_TRUE(WaitFor([&] { return n4->fsm().Snapshot().ns() == want2 && n4->StateApplied(); }))
      << "the new node did not catch up";
  EXPECT_GE(n4->Stats().SnapshotsRestored, 1u) << "the new node caught up without a snapshot";
  EXPECT_EQ(Get(*n4, "", "k99"), "v99");
  EXPECT_EQ(Get(*n4, "pki", "ca"), "<absent>");

  // Take away the majority: a write handed to the leader can no longer be
  // known to commit, and says so.
  ASSERT_TRUE(other->Shutdown());
  ASSERT_TRUE(n4->Shutdown());
  auto lost = leader->ApplyTxn({MakeOp("put", "pki", "late", "v")});
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(kErrOutcomeUnknown)) << lost.error().message();
  EXPECT_TRUE(lost.error().message().starts_with("replicated write outcome unknown: ")) << lost.error().message();
}


bool HaveIPv6Loopback() {
  auto layer = NewTCPStreamLayer("[::1]:0");
  return layer.has_value();
}

// RawConnect opens a plain TCP connection to a Raft address.
UniqueFd RawConnect(const std::string& addr) {
  auto layer = NewTCPStreamLayer("127.0.0.1:0");
  if (!layer) return UniqueFd();
  auto c = (*layer)->Dial(addr, 2s);
  return c ? std::move(c->fd) : UniqueFd();
}

// A flood of connections that never send their preamble is bounded: beyond
// the limit they are closed at once instead of each getting a thread.
TEST(Node, SilentConnectionsBeyondTheLimitAreClosed) {
  TempDir tmp;
  auto n = MustOpen(MakeConfig("flooded", tmp.sub("data"), true));
  ASSERT_NE(n, nullptr);
  std::vector<UniqueFd> waiting;
  for (int i = 0; i < kMaxHandshakes; ++i) {
    waiting.push_back(RawConnect(n->Addr()));
    ASSERT_TRUE(waiting.back().valid());
  }
  // Give the accept loop time to take all of them.
  std::this_thread::sleep_for(300ms);
  UniqueFd extra = RawConnect(n->Addr());
  ASSERT_TRUE(extra.valid());
  pollfd pfd{extra.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1) << "the connection over the limit was not closed";
  char b;
  EXPECT_EQ(::read(extra.get(), &b, 1), 0);
  // The node itself carries on.
  ASSERT_TRUE(WaitFor([&] { return n->IsLeader(); }));
  EXPECT_TRUE(n->ApplyPut("k", AsBytes("v")));
  waiting.clear();
  EXPECT_TRUE(n->Shutdown());
}

TEST(Node, TwoNodesOverIPv6WithASilentConnectionInTheWay) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  TempDir tmp;
  auto n1 = MustOpen(MakeConfig("a", tmp.sub("a"), true, "[::1]:0"));
  auto n2 = MustOpen(MakeConfig("b", tmp.sub("b"), false, "[::1]:0"));
  ASSERT_NE(n1, nullptr);
  ASSERT_NE(n2, nullptr);
  EXPECT_TRUE(n1->Addr().starts_with("[::1]:")) << n1->Addr();
  ASSERT_TRUE(WaitFor([&] { return n1->IsLeader(); }));
  // Connections that never send their preamble hold nobody up.
  UniqueFd silent1 = RawConnect(n1->Addr());
  UniqueFd silent2 = RawConnect(n2->Addr());
  ASSERT_TRUE(silent1.valid());
  ASSERT_TRUE(silent2.valid());

  ASSERT_TRUE(n1->AddVoter("b", n2->Addr()));
  ASSERT_TRUE(n1->ApplyPut("k", AsBytes("v")));
  EXPECT_TRUE(WaitFor([&] { return Get(*n2, "", "k") == "v"; }));
  EXPECT_EQ(n2->Leader(), n1->Addr());
}

TEST(Node, DiagnosticsAreQuietWhenHealthyAndReportChanges) {
  Cluster c;
  c.tuning = Tuning{};  // production schedule: no snapshot within this test
  testing::internal::CaptureStderr();
  Node* n1 = c.Open("n1", true);
  Node* n2 = c.Open("n2", false);
  Node* n3 = c.Open("n3", false);
  bool formed = n1 != nullptr && n2 != nullptr && n3 != nullptr && WaitFor([&] { return n1->IsLeader(); }) &&
                n1->AddVoter("n2", n2->Addr()) && n1->AddVoter("n3", n3->Addr()) &&
                WaitFor([&] {
                  // Every node holds and has applied the final configuration.
                  const auto last = n1->Stats().LastIndex;
                  for (Node* n : {n1, n2, n3}) {
                    if (n->Leader() != n1->Addr() || n->Stats().AppliedIndex != last) return false;
                  }
                  return true;
                });
  std::string formation = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(formed) << formation;
  EXPECT_NE(formation.find("tavik raft: bootstrapped a new cluster: n1 at " + n1->Addr()), std::string::npos)
      << formation;
  EXPECT_NE(formation.find("tavik raft: adding voter n3 at " + n3->Addr()), std::string::npos) << formation;
  EXPECT_NE(formation.find("tavik raft: configuration: " + n1->Addr() + " voter, " + n2->Addr() + " voter, " +
                           n3->Addr() + " voter"),
            std::string::npos)
      << formation;

  // Writes on a healthy cluster leave no trace.
  testing::internal::CaptureStderr();
  bool wrote = true;
  for (int i = 0; i < 30 && wrote; ++i) wrote = static_cast<bool>(n1->ApplyPut(Sprintf("k%d", i), AsBytes("v")));
  wrote = wrote && WaitFor([&] { return n2->fsm().Len() == 30 && n3->fsm().Len() == 30; });
  std::string healthy = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(wrote);
  EXPECT_EQ(healthy, "");

  // A stranger is refused with a line naming it; the leader's loss is told.
  testing::internal::CaptureStderr();
  {
    UniqueFd stranger = RawConnect(n2->Addr());
    if (stranger.valid()) (void)!::write(stranger.get(), "GET / HTTP/1.0\r\n\r\n", 18);
  }
  bool failedOver = static_cast<bool>(n1->Shutdown()) && WaitFor([&] { return n2->IsLeader() || n3->IsLeader(); });
  Node* leader = n2->IsLeader() ? n2 : n3;
  failedOver = failedOver && WaitFor([&] { return (n2 == leader ? n3 : n2)->Leader() == leader->Addr(); });
  // The new leader keeps sending to the stopped node every heartbeat; give
  // it a moment to find it gone (the election can be faster than the first
  // failed connect), since the captured text cannot be polled.
  std::this_thread::sleep_for(1500ms);
  std::string changes = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failedOver) << changes;
  EXPECT_NE(changes.find("tavik raft: refused 127.0.0.1:"), std::string::npos) << changes;
  EXPECT_NE(changes.find("preamble: not a tavik raft connection"), std::string::npos) << changes;
  EXPECT_NE(changes.find("tavik raft: became leader (term "), std::string::npos) << changes;
  EXPECT_NE(changes.find("tavik raft: leader is " + leader->Addr()), std::string::npos) << changes;
  EXPECT_NE(changes.find("tavik raft: connect to " + n1->Addr()), std::string::npos) << changes;
}

}  // namespace
}  // namespace tavik::cluster
