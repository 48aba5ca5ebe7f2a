/*
 * Tests CheckURL, which accepts https URLs to any host and http URLs only to a literal loopback
 * address, and answers each refusal with a message quoting the URL. Also tests loopbackHost, which
 * decides what counts as such an address.
 */
#include "autounseal/checkurl.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace tavik::autounseal {
namespace {

TEST(CheckURL, Table) {
  // Shared tail of the cleartext refusal; each case puts the quoted URL in front.
  const std::string cleartext =
      " must be an https:// URL: a credential must not cross the network in cleartext (http:// is allowed only "
      "to a literal loopback address: 127.0.0.0/8 or ::1)";
  struct Case {
    std::string url;
    std::string error;  // empty: accepted; "!" prefix: message starts with the rest
  };
  const std::vector<Case> cases = {
      {"https://vault.example.com:8200", ""},
      {"HTTPS://10.0.0.8", ""},
      {"https://[2001:db8::1]:8200/v1", ""},
      {"http://127.0.0.1:8200", ""},
      {"http://127.9.8.7", ""},
      {"http://[::1]:8200", ""},
      {"http://[::ffff:127.0.0.1]:8200", ""},
      {"HTTP://127.0.0.1", ""},
      {"http://localhost:8200", Quote("http://localhost:8200") + cleartext},
      {"http://10.0.0.1:8200", Quote("http://10.0.0.1:8200") + cleartext},
      {"http://[::2]:8200", Quote("http://[::2]:8200") + cleartext},
      {"http://128.0.0.1", Quote("http://128.0.0.1") + cleartext},
      {"ftp://127.0.0.1", Quote("ftp://127.0.0.1") + cleartext},
      {"localhost:8200", Quote("localhost:8200") + " has no host"},
      {"", "\"\" has no host"},
      {"https://", "\"https://\" has no host"},
      {"/v1/sys/health", "\"/v1/sys/health\" has no host"},
      {"127.0.0.1:8200", "!\"127.0.0.1:8200\" is not a usable URL: "},
      {"http://[::1", "!\"http://[::1\" is not a usable URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = CheckURL(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else if (c.error[0] == '!') {
      ASSERT_FALSE(st);
      // Only the prefix is pinned down; the rest of the message is not compared.
      EXPECT_TRUE(st.error().message().starts_with(c.error.substr(1))) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(LoopbackHost, OnlyLiteralLoopbackAddresses) {
  for (const char* h : {"127.0.0.1", "127.255.255.254", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(loopbackHost(h)) << h;
  for (const char* h : {"", "localhost", "[::1]", "10.0.0.1", "::", "0.0.0.0", "127.0.0.1:80", "127.1"}) {
    EXPECT_FALSE(loopbackHost(h)) << h;
  }
}

}  // namespace
}  // namespace tavik::autounseal
