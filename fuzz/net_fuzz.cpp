// Fuzzes the address parsers: a parsed IP prints to a text that parses to
// the same address; a parsed CIDR prints to a text that parses to the same
// prefix, which contains its own network address; SplitHostPort's parts
// reassemble into a text that splits the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "base/net.h"

using tavik::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto ip = ParseIP(text)) {
    Check(!ip->empty());
    const std::string s = ip->String();
    auto back = ParseIP(s);
    Check(back.has_value() && *back == *ip);
    Check(back->String() == s);
    Check(ip->Is4() == (ip->To4().has_value()));
    auto from = IP::FromBytes(ip->bytes());
    Check(from.has_value() && *from == *ip);
  }

  if (auto c = ParseCIDR(text)) {
    const std::string s = c->String();
    auto back = ParseCIDR(s);
    Check(back.has_value());
    Check(back->ip() == c->ip() && back->bits() == c->bits());
    Check(back->String() == s);
    Check(c->Contains(c->ip()));
  }

  if (auto hp = SplitHostPort(text)) {
    const std::string joined = JoinHostPort(hp->host, hp->port);
    auto again = SplitHostPort(joined);
    Check(again.has_value() && again->host == hp->host && again->port == hp->port);
  }
  return 0;
}
