/*
 * Tests the cluster FSM. Apply takes a JSON-encoded command (put, delete or txn) and updates an
 * unnamed key/value store plus named namespaces, which GetNS, ListNS, Len, Export and ExportNS
 * read. A transaction checks each op against the state left by the ops before it. It applies all
 * of them or none, and tags check failures with kErrTxnConflict. Snapshot takes a copy, and
 * Persist writes it as one JSON document to a SnapshotSink, then closes or cancels the sink.
 * Restore reads a SnapshotSource up to a byte limit, decodes it with decodeSnapshot and replaces
 * the state only on success.
 */
#include "cluster/fsm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include "base/encoding.h"

namespace tavik::cluster {
namespace {

// Hashes with OpenSSL directly, apart from the code under test, so that cas expect digests are
// computed independently.
Bytes Sha(std::string_view s) {
  Bytes md(32);
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md.data(), &n, EVP_sha256(), nullptr);
  return md;
}

// Fields in order: kind, namespace, key, value, expected digest; the value defaults to empty.
Op MakeOp(std::string_view kind, std::string_view ns, std::string_view key, std::string_view value = "",
          Bytes expect = {}) {
  return Op{std::string(kind), std::string(ns), std::string(key), ToBytes(value), std::move(expect)};
}

Status ApplyCmd(FSM& f, const command& c) { return f.Apply(AsBytes(json::Encode(c))); }

Status Txn(FSM& f, std::vector<Op> ops) { return ApplyCmd(f, command{"txn", "", {}, std::move(ops)}); }

// "<absent>" tells a missing key apart from a stored empty value, which reads as "".
std::string Get(const FSM& f, std::string_view ns, std::string_view key) {
  auto v = f.GetNS(ns, key);
  return v ? std::string(AsString(*v)) : "<absent>";
}

TEST(CommandJSON, WrittenInDeclaredOrderWithEmptyMembersLeftOut) {
  command put{"put", "a/b", ToBytes("hi"), {}};
  // Empty members are left out: no "txn" on a put, no value on a delete, no path or value on a
  // txn, and no expect on an op without one. Byte fields are written as base64.
  EXPECT_EQ(json::Encode(put), R"({"op":"put","path":"a/b","value":"aGk="})");
  command del{"delete", "a", {}, {}};
  EXPECT_EQ(json::Encode(del), R"({"op":"delete","path":"a"})");
  command txn{"txn", "", {}, {MakeOp("cas", "pki", "ca", "v", Bytes(32, 1)), MakeOp("ns_empty", "x", "*")}};
  EXPECT_EQ(json::Encode(txn),
            R"({"op":"txn","txn":[{"kind":"cas","ns":"pki","key":"ca","value":"dg==",)"
            R"("expect":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="},{"kind":"ns_empty","ns":"x","key":"*"}]})");
}

