// The plain TCP stream layer and the connection preamble.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cluster/stream.h"
#include "cluster/transport.h"

namespace tavik::cluster {
namespace {

using namespace std::chrono_literals;

// Probes for IPv6 by binding a TCP socket to ::1 with port 0. A host without IPv6 fails at
// socket() or bind(), and the caller then skips the IPv6 case instead of failing.
bool HaveIPv6Loopback() {
  UniqueFd s(::socket(AF_INET6, SOCK_STREAM, 0));
  if (!s.valid()) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Exchange sends a few bytes each way over a dialed and an accepted conn.
void Exchange(const Conn& a, const Conn& b) {
  // Both ends are non-blocking: wait for the byte to arrive.
  auto recvOne = [](int fd) {
    // Polls up to 200 times with 5 ms sleeps, about one second in all. On timeout it returns '\0',
    // so the EXPECT_EQ below fails instead of the test hanging.
    char c = 0;
    for (int i = 0; i < 200; ++i) {
      if (::recv(fd, &c, 1, 0) == 1) return c;
      std::this_thread::sleep_for(5ms);
    }
    return '\0';
  };
  // MSG_NOSIGNAL stops a peer that has already closed from raising SIGPIPE and killing the test
  // process; the send then just returns -1.
  ASSERT_EQ(::send(a.fd.get(), "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(recvOne(b.fd.get()), 'x');
  ASSERT_EQ(::send(b.fd.get(), "y", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(recvOne(a.fd.get()), 'y');
}

TEST(TCPStreamLayer, ListensDialsAndAcceptsOnIPv4AndIPv6Literals) {
  struct Case {
    const char* bind;
    const char* prefix;
  };
  // Port 0 makes the kernel pick a free port. The prefix is what both Addr and the accepted remote
  // must start with, brackets included for IPv6.
  for (const Case& c : {Case{"127.0.0.1:0", "127.0.0.1:"}, Case{"[::1]:0", "[::1]:"}}) {
    SCOPED_TRACE(c.bind);
    // GTEST_SKIP ends the whole test, but the IPv4 case is first in the list and has already run
    // by then.
    if (std::string_view(c.bind).starts_with("[") && !HaveIPv6Loopback()) {
      GTEST_SKIP() << "no IPv6 loopback here";
    }
    auto layer = NewTCPStreamLayer(c.bind);
    ASSERT_TRUE(layer) << layer.error().message();
    const std::string addr = (*layer)->Addr();
    ASSERT_TRUE(addr.starts_with(c.prefix)) << addr;
    EXPECT_NE(addr, std::string(c.prefix) + "0") << "the advertised address names the real port";

    // Pre-set to a failure so that, if the thread never assigns it, the assertion below fails with
    // "not run" instead of reading an empty result.
    Result<Conn> accepted = Fail("not run");
    // Accept blocks until a peer connects, so it runs on its own thread while this thread dials.
    // Join before checking either result.
    std::thread t([&] { accepted = (*layer)->Accept(); });
    auto dialed = (*layer)->Dial(addr, 2s);
    t.join();
    ASSERT_TRUE(dialed) << dialed.error().message();
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_TRUE(accepted->remote.starts_with(c.prefix)) << accepted->remote;
    Exchange(*dialed, *accepted);
  }
}

TEST(TCPStreamLayer, CloseEndsAcceptAndDialForGood) {
  auto layer = NewTCPStreamLayer("127.0.0.1:0");
  ASSERT_TRUE(layer);
  const std::string addr = (*layer)->Addr();
  Result<Conn> accepted = Fail("not run");
  std::thread t([&] { accepted = (*layer)->Accept(); });
  // The pause gives the thread time to get inside Accept, so Close is tested against a blocked
  // call rather than one that has not started yet.
  std::this_thread::sleep_for(50ms);  // let Accept block
  EXPECT_FALSE((*layer)->Closed());
  ASSERT_TRUE((*layer)->Close());
  t.join();  // a blocked Accept returns
  ASSERT_FALSE(accepted);
  EXPECT_NE(accepted.error().message().find("use of closed network connection"), std::string::npos);
  EXPECT_TRUE((*layer)->Closed());
  EXPECT_FALSE((*layer)->Accept());  // and every later one at once
  EXPECT_TRUE((*layer)->Close());    // closing twice is fine
  // Dial on the closed layer fails as well.
  EXPECT_FALSE((*layer)->Dial(addr, 1s));

  // Nothing listens there any more.
  auto other = NewTCPStreamLayer("127.0.0.1:0");
  ASSERT_TRUE(other);
  // The closed layer's own Dial failure proves nothing about the port, so a fresh layer checks
  // that the old port now refuses connections.
  auto refused = (*other)->Dial(addr, 1s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("refused"), std::string::npos) << refused.error().message();
}

TEST(TCPStreamLayer, RefusesBadAndUnadvertisableAddresses) {
  struct Case {
    const char* bind;
    const char* want;
  };
  // Each bind string must fail at construction with the fragment shown. The wildcard forms parse,
  // but are rejected because no peer can be told to dial an unspecified or empty host.
  const Case cases[] = {
      {"127.0.0.1", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[::1:80", "missing ']' in address"},
      {"::1:80", "too many colons in address"},
      {"127.0.0.1:99999", "invalid port"},
      {"127.0.0.1:http", "invalid port"},
      {"127.0.0.1:", "invalid port"},
      {"0.0.0.0:0", "local bind address is not advertisable"},
      {":0", "local bind address is not advertisable"},
  };
  for (const auto& c : cases) {
    auto layer = NewTCPStreamLayer(c.bind);
    ASSERT_FALSE(layer) << c.bind;
    EXPECT_NE(layer.error().message().find(c.want), std::string::npos)
        << c.bind << ": " << layer.error().message();
  }
}

// A connected, non-blocking socket pair.
std::pair<UniqueFd, UniqueFd> Pair() {
  int fds[2];
  // The preamble functions take plain fds, so a Unix stream pair is enough for them. SOCK_NONBLOCK
  // makes reads return at once when no data is there.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Deadline two seconds from now, long enough that a working read or write never reaches it.
auto Soon() { return std::chrono::steady_clock::now() + 2s; }

TEST(Preamble, RoundTripsIdAndAddress) {
  auto [a, b] = Pair();
  const Preamble in{0x0123456789abcdefULL, "[::1]:8301"};
  // The last argument is the cancel fd. -1 passes none; the cancel test below passes a pipe there
  // instead.
  ASSERT_TRUE(WritePreamble(a.get(), in, Soon(), -1));
  auto out = ReadPreamble(b.get(), Soon(), -1);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->id, in.id);
  EXPECT_EQ(out->address, in.address);
  // Big-endian ID right after the magic and version.
  const Bytes enc = EncodePreamble(in);
  ASSERT_GE(enc.size(), 15u);
  EXPECT_EQ(std::string(enc.begin(), enc.begin() + 4), "TVKR");
  EXPECT_EQ(enc[5], 0x01);
  EXPECT_EQ(enc[12], 0xef);
}

TEST(Preamble, RefusesMalformedInput) {
  // Each case corrupts one byte of a valid encoding. Byte 0 is the magic and 4 the version. Byte
  // 14 carries the length of the 11-byte address, so writing 0 there gives length 0. Byte 15 is
  // the first address character.
  auto valid = EncodePreamble({7, "127.0.0.1:1"});
  auto with = [&](std::size_t i, std::uint8_t v) {
    Bytes b = valid;
    b[i] = v;
    return b;
  };
  Bytes zeroID = valid;
  for (std::size_t i = 5; i < 13; ++i) zeroID[i] = 0;
  // EncodePreamble accepts an address one byte over kMaxPreambleAddress; the reader is what
  // rejects it.
  Bytes longAddr = EncodePreamble({7, std::string(kMaxPreambleAddress + 1, 'a')});
  struct Case {
    const char* name;
    Bytes data;
    const char* want;
  };
  const Case cases[] = {
      {"wrong magic", with(0, 'X'), "not a tavik raft connection"},
      {"unknown version", with(4, 2), "unsupported version 2"},
      {"server id 0", zeroID, "server id 0"},
      {"empty address", with(14, 0), "bad address length 0"},
      {"address too long", longAddr, "bad address length"},
      {"control byte in address", with(15, '\n'), "not printable"},
      {"cut short", Bytes(valid.begin(), valid.end() - 3), "connection closed by peer"},
  };
  for (const auto& c : cases) {
    auto [a, b] = Pair();
    ASSERT_EQ(::send(a.get(), c.data.data(), c.data.size(), 0), static_cast<ssize_t>(c.data.size()));
    // Closing the writer makes the reader see end of stream. The short input therefore ends in
    // "connection closed by peer" at once instead of waiting out the deadline.
    a.reset();  // the peer goes away after writing
    auto out = ReadPreamble(b.get(), Soon(), -1);
    ASSERT_FALSE(out) << c.name;
    EXPECT_NE(out.error().message().find(c.want), std::string::npos) << c.name << ": " << out.error().message();
  }
  // An invalid fd makes WritePreamble fail.
  EXPECT_FALSE(WritePreamble(-1, {7, ""}, Soon(), -1));
}

TEST(Preamble, SilentPeerTimesOutAndCancelStopsTheWait) {
  auto [a, b] = Pair();
  // Nothing is ever written on a, so the read runs until the 100 ms deadline.
  auto out = ReadPreamble(b.get(), std::chrono::steady_clock::now() + 100ms, -1);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("i/o timeout"), std::string::npos) << out.error().message();

  // The read end of a pipe serves as the cancel fd. The thread writes one byte to it after 50 ms
  // to wake the blocked read.
  int cancel[2];
  ASSERT_EQ(::pipe(cancel), 0);
  UniqueFd cr(cancel[0]), cw(cancel[1]);
  const auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::write(cw.get(), "x", 1), 1);
  });
  out = ReadPreamble(b.get(), std::chrono::steady_clock::now() + 10s, cr.get());
  t.join();
  ASSERT_FALSE(out);
  // Far under the 10 s deadline, which shows that the cancel byte, not the timeout, ended the
  // read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(out.error().message().find("transport closed"), std::string::npos) << out.error().message();
}

}  // namespace
}  // namespace tavik::cluster
