/*
 * Tests IP parsing, canonical printing and equality, CIDR parsing and membership, host:port
 * splitting and joining, and the check for literal loopback addresses. Dotted input gives a 4-byte
 * IP and any colon form gives 16 bytes. An IPv4-mapped address still compares equal to, and tests
 * as, its IPv4 form. Parsing is strict and accepts one spelling only: no leading zeros, short
 * forms, zones, brackets or whitespace. Each failure message is a fixed prefix followed by the raw
 * input.
 */
#include "base/net.h"

#include <gtest/gtest.h>

#include <string>

namespace tavik {
namespace {

// A failed parse is recorded, but the test goes on with a default IP, so later checks fail instead
// of reading an empty result.
IP MustParse(std::string_view text) {
  auto ip = ParseIP(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(IP());
}

TEST(ParseIPTest, Valid) {
  struct Case {
    const char* text;
    const char* canonical;
    std::size_t size;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", 4},
      {"0.0.0.0", "0.0.0.0", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"10.0.100.9", "10.0.100.9", 4},
      {"::1", "::1", 16},
      {"::", "::", 16},
      {"0:0:0:0:0:0:0:0", "::", 16},
      {"0:0:0:0:0:0:0:1", "::1", 16},
      {"1:0:0:0:0:0:0:0", "1::", 16},
      {"1::", "1::", 16},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 16},
      {"2001:db8::1", "2001:db8::1", 16},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 16},
      {"ABCD:EF01::", "abcd:ef01::", 16},
      // The longest zero run is shortened; the first of two equal runs wins;
      // a single zero group stays.
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 16},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 16},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 16},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0", 16},
      {"fe80::1:2:3:4:5:6", "fe80:0:1:2:3:4:5:6", 16},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 16},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 16},
      // Embedded IPv4: mapped addresses print in dotted form.
      {"::ffff:1.2.3.4", "1.2.3.4", 16},
      {"::FFFF:127.0.0.1", "127.0.0.1", 16},
      {"::ffff:0:0", "0.0.0.0", 16},
      {"::1.2.3.4", "::102:304", 16},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 16},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 16},
      {"1::5:6:7:1.2.3.4", "1::5:6:7:102:304", 16},
  };
  // size is the length of bytes(), which is 16 for every colon form, even one printed in dotted
  // form.
  for (const auto& c : cases) {
    auto ip = ParseIP(c.text);
    ASSERT_TRUE(ip.has_value()) << c.text;
    EXPECT_EQ(ip->String(), c.canonical) << c.text;
    EXPECT_EQ(ip->bytes().size(), c.size) << c.text;
    // The canonical text parses to the same address.
    EXPECT_EQ(MustParse(c.canonical), *ip) << c.text;
  }
}

TEST(ParseIPTest, Invalid) {
  const std::string cases[] = {
      "",
      "1.2.3",
      "1.2.3.4.5",
      "256.0.0.1",
      "1.2.3.256",
      "1.2.3.1000",
      "01.2.3.4",
      "1.2.3.04",
      "00.0.0.0",
      "127.000.000.001",
      "0177.0.0.1",
      "0x7f.0.0.1",
      "127.1",
      "2130706433",
      "1..2.3",
      ".1.2.3",
      "1.2.3.",
      "1.2.3.4.",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1.2.3.-4",
      "1.2.3.4:80",
      "localhost",
      "example.com",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:",
      ":1:2:3:4:5:6:7",
      ":::",
      "1:::2",
      "1::2::3",
      "1:2:3:4:5:6:7::8",
      "1:2:3:4:5:6:7:8::",
      "12345::",
      "g::",
      ":1::",
      "1:",
      ":",
      "::1%lo0",
      "fe80::1%",
      "%",
      "%eth0",
      "[::1]",
      "::1.2.3",
      "::1.2.3.4.5",
      "::1.2.3.4:5",
      "::ffff:01.2.3.4",
      "1.2.3.4::",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5:1.2.3.4",
      "::1.2.3.4::",
      std::string("127.0.0.1\0", 10),
      "\xef\xbc\x91.2.3.4",  // a full-width digit
  };
  for (const auto& text : cases) {
    auto ip = ParseIP(text);
    // The streamed message runs only when the assertion fails, and then ip holds a value, so
    // ip->String() is safe to call there.
    ASSERT_FALSE(ip.has_value()) << text << " gave " << ip->String();
    EXPECT_EQ(ip.error().message(), "invalid IP address: " + text);
  }
}