TEST(FSMApply, PutDeleteAndReads) {
  FSM f;
  ASSERT_TRUE(ApplyCmd(f, command{"put", "b", ToBytes("1"), {}}));
  ASSERT_TRUE(ApplyCmd(f, command{"put", "ab", ToBytes("2"), {}}));
  ASSERT_TRUE(ApplyCmd(f, command{"put", "a", {}, {}}));  // no value: the empty value
  auto a = f.GetNS("", "a");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->empty());
  // ListNS returns sorted keys that begin with the prefix, so "a" matches both "a" and "ab".
  EXPECT_EQ(f.ListNS("", ""), (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(f.ListNS("", "a"), (std::vector<std::string>{"a", "ab"}));
  EXPECT_TRUE(f.ListNS("nope", "").empty());
  EXPECT_EQ(f.Len(), 3u);

  // A delete of an absent path succeeds.
  EXPECT_TRUE(ApplyCmd(f, command{"delete", "zz", {}, {}}));
  ASSERT_TRUE(ApplyCmd(f, command{"delete", "ab", {}, {}}));
  EXPECT_EQ(Get(f, "", "ab"), "<absent>");
  EXPECT_EQ(f.Len(), 2u);

  // Reads hand out copies.
  auto copy = f.Export();
  // Changing the exported map leaves the FSM's own value unchanged.
  copy["b"] = ToBytes("changed");
  EXPECT_EQ(Get(f, "", "b"), "1");
}

TEST(FSMApply, MalformedEntriesChangeNothing) {
  FSM f;
  ASSERT_TRUE(ApplyCmd(f, command{"put", "k", ToBytes("v"), {}}));
  struct Case {
    std::string data;
    std::string message;
  };
  // Undecodable JSON or bad base64 fails with an unchecked message. Each case must leave k=v, one
  // key and no named namespaces, and none may count as a conflict.
  const Case cases[] = {
      {"not json", ""},
      {R"({"op":"put","path":"k","value":"!!!"})", ""},
      {R"({"op":"rename","path":"k"})", R"(unsupported op "rename")"},
      {R"({"op":"txn"})", "empty transaction"},
      {R"({"op":"txn","txn":[]})", "empty transaction"},
      {R"({"op":"txn","txn":[{"kind":"put","ns":"x","key":""}]})", "transaction op with empty key"},
      {R"({"op":"txn","txn":[{"kind":"ns_empty","ns":"x","key":""}]})", "transaction op with empty key"},
      {R"({"op":"txn","txn":[{"kind":"swap","ns":"x","key":"k"}]})", R"(unsupported txn op "swap")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto st = f.Apply(AsBytes(c.data));
    ASSERT_FALSE(st);
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().message(), c.message);
    }
    EXPECT_FALSE(st.error().Is(kErrTxnConflict));
    EXPECT_EQ(Get(f, "", "k"), "v");
    EXPECT_EQ(f.Len(), 1u);
    EXPECT_TRUE(f.ExportNS().empty());
  }
}

TEST(FSMApply, DecodesMemberNamesWithoutRegardToCase) {
  FSM f;
  // Member names match without regard to case, and unknown members such as "extra" are ignored.
  ASSERT_TRUE(f.Apply(AsBytes(R"({"OP":"put","Path":"k","VALUE":"dg==","extra":1})")));
  EXPECT_EQ(Get(f, "", "k"), "v");
}

TEST(FSMTxn, ChecksSeeEarlierOperations) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> before;  // pki keys present
    std::vector<Op> ops;
    std::string error;  // empty: success
  };
  const Bytes shaOld = Sha("old");
  // Each case starts from a fresh FSM seeded with keys in "pki". ns_empty fails if any key remains
  // after earlier ops; put_if_absent fails if the key exists, even with an empty value. cas fails
  // on an absent key or an expect that differs from the SHA-256 of the current value, including
  // one a byte short. An unsupported third op must undo the two before it.
  const std::vector<Case> cases = {
      {"ns_empty on a never written namespace", {}, {MakeOp("ns_empty", "fresh", "*")}, ""},
      {"put then ns_empty", {}, {MakeOp("put", "pki", "a", "1"), MakeOp("ns_empty", "pki", "*")},
       "transaction conflict: namespace pki is not empty"},
      {"delete last key then ns_empty", {{"a", "1"}},
       {MakeOp("delete", "pki", "a"), MakeOp("ns_empty", "pki", "*")}, ""},
      {"delete absent key then ns_empty", {}, {MakeOp("delete", "pki", "zz"), MakeOp("ns_empty", "pki", "*")}, ""},
      {"ns_empty with one key", {{"a", "1"}}, {MakeOp("ns_empty", "pki", "*")},
       "transaction conflict: namespace pki is not empty"},
      {"two put_if_absent on one key", {},
       {MakeOp("put_if_absent", "pki", "k", "1"), MakeOp("put_if_absent", "pki", "k", "2")},
       "transaction conflict: pki/k exists"},
      {"delete then put_if_absent", {{"k", "old"}},
       {MakeOp("delete", "pki", "k"), MakeOp("put_if_absent", "pki", "k", "new")}, ""},
      {"put_if_absent on existing", {{"k", "old"}}, {MakeOp("put_if_absent", "pki", "k", "x")},
       "transaction conflict: pki/k exists"},
      {"cas on absent key", {}, {MakeOp("cas", "pki", "ca", "x", Sha(""))}, "transaction conflict: pki/ca changed"},
      {"cas with short expect", {{"ca", "old"}}, {MakeOp("cas", "pki", "ca", "x", Bytes(shaOld.begin(), shaOld.end() - 1))},
       "transaction conflict: pki/ca changed"},
      {"cas with wrong digest", {{"ca", "old"}}, {MakeOp("cas", "pki", "ca", "x", Sha("other"))},
       "transaction conflict: pki/ca changed"},
      {"cas with right digest", {{"ca", "old"}}, {MakeOp("cas", "pki", "ca", "x", shaOld)}, ""},
      {"cas sees pending put", {}, {MakeOp("put", "pki", "ca", "old"), MakeOp("cas", "pki", "ca", "x", shaOld)}, ""},
      {"cas after pending delete", {{"ca", "old"}}, {MakeOp("delete", "pki", "ca"), MakeOp("cas", "pki", "ca", "x", shaOld)},
       "transaction conflict: pki/ca changed"},
      {"empty pending value counts as existing", {},
       {MakeOp("put", "pki", "k", ""), MakeOp("put_if_absent", "pki", "k", "x")}, "transaction conflict: pki/k exists"},
      {"unsupported third op", {{"a", "1"}},
       {MakeOp("put", "pki", "b", "2"), MakeOp("delete", "pki", "a"), MakeOp("merge", "pki", "c", "3")},
       R"(unsupported txn op "merge")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FSM f;
    for (const auto& [k, v] : c.before) ASSERT_TRUE(Txn(f, {MakeOp("put", "pki", k, v)}));
    const auto before = f.ExportNS();
    auto st = Txn(f, c.ops);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(st.error().Is(kErrTxnConflict), c.error.starts_with("transaction conflict"));
      // The whole named-namespace map is compared, so any partial write would show.
      EXPECT_EQ(f.ExportNS(), before) << "a failed transaction must change nothing";
    }
  }
}

