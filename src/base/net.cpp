/*
 * Parses and prints literal IPv4 and IPv6 addresses, CIDR prefixes and host:port texts. IP holds
 * up to 16 bytes with a length of 0, 4 or 16. To4 and To16 convert between the 4-byte form and the
 * ::ffff:a.b.c.d mapped form. Equality, String, IsLoopback and Contains all go through them, so
 * either storage acts as the same address. ParseIP chooses a parser by whichever of '.' or ':'
 * comes first, and ParseV6 reuses the IPv4 field parser for a trailing dotted part. ParseCIDR
 * builds on ParseIP and clears host bits with ApplyMask, which Contains also uses to compare.
 */
#include "base/net.h"

#include <algorithm>

#include "base/format.h"

namespace tavik {

namespace {

// The first twelve bytes of an IPv4-mapped IPv6 address: ten zero bytes, then two 0xff bytes.
constexpr std::array<std::uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Dotted decimal IPv4: exactly four fields of 1-3 digits, each at most 255,
// without leading zeros (so "010.0.0.1" is not read as octal anywhere).
bool ParseV4Fields(std::string_view s, std::uint8_t* out) {
  unsigned val = 0;
  int digits = 0;
  int pos = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // A lone '0' so far means any further digit would be a leading zero, so "0" passes but "01"
      // fails.
      if (digits == 1 && val == 0) return false;  // leading zero
      val = val * 10 + static_cast<unsigned>(c - '0');
      ++digits;
      // Checked after every digit, so val never grows far before rejection; "256" fails on its
      // third digit.
      if (val > 255) return false;
    } else if (c == '.') {
      // Refuses a dot at either end or right after another dot, so every field has at least one
      // digit.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') return false;
      // A fourth dot would store into out[4], so it is refused before the store.
      if (pos == 3) return false;
      out[pos++] = static_cast<std::uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  // Exactly three dots must have been seen, and the last field needs a digit.
  if (pos < 3 || digits == 0) return false;
  out[3] = static_cast<std::uint8_t>(val);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups are stored left to right from byte 0, and the byte index where "::" appears is recorded.
// At the end, the bytes after it are shifted to the right end and the gap is zeroed. Example
// "1::2": 1 goes to bytes 0-1, ellipsis=2, 2 goes to bytes 2-3 and i=4. Then n=12, bytes 2-3 move
// to 14-15, and bytes 2..13 become zero.
bool ParseV6(std::string_view s, std::array<std::uint8_t, 16>& ip) {
  ip.fill(0);
  int ellipsis = -1;  // byte index where "::" stands
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;  // "::"
  }
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int h = HexDigit(s[off]);
      if (h < 0) break;
      // Reaching a hex digit at off 4 means the group has five digits.
      if (off > 3) return false;  // more than four digits in a group
      acc = (acc << 4) | static_cast<std::uint32_t>(h);
    }
    if (off == 0) return false;  // a group needs at least one digit

