// A three-node cluster on 127.0.0.1 built and used with the client
// commands: operator raft-join, unseal on every node, writes on the leader
// read on every follower, a write on a follower refused with the leader's
// address, and a leader stopped without losing an acknowledged write.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/nodes.h"
#include "support/tempdir.h"

namespace tavik::e2e {
namespace {

class ClusterCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    key_ = dir_.Join("unseal.key");
    token_ = dir_.Join("admin.token");
    ASSERT_EQ(Tavik({"operator", "generate-unseal-key", "-out", key_}, ClientEnv("")).exit_code, 0);
    const Outcome t = Tavik({"operator", "generate-admin-token", "-out", token_}, ClientEnv(""));
    ASSERT_EQ(t.exit_code, 0) << t.err;
    auto hashes = dir_.WriteFile("token-hashes", t.out);
    ASSERT_TRUE(hashes);
    for (const std::string id : {"n1", "n2", "n3"}) {
      NodeSpec opts;
      opts.id = id;
      opts.data_dir = dir_.Join(id);
      opts.bootstrap = id == "n1";
      opts.hashes = *hashes;
      nodes_.push_back(std::make_unique<Node>(opts));
    }
  }
  void TearDown() override {
    for (auto& n : nodes_) n->Stop();
  }

  Options Env(const Node& n) const { return ClientEnv(n.URL(), {{"TAVIK_TOKEN_FILE", token_}}); }
  Outcome On(const Node& n, const std::vector<std::string>& args) { return Tavik(args, Env(n)); }

  // The status line of a node ("" when it does not answer).
  std::string Status(const Node& n) { return On(n, {"status"}).out; }

  // The running node that says it leads, or null.
  Node* Leader() {
    for (auto& n : nodes_) {
      if (n->Running() && Status(*n).find("leader=true") != std::string::npos) return n.get();
    }
    return nullptr;
  }

  // Reads key on n until it holds want (replication is asynchronous).
  bool Replicated(Node& n, const std::string& key, const std::string& want) {
    return Eventually([&] { return On(n, {"kv", "get", key}).out == want + "\n"; });
  }

  testutil::TempDir dir_{"e2e-cluster"};
  std::string key_, token_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(ClusterCLITest, JoinReplicateRedirectAndFailOver) {
  for (auto& n : nodes_) n->Start();
  Node& n1 = *nodes_[0];
  Node& n2 = *nodes_[1];
  Node& n3 = *nodes_[2];
  ASSERT_TRUE(Eventually([&] { return Status(n1).find("leader=true") != std::string::npos; })) << n1.Log();

  // A node outside any cluster cannot add others.
  Outcome o = On(n2, {"operator", "raft-join", "-id", "n3", "-raft-addr", n3.RaftAddr()});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "tavik operator raft-join: not leader\n");

  for (Node* n : {&n2, &n3}) {
    o = On(n1, {"operator", "raft-join", "-id", n->id(), "-raft-addr", n->RaftAddr()});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, "{\"joined\":\"" + n->id() + "\"}\n");
  }
  // A sealed follower knows its leader.
  const std::string sealedFollower = "sealed=true  leader=false  leader_addr=" + n1.RaftAddr() + "\n";
  EXPECT_TRUE(Eventually([&] { return Status(n2) == sealedFollower; })) << Status(n2);
  for (auto& n : nodes_) {
    o = On(*n, {"unseal", "-key-file", key_});
    ASSERT_EQ(o.exit_code, 0) << n->id() << ": " << o.err;
  }
  for (Node* n : {&n2, &n3}) {
    const std::string want = "sealed=false  leader=false  leader_addr=" + n1.RaftAddr() + "\n";
    EXPECT_TRUE(Eventually([&] { return Status(*n) == want; })) << Status(*n);
  }

  // Writes on the leader are read on every node.
  std::map<std::string, std::string> acked;
  for (int i = 0; i < 10; ++i) {
    const std::string k = "k" + std::to_string(i), v = "v" + std::to_string(i);
    o = On(n1, {"kv", "put", k, v});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    acked[k] = v;
  }
  o = On(n1, {"kv", "put", "web", "-type", "login", "-field", "username=u", "-field", "password=p"});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  for (Node* n : {&n2, &n3}) {
    ASSERT_TRUE(Replicated(*n, "k9", "v9")) << n->id();
    for (const auto& [k, v] : acked) EXPECT_EQ(On(*n, {"kv", "get", k}).out, v + "\n") << n->id() << " " << k;
    EXPECT_NE(On(*n, {"kv", "get", "web"}).out.find("\"username\": \"u\""), std::string::npos);
  }

  // A write on a follower is answered with the leader's address.
  o = On(n2, {"kv", "put", "follower-write", "x"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "tavik kv put: not leader; retry against " + n1.RaftAddr() + "\n");
  EXPECT_EQ(On(n1, {"kv", "get", "follower-write"}).err, "tavik kv get: not found\n");

  // Stop the leader: another takes over with every acknowledged write.
  EXPECT_EQ(n1.Stop().exit_code, 0);
  Node* leader = nullptr;
  ASSERT_TRUE(Eventually([&] { return (leader = Leader()) != nullptr; }, 60s));
  Node* other = leader == &n2 ? &n3 : &n2;
  for (const auto& [k, v] : acked) EXPECT_EQ(On(*leader, {"kv", "get", k}).out, v + "\n") << k;
  for (int i = 10; i < 20; ++i) {
    const std::string k = "k" + std::to_string(i), v = "v" + std::to_string(i);
    o = On(*leader, {"kv", "put", k, v});
    if (o.exit_code == 0) acked[k] = v;
  }
  ASSERT_TRUE(acked.contains("k19")) << "the new leader took no write";
  ASSERT_TRUE(Replicated(*other, "k19", "v19"));
  o = On(*other, {"kv", "put", "x", "y"});
  EXPECT_EQ(o.err, "tavik kv put: not leader; retry against " + leader->RaftAddr() + "\n");

  // The old leader comes back as a follower, sealed, and catches up.
  n1.Start();
  o = On(n1, {"unseal", "-key-file", key_});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  ASSERT_TRUE(Replicated(n1, "k19", "v19")) << n1.Log();
  for (const auto& [k, v] : acked) EXPECT_EQ(On(n1, {"kv", "get", k}).out, v + "\n") << k;
}

}  // namespace
}  // namespace tavik::e2e