TEST(IPTest, EqualityAndForms) {
  // Equality holds in both directions between an IPv4 address and its mapped form, but not for the
  // compatible form, and "::" is not 0.0.0.0. A default IP equals only another default IP and
  // prints "<nil>".
  const IP v4 = IP::V4(1, 2, 3, 4);
  const IP mapped = MustParse("::ffff:1.2.3.4");
  EXPECT_EQ(v4, mapped);
  EXPECT_EQ(mapped, v4);
  EXPECT_EQ(v4, MustParse("1.2.3.4"));
  EXPECT_NE(v4, MustParse("::102:304"));  // IPv4-compatible is not IPv4-mapped
  EXPECT_NE(v4, IP::V4(1, 2, 3, 5));
  EXPECT_NE(MustParse("::"), MustParse("0.0.0.0"));
  EXPECT_EQ(IP(), IP());
  EXPECT_NE(IP(), MustParse("0.0.0.0"));
  EXPECT_NE(MustParse("::"), IP());
  EXPECT_EQ(IP().String(), "<nil>");

  // To4 and To16 return optionals. A default IP has neither, and an IPv4 address gives the same 16
  // bytes as its mapped form.
  EXPECT_TRUE(mapped.Is4());
  EXPECT_FALSE(MustParse("::102:304").Is4());
  EXPECT_FALSE(IP().Is4());
  EXPECT_EQ(mapped.To4(), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(v4.To16(), mapped.To16());
  EXPECT_FALSE(MustParse("2001:db8::1").To4().has_value());
  EXPECT_FALSE(IP().To16().has_value());

  // FromBytes takes exactly 4 or 16 bytes, so 5 or 0 bytes fail.
  const std::uint8_t raw16[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  auto from = IP::FromBytes(ByteView(raw16));
  ASSERT_TRUE(from.has_value());
  EXPECT_EQ(from->String(), "2001:db8::1");
  const std::uint8_t raw4[4] = {192, 168, 1, 1};
  EXPECT_EQ(IP::FromBytes(ByteView(raw4))->String(), "192.168.1.1");
  EXPECT_FALSE(IP::FromBytes(ByteView(raw16, 5)).has_value());
  EXPECT_FALSE(IP::FromBytes(ByteView()).has_value());
}

TEST(IPTest, LoopbackAndUnspecified) {
  struct Case {
    const char* text;
    bool loopback;
    bool unspecified;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false},
      {"127.255.255.254", true, false},
      {"127.0.0.0", true, false},
      {"126.255.255.255", false, false},
      {"128.0.0.1", false, false},
      {"::1", true, false},
      {"0:0:0:0:0:0:0:1", true, false},
      {"::ffff:127.0.0.1", true, false},
      {"::ffff:127.8.9.10", true, false},
      {"::127.0.0.1", false, false},
      {"::2", false, false},
      {"1::1", false, false},
      {"::1:0", false, false},
      {"0.0.0.0", false, true},
      {"::", false, true},
      {"::ffff:0.0.0.0", false, true},
      {"0.0.0.1", false, false},
      {"10.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    const IP ip = MustParse(c.text);
    EXPECT_EQ(ip.IsLoopback(), c.loopback) << c.text;
    EXPECT_EQ(ip.IsUnspecified(), c.unspecified) << c.text;
  }
  // A default IP is neither loopback nor unspecified.
  EXPECT_FALSE(IP().IsLoopback());
  EXPECT_FALSE(IP().IsUnspecified());
}

TEST(CIDRTest, Parse) {
  struct Case {
    const char* text;
    const char* canonical;
    int bits;
  };
  // Bits after the prefix are cleared. For /23, the third octet keeps only its top 7 bits, so 1
  // becomes 0. For /12, 31 keeps its top 4 bits and becomes 16. For /60, 1234 becomes 1230, and
  // for /33, ffff becomes 8000. A leading zero is allowed in the prefix length ("08") but not in
  // the address.
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", 8},
      {"10.1.2.3/8", "10.0.0.0/8", 8},
      {"192.168.1.255/23", "192.168.0.0/23", 23},
      {"172.31.255.255/12", "172.16.0.0/12", 12},
      {"0.0.0.0/0", "0.0.0.0/0", 0},
      {"8.8.8.8/0", "0.0.0.0/0", 0},
      {"1.2.3.4/32", "1.2.3.4/32", 32},
      {"10.0.0.0/08", "10.0.0.0/8", 8},
      {"::1/128", "::1/128", 128},
      {"::/0", "::/0", 0},
      {"2001:db8::ff/32", "2001:db8::/32", 32},
      {"2001:db8:abcd:1234::/60", "2001:db8:abcd:1230::/60", 60},
      {"2001:db8:ffff::/33", "2001:db8:8000::/33", 33},
  };
  for (const auto& c : cases) {
    auto n = ParseCIDR(c.text);
    ASSERT_TRUE(n.has_value()) << c.text << ": " << n.error().message();
    EXPECT_EQ(n->String(), c.canonical) << c.text;
    EXPECT_EQ(n->bits(), c.bits) << c.text;
  }
}

TEST(CIDRTest, ParseErrors) {
  // The prefix length must fit the family, at most 32 for IPv4 and 128 for IPv6, with no sign,
  // space, second slash or zone. A huge length must fail instead of wrapping to a valid one.
  for (const char* text :
       {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/100", "::/129", "10.0.0.0/", "10.0.0.0/-1",
        "10.0.0.0/+8", "10.0.0.0/8/8", "10.0.0.0/ 8", "10.0.0.0/8 ", "10.0.0/8", "/8", "",
        "fe80::/10%eth0", "fe80::%eth0/10", "10.0.0.0/99999999999999999999", "010.0.0.0/8",
        "localhost/8"}) {
    auto n = ParseCIDR(text);
    ASSERT_FALSE(n.has_value()) << text << " gave " << n->String();
    EXPECT_EQ(n.error().message(), std::string("invalid CIDR address: ") + text);
  }
}

TEST(CIDRTest, Contains) {
  struct Case {
    const char* cidr;
    const char* ip;
    bool in;
  };
  // Membership needs matching families: an IPv4 prefix holds a mapped IPv4 address but not the
  // compatible form. In these cases ::/0 holds no IPv4 address, while prefixes inside
  // ::ffff:0:0/96 do.
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0", true},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"10.0.0.0/8", "::a01:203", false},
      {"10.0.0.0/9", "10.127.255.255", true},
      {"10.0.0.0/9", "10.128.0.0", false},
      {"192.168.0.0/23", "192.168.1.7", true},
      {"192.168.0.0/23", "192.168.2.0", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"127.0.0.0/8", "127.0.0.1", true},
      {"::1/128", "::1", true},
      {"::1/128", "::2", false},
      {"::1/128", "127.0.0.1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "1.2.3.4", false},  // an IPv6 prefix does not hold IPv4 addresses
      {"::ffff:0:0/96", "1.2.3.4", true},
      {"::ffff:0:0/96", "::ffff:1.2.3.4", true},
      {"::ffff:0:0/96", "::1", false},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"::ffff:10.0.0.0/104", "11.0.0.0", false},
  };
  for (const auto& c : cases) {
    auto n = ParseCIDR(c.cidr);
    ASSERT_TRUE(n.has_value()) << c.cidr;
    EXPECT_EQ(n->Contains(MustParse(c.ip)), c.in) << c.cidr << " " << c.ip;
  }
  // A default IP is in no network, not even one of length 0.
  EXPECT_FALSE(ParseCIDR("0.0.0.0/0")->Contains(IP()));
  EXPECT_FALSE(ParseCIDR("::/0")->Contains(IP()));
}