    // The digits already read as hex are dropped, and the whole remainder is reparsed as dotted
    // decimal, which also refuses hex letters there.
    if (off < s.size() && s[off] == '.') {
      // Trailing dotted IPv4 part, in place of the last two groups.
      if (ellipsis < 0 && i != 12) return false;
      // With "::", this keeps the four IPv4 bytes inside ip.
      if (i + 4 > 16) return false;
      if (!ParseV4Fields(s, ip.data() + i)) return false;
      s = {};
      i += 4;
      break;
    }
    ip[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(acc >> 8);
    ip[static_cast<std::size_t>(i) + 1] = static_cast<std::uint8_t>(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;
    // A colon after a group must be followed by more text, so "1:" fails.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    // The size check above guarantees s is not empty after dropping one colon.
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // The loop stops at 16 bytes, so any leftover text means more than eight groups.
  if (!s.empty()) return false;  // trailing text after 8 groups

  if (i < 16) {
    if (ellipsis < 0) return false;  // too few groups
    const int n = 16 - i;
    // Copies from the high end downward, so the overlapping move never overwrites bytes still to
    // be moved.
    for (int j = i - 1; j >= ellipsis; --j) {
      ip[static_cast<std::size_t>(j + n)] = ip[static_cast<std::size_t>(j)];
    }
    std::fill_n(ip.begin() + ellipsis, n, std::uint8_t{0});
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

// Writes v without leading zeros. This is right for values below 1000, and callers pass single
// bytes.
void AppendDecimal(std::string& out, unsigned v) {
  if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
  if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Prints a 16-bit group in lower-case hex without leading zeros; shift 0 always prints, so zero
// gives "0".
void AppendHex16(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (v >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      out.push_back(kHex[d]);
      started = true;
    }
  }
}

// Mask of `bits` leading one bits over n bytes.
void ApplyMask(std::uint8_t* b, std::size_t n, int bits) {
  for (std::size_t k = 0; k < n; ++k) {
    // keep is how many leading bits of byte k survive. Example bits=20: bytes 0 and 1 keep 8, byte
    // 2 keeps 4 (0xFF00>>4 has low byte 0xF0), and byte 3 keeps 0.
    const int keep = std::clamp(bits - static_cast<int>(k) * 8, 0, 8);
    const auto mask = static_cast<std::uint8_t>(0xFF00u >> keep);
    b[k] = static_cast<std::uint8_t>(b[k] & mask);
  }
}

}  // namespace

IP IP::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IP ip;
  ip.bytes_[0] = a;
  ip.bytes_[1] = b;
  ip.bytes_[2] = c;
  ip.bytes_[3] = d;
  ip.len_ = 4;
  return ip;
}

IP IP::From16(const std::array<std::uint8_t, 16>& bytes) {
  IP ip;
  ip.bytes_ = bytes;
  ip.len_ = 16;
  return ip;
}

std::optional<IP> IP::FromBytes(ByteView bytes) {
  if (bytes.size() != 4 && bytes.size() != 16) return std::nullopt;
  IP ip;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  ip.len_ = static_cast<std::uint8_t>(bytes.size());
  return ip;
}

std::optional<std::array<std::uint8_t, 4>> IP::To4() const {
  if (len_ == 4) return std::array<std::uint8_t, 4>{bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
  // A 16-byte address counts as IPv4 only when it carries the mapped prefix.
  if (len_ == 16 && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin())) {
    return std::array<std::uint8_t, 4>{bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
  }
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 16>> IP::To16() const {
  if (len_ == 16) return bytes_;
  if (len_ == 4) {
    std::array<std::uint8_t, 16> out{};
    std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), out.begin());
    std::copy_n(bytes_.begin(), 4, out.begin() + 12);
    return out;
  }
  return std::nullopt;
}

std::string IP::String() const {
  if (len_ == 0) return "<nil>";
  std::string out;
  if (auto v4 = To4()) {
    for (std::size_t k = 0; k < 4; ++k) {
      if (k > 0) out.push_back('.');
      AppendDecimal(out, (*v4)[k]);
    }
    return out;
  }
  unsigned groups[8];
  // Each group is read big-endian from two bytes.
  for (std::size_t g = 0; g < 8; ++g) groups[g] = unsigned{bytes_[2 * g]} << 8 | bytes_[2 * g + 1];
  // Longest run of at least two zero groups; the first wins a tie.
  int zero_start = -1;
  // Starting at 1 means only runs of two or more are taken, and the strict '>' keeps the first of
  // equal runs. Example: in 1,0,0,2,0,0,3,4 the run at group 1 wins.
  int zero_len = 1;
  for (int g = 0; g < 8; ++g) {
    int e = g;
    while (e < 8 && groups[e] == 0) ++e;
    if (e - g > zero_len) {
      zero_start = g;
      zero_len = e - g;
    }
  }
  for (int g = 0; g < 8; ++g) {
    if (g == zero_start) {
      out += "::";
      // Skips the rest of the run; the loop's ++g then lands on the group after it.
      g += zero_len - 1;
      continue;
    }
    // The group right after "::" gets no colon. With no run, zero_start+zero_len is 0, which g>0
    // already excludes.
    if (g > 0 && g != zero_start + zero_len) out.push_back(':');
    AppendHex16(out, groups[g]);
  }
  return out;
}

bool IP::IsLoopback() const {
  // To4 comes first, so a mapped ::ffff:127.x.y.z counts as loopback.
  if (auto v4 = To4()) return (*v4)[0] == 127;
  if (len_ != 16) return false;
  for (std::size_t k = 0; k < 15; ++k) {
    if (bytes_[k] != 0) return false;
  }
  return bytes_[15] == 1;
}

bool IP::IsUnspecified() const {
  if (auto v4 = To4()) return *v4 == std::array<std::uint8_t, 4>{};
  if (len_ != 16) return false;
  return bytes_ == std::array<std::uint8_t, 16>{};
}

bool operator==(const IP& a, const IP& b) {
  if (a.len_ == 0 || b.len_ == 0) return a.len_ == b.len_;
  return a.To16() == b.To16();
}

Result<IP> ParseIP(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("invalid IP address: %s", text)); };
  for (const char c : text) {
    if (c == '.') {
      std::uint8_t b[4];
      if (!ParseV4Fields(text, b)) return bad();
      return IP::V4(b[0], b[1], b[2], b[3]);
    }
    if (c == ':') {
      std::array<std::uint8_t, 16> b;
      if (!ParseV6(text, b)) return bad();
      return IP::From16(b);
    }
    if (c == '%') break;  // a zone without an address, or a stray sign
  }
  return bad();
}

std::string CIDR::String() const { return ip_.String() + "/" + std::to_string(bits_); }

bool CIDR::Contains(const IP& ip) const {
  if (ip.empty() || ip_.empty()) return false;
  // Compare in the 4-byte form when both sides are IPv4; an IPv6 prefix
  // whose network is IPv4-mapped keeps the part of its mask past 96 bits.
  if (auto net4 = ip_.To4()) {
    const auto x = ip.To4();
    if (!x) return false;
    const int bits = family_bits_ == 32 ? bits_ : std::max(0, bits_ - 96);
    auto a = *net4;
    auto b = *x;
    ApplyMask(a.data(), 4, bits);
    ApplyMask(b.data(), 4, bits);
    return a == b;
  }
  // An IPv6 prefix whose network is not mapped never holds an IPv4 address, in either storage.
  if (ip.Is4()) return false;
  // Both sides are non-empty here, so To16 always has a value.
  auto a = *ip_.To16();
  auto b = *ip.To16();
  ApplyMask(a.data(), 16, bits_);
  ApplyMask(b.data(), 16, bits_);
  return a == b;
}

Result<CIDR> ParseCIDR(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("invalid CIDR address: %s", text)); };
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return bad();
  const std::string_view mask = text.substr(slash + 1);
  int bits = 0;
  if (mask.empty()) return bad();
  for (const char c : mask) {
    if (c < '0' || c > '9') return bad();
    bits = std::min(bits * 10 + (c - '0'), 1000);  // stays out of range, never overflows
  }
  const int family_bits = ip->bytes().size() == 4 ? 32 : 128;
  if (bits > family_bits) return bad();
  CIDR out;
  out.bits_ = bits;
  out.family_bits_ = family_bits;
  if (family_bits == 32) {
    // A 4-byte address always converts with To4.
    auto b = *ip->To4();
    ApplyMask(b.data(), 4, bits);
    out.ip_ = IP::V4(b[0], b[1], b[2], b[3]);
  } else {
    auto b = *ip->To16();
    ApplyMask(b.data(), 16, bits);
    out.ip_ = IP::From16(b);
  }
  return out;
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto addr_err = [&](std::string_view why) {
    if (hostport.empty()) return Fail(std::string(why));
    return Fail(Errorf("address %s: %s", hostport, why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The port starts after the last colon.
  const std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addr_err(kMissingPort);

  std::string_view host;
  std::size_t j = 0;
  std::size_t k = 0;
  // rfind found a colon, so hostport is not empty and index 0 exists.
  if (hostport[0] == '[') {
    // The first ']' must stand just before the last ':'.
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addr_err("missing ']' in address");
    if (end + 1 == hostport.size()) return addr_err(kMissingPort);
    // Example "[::1]x:80" fails with a missing port, because 'x' follows ']'. "[::1]:80:90" fails
    // with too many colons.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addr_err(kTooManyColons);
      return addr_err(kMissingPort);
    }
    // j and k make the stray-bracket checks below start just after the opening and the closing
    // bracket.
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addr_err(kTooManyColons);
  }
  // Without brackets j and k are 0, so any '[' or ']' anywhere fails.
  if (hostport.find('[', j) != std::string_view::npos) return addr_err("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addr_err("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // The three extra bytes hold two brackets and a colon.
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.push_back('[');
    out += host;
    out += "]:";
  } else {
    out += host;
    out.push_back(':');
  }
  out += port;
  return out;
}

bool IsLoopbackLiteral(std::string_view host) {
  auto ip = ParseIP(host);
  // ParseIP refuses brackets, ports, zones and names, so all of these give false.
  return ip.has_value() && ip->IsLoopback();
}

}  // namespace tavik