TEST(FSMTxn, AppliesAllOperationsInOrder) {
  FSM f;
  ASSERT_TRUE(Txn(f, {MakeOp("put", "pki", "old", "1"), MakeOp("put", "pki-pub", "ca", "pem")}));
  // pki/new gets "2" from put_if_absent and then "3" from the later put; the cas matches because
  // pki-pub/ca still holds "pem" from the first transaction.
  ASSERT_TRUE(Txn(f, {MakeOp("delete", "pki", "old"), MakeOp("put_if_absent", "pki", "new", "2"),
                      MakeOp("cas", "pki-pub", "ca", "pem2", Sha("pem")), MakeOp("put", "pki", "new", "3"),
                      MakeOp("ns_empty", "other", "*")}));
  EXPECT_EQ(Get(f, "pki", "old"), "<absent>");
  EXPECT_EQ(Get(f, "pki", "new"), "3");
  EXPECT_EQ(Get(f, "pki-pub", "ca"), "pem2");
  // ns_empty creates nothing; the key/value store is untouched.
  EXPECT_EQ(f.ExportNS().count("other"), 0u);
  // Len counts only the unnamed store, so it is 0 here even though pki holds a key.
  EXPECT_EQ(f.Len(), 0u);
}

TEST(FSMExport, NamedNamespacesWithoutKeysAreLeftOut) {
  FSM f;
  ASSERT_TRUE(ApplyCmd(f, command{"put", "secret", ToBytes("s"), {}}));
  // The delete in "gone" leaves a namespace without keys, which ExportNS omits; the snapshot test
  // below shows such a namespace is still persisted as {}.
  ASSERT_TRUE(Txn(f, {MakeOp("put", "pki", "a", "1"), MakeOp("delete", "gone", "x")}));
  const auto named = f.ExportNS();
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named.count("pki"), 1u);
  EXPECT_EQ(f.Export().size(), 1u);
}