TEST(HostPortTest, Split) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  // The split is at the last colon. A host that contains colons must be bracketed, and the bracket
  // contents are taken as they are, without being checked as an IP. The host or port may be empty,
  // and the port need not be numeric.
  const Case cases[] = {
      {"localhost:http", "localhost", "http"},
      {"localhost:80", "localhost", "80"},
      {"localhost%lo0:80", "localhost%lo0", "80"},
      {"[localhost%lo0]:80", "localhost%lo0", "80"},
      {"127.0.0.1:", "127.0.0.1", ""},
      {"127.0.0.1:8200", "127.0.0.1", "8200"},
      {"[::1]:", "::1", ""},
      {"[::1]:8200", "::1", "8200"},
      {"[::1%lo0]:80", "::1%lo0", "80"},
      {"[::ffff:127.0.0.1]:1", "::ffff:127.0.0.1", "1"},
      {":", "", ""},
      {":80", "", "80"},
      {"[]:80", "", "80"},
      {"golang.org:https%foo", "golang.org", "https%foo"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    ASSERT_TRUE(hp.has_value()) << c.in << ": " << hp.error().message();
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
}

TEST(HostPortTest, SplitErrors) {
  struct Case {
    const char* in;
    const char* why;
  };
  // A host with no colon after it, or after its brackets, is missing a port. An unbracketed host
  // containing colons has too many colons. Unclosed or stray brackets get their own reasons, and
  // each message is "address <input>: <reason>".
  const Case cases[] = {
      {"golang.org", "missing port in address"},
      {"127.0.0.1", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[fe80::1%lo0]", "missing port in address"},
      {"[localhost%lo0]", "missing port in address"},
      {"localhost%lo0", "missing port in address"},
      {"::1", "too many colons in address"},
      {"::1:8200", "too many colons in address"},
      {"fe80::1%lo0", "too many colons in address"},
      {"fe80::1%lo0:80", "too many colons in address"},
      {"[foo:bar]", "missing port in address"},
      {"[foo:bar]baz", "missing port in address"},
      {"[foo]bar:baz", "missing port in address"},
      {"[foo]:[bar]:baz", "too many colons in address"},
      {"[::1:80", "missing ']' in address"},
      {"[foo]:[bar]baz", "unexpected '[' in address"},
      {"foo[bar]:baz", "unexpected '[' in address"},
      {"foo]bar:baz", "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    ASSERT_FALSE(hp.has_value()) << c.in;
    EXPECT_EQ(hp.error().message(), std::string("address ") + c.in + ": " + c.why);
  }
  // Empty input gets only the reason, without the "address" prefix used above.
  EXPECT_EQ(SplitHostPort("").error().message(), "missing port in address");
}

// Brackets are added only when the host contains a colon, and any zone stays inside them. Each
// joined pair must split back into its exact parts.
TEST(HostPortTest, Join) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", "8200"), "127.0.0.1:8200");
  EXPECT_EQ(JoinHostPort("::1", "8200"), "[::1]:8200");
  EXPECT_EQ(JoinHostPort("fe80::1%lo0", "80"), "[fe80::1%lo0]:80");
  EXPECT_EQ(JoinHostPort("example.com", "https"), "example.com:https");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  EXPECT_EQ(JoinHostPort("host", ""), "host:");
  for (const auto& [host, port] : {std::pair{"::1", "1"}, std::pair{"10.0.0.1", "8201"},
                                   std::pair{"name", "http"}, std::pair{"", ""},
                                   std::pair{"2001:db8::1", "443"}}) {
    auto back = SplitHostPort(JoinHostPort(host, port));
    ASSERT_TRUE(back.has_value()) << host;
    EXPECT_EQ(back->host, host);
    EXPECT_EQ(back->port, port);
  }
}

TEST(IsLoopbackLiteralTest, OnlyLiteralLoopbackAddresses) {
  // True only for text that ParseIP accepts and that is a loopback address. Names, brackets,
  // ports, zones, other IPv4 spellings, whitespace, a trailing dot and NUL bytes are all false.
  for (const char* yes : {"127.0.0.1", "127.1.2.3", "127.255.255.255", "::1", "0:0:0:0:0:0:0:1",
                          "::ffff:127.0.0.1", "::FFFF:127.0.0.2"}) {
    EXPECT_TRUE(IsLoopbackLiteral(yes)) << yes;
  }
  const std::string no[] = {
      "localhost", "LOCALHOST", "localhost.", "", "[::1]", "127.0.0.1:80", "[::1]:80",
      "127.1", "0177.0.0.1", "127.000.000.001", "2130706433", "0x7f000001", "::1%lo0",
      "127.0.0.1.", " 127.0.0.1", "127.0.0.1 ", "10.0.0.1", "::", "0.0.0.0", "::2",
      "::127.0.0.1", "128.0.0.1", "ip6-localhost", std::string("127.0.0.1\0", 10),
      std::string("\0" "127.0.0.1", 10),
  };
  for (const auto& host : no) EXPECT_FALSE(IsLoopbackLiteral(host)) << host;
}

}  // namespace
}  // namespace tavik