// Readers never see half a transaction.
TEST(FSMConcurrency, ReadersSeeWholeTransactions) {
  FSM f;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto keys = f.ListNS("pair", "");
      if (keys.size() == 1) ++torn;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(Txn(f, {MakeOp("put", "pair", "a", "1"), MakeOp("put", "pair", "b", "1")}));
    ASSERT_TRUE(Txn(f, {MakeOp("delete", "pair", "a"), MakeOp("delete", "pair", "b")}));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

// ---------------------------------------------------------------- snapshots

class StringSink : public SnapshotSink {
 public:
  // Write fails with "disk full" when failWrite is set; closed and cancelled record which way
  // Persist ended the sink.
  Status Write(ByteView data) override {
    if (failWrite) return Fail("disk full");
    buf.append(AsString(data));
    return {};
  }
  Status Close() override {
    closed = true;
    return {};
  }
  void Cancel() override { cancelled = true; }
  std::string buf;
  bool failWrite = false;
  bool closed = false;
  bool cancelled = false;
};

class StringSource : public SnapshotSource {
 public:
  explicit StringSource(std::string d, std::size_t failAt = std::string::npos)
      : data(std::move(d)), failAt_(failAt) {}
  // Once pos reaches failAt, every read fails; otherwise it copies up to buf.size() bytes and
  // returns 0 at the end. With failAt 10, a read that passes byte 10 makes the next read fail
  // instead of signalling the end.
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos >= failAt_) return Fail("read failed");
    const std::size_t n = std::min(buf.size(), data.size() - pos);
    std::copy_n(data.data() + pos, n, buf.data());
    pos += n;
    return n;
  }
  void Close() override { closed = true; }
  std::string data;
  std::size_t pos = 0;
  bool closed = false;

 private:
  std::size_t failAt_;
};

TEST(Snapshot, FreshStateDocument) {
  FSM f;
  StringSink sink;
  ASSERT_TRUE(f.Snapshot().Persist(sink));
  // A fresh state is the format tag with empty kv and ns objects, followed by a newline.
  EXPECT_EQ(sink.buf, "{\"format\":\"tavik-fsm-v2\",\"kv\":{},\"ns\":{}}\n");
  EXPECT_TRUE(sink.closed);
  EXPECT_FALSE(sink.cancelled);
}

TEST(Snapshot, RoundTripKeepsEmptyNamespacesAndSortsKeys) {
  FSM f;
  ASSERT_TRUE(ApplyCmd(f, command{"put", "z", ToBytes("1"), {}}));
  ASSERT_TRUE(ApplyCmd(f, command{"put", "a", {}, {}}));
  ASSERT_TRUE(Txn(f, {MakeOp("put", "pki", "k", "v"), MakeOp("delete", "empty", "x")}));
  StringSink sink;
  ASSERT_TRUE(f.Snapshot().Persist(sink));
  // kv keys are sorted, an empty value is written as "", and the namespace created only by a
  // delete is kept as {}.
  EXPECT_EQ(sink.buf,
            "{\"format\":\"tavik-fsm-v2\",\"kv\":{\"a\":\"\",\"z\":\"MQ==\"},"
            "\"ns\":{\"empty\":{},\"pki\":{\"k\":\"dg==\"}}}\n");

  FSM g;
  // A key not in the snapshot must be gone after Restore, since the state is replaced rather than
  // merged.
  ASSERT_TRUE(ApplyCmd(g, command{"put", "stale", ToBytes("x"), {}}));
  StringSource src(sink.buf);
  ASSERT_TRUE(g.Restore(src));
  EXPECT_TRUE(src.closed);
  EXPECT_EQ(Get(g, "", "stale"), "<absent>");
  EXPECT_EQ(Get(g, "pki", "k"), "v");
  EXPECT_EQ(g.Len(), 2u);
  // The empty namespace survives: a second snapshot is byte-identical.
  StringSink again;
  ASSERT_TRUE(g.Snapshot().Persist(again));
  EXPECT_EQ(again.buf, sink.buf);
}

TEST(Snapshot, SnapshotIsACopy) {
  FSM f;
  ASSERT_TRUE(ApplyCmd(f, command{"put", "a", ToBytes("1"), {}}));
  auto snap = f.Snapshot();
  ASSERT_TRUE(ApplyCmd(f, command{"put", "a", ToBytes("2"), {}}));
  // The snapshot keeps its own copy, so the later put of "2" does not reach it; Release then
  // empties it.
  EXPECT_EQ(AsString(snap.ns().at("").at("a")), "1");
  snap.Release();
  EXPECT_TRUE(snap.ns().empty());
}

TEST(Snapshot, FailedWriteCancelsTheSink) {
  FSM f;
  StringSink sink;
  sink.failWrite = true;
  auto st = f.Snapshot().Persist(sink);
  ASSERT_FALSE(st);
  // The sink's error is returned unchanged, and the sink is cancelled rather than closed.
  EXPECT_EQ(st.error().message(), "disk full");
  EXPECT_TRUE(sink.cancelled);
  EXPECT_FALSE(sink.closed);
}

TEST(Snapshot, DecodeForms) {
  struct Case {
    std::string name;
    std::string doc;
    bool ok;
    Namespaces want;
  };
  // A document without the v2 tag is read as the older flat map of base64 values into the unnamed
  // namespace, so the v3 document fails because "kv" is not base64 text. A null namespace is
  // dropped while {} is kept, kv replaces any "" entry of ns, and a null kv leaves an empty
  // result.
  const std::vector<Case> cases = {
      {"older form", R"({"a":"MQ==","b":"Mg=="})", true, {{"", {{"a", ToBytes("1")}, {"b", ToBytes("2")}}}}},
      {"other format text is the older form and not base64", R"({"format":"tavik-fsm-v3","kv":{}})", false, {}},
      {"null namespace is dropped", R"({"format":"tavik-fsm-v2","kv":{"p":"dg=="},"ns":{"pki":null,"x":{}}})", true,
       {{"", {{"p", ToBytes("v")}}}, {"x", {}}}},
      {"kv replaces an empty-named entry of ns", R"({"format":"tavik-fsm-v2","kv":{"p":""},"ns":{"":{"q":""}}})",
       true, {{"", {{"p", Bytes{}}}}}},
      {"null kv gives no map", R"({"format":"tavik-fsm-v2","kv":null,"ns":{"":{"q":""}}})", true, {}},
      {"not an object", R"(["a"])", false, {}},
      {"not json", "{", false, {}},
      {"bad base64 in v2", R"({"format":"tavik-fsm-v2","kv":{"p":"%%"}})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeSnapshot(c.doc);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Snapshot, RestoreOfOlderFormDropsNamedNamespaces) {
  FSM f;
  ASSERT_TRUE(Txn(f, {MakeOp("put", "pki", "k", "v")}));
  // Restoring the older form replaces the whole state, so the pki namespace disappears.
  StringSource src(R"({"a":"MQ==","b":"Mg=="})");
  ASSERT_TRUE(f.Restore(src));
  EXPECT_TRUE(f.ExportNS().empty());
  EXPECT_EQ(f.ListNS("", ""), (std::vector<std::string>{"a", "b"}));
}

TEST(Snapshot, RestoreWithNullKvLeavesAnEmptyStore) {
  FSM f;
  StringSource src(R"({"format":"tavik-fsm-v2","kv":null,"ns":{}})");
  ASSERT_TRUE(f.Restore(src));
  EXPECT_EQ(f.Len(), 0u);
  // After a null kv, the store still accepts writes.
  ASSERT_TRUE(ApplyCmd(f, command{"put", "a", ToBytes("1"), {}}));
  EXPECT_EQ(f.Len(), 1u);
}

TEST(Snapshot, FailedRestoreLeavesStateAndClosesStream) {
  const std::string good = "{\"format\":\"tavik-fsm-v2\",\"kv\":{\"a\":\"MQ==\"},\"ns\":{}}\n";
  struct Case {
    std::string name;
    std::string doc;
    std::size_t limit;
    std::size_t failAt;
    std::string error;
  };
  // A limit of one byte under the document is refused with an exact message. A read error at byte
  // 10 and an undecodable document also fail. Each case must close the stream and keep the
  // existing key.
  const std::vector<Case> cases = {
      {"one byte over the limit", good, good.size() - 1, std::string::npos,
       Sprintf("snapshot larger than %d bytes refused", good.size() - 1)},
      {"read error", good, kMaxSnapshotBytes, 10, "read failed"},
      {"garbage", "xyz", kMaxSnapshotBytes, std::string::npos, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FSM f;
    ASSERT_TRUE(ApplyCmd(f, command{"put", "keep", ToBytes("me"), {}}));
    StringSource src(c.doc, c.failAt);
    auto st = f.Restore(src, c.limit);
    ASSERT_FALSE(st);
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_TRUE(src.closed);
    EXPECT_EQ(Get(f, "", "keep"), "me");
  }
  // Exactly at the limit is accepted.
  FSM f;
  StringSource src(good);
  // A limit equal to the document's size is accepted.
  EXPECT_TRUE(f.Restore(src, good.size()));
  EXPECT_EQ(Get(f, "", "a"), "1");
}

}  // namespace
}  // namespace tavik::cluster
