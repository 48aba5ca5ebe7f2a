// IP addresses, CIDR prefixes and host:port texts. Only literal addresses are
// handled here; nothing resolves names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace tavik {

// IP is an IPv4 (4 bytes) or IPv6 (16 bytes) address, or no address at all
// (default-constructed, printed as "<nil>"). An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) is the same address as its IPv4 form: the two compare
// equal, and both print in dotted form.
class IP {
 public:
  IP() = default;
  static IP V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IP From16(const std::array<std::uint8_t, 16>& bytes);
  // From raw bytes: 4 or 16 of them, anything else gives no value.
  static std::optional<IP> FromBytes(ByteView bytes);

  bool empty() const { return len_ == 0; }
  // The bytes as stored: 4 for an address parsed from dotted IPv4, 16 for one
  // parsed from IPv6 text (IPv4-mapped included), none when empty.
  ByteView bytes() const { return {bytes_.data(), len_}; }

  // True for an IPv4 address, stored in 4 bytes or IPv4-mapped in 16.
  bool Is4() const { return To4().has_value(); }
  // The 4-byte form of an IPv4 address; none for other IPv6 addresses.
  std::optional<std::array<std::uint8_t, 4>> To4() const;
  // The 16-byte form (IPv4 as ::ffff:a.b.c.d); none when empty.
  std::optional<std::array<std::uint8_t, 16>> To16() const;

  // Dotted decimal for IPv4 (and IPv4-mapped), RFC 5952 text for IPv6:
  // lower-case hexadecimal, leading zeros dropped, the longest run of two or
  // more zero groups (the first of equal runs) written as "::".
  std::string String() const;

  // 127.0.0.0/8 (also IPv4-mapped) or ::1.
  bool IsLoopback() const;
  // 0.0.0.0 (also IPv4-mapped) or ::.
  bool IsUnspecified() const;

  friend bool operator==(const IP& a, const IP& b);

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::uint8_t len_ = 0;
};

// ParseIP reads a literal IPv4 address in dotted decimal (four fields, no
// leading zeros) or an IPv6 address (with "::" and an optional trailing
// dotted IPv4 part). Zones ("fe80::1%eth0") are refused. Fails with
// "invalid IP address: TEXT".
Result<IP> ParseIP(std::string_view text);

// CIDR is an address prefix such as 10.0.0.0/8 or 2001:db8::/32.
class CIDR {
 public:
  // The network address (host bits cleared) and the prefix length.
  const IP& ip() const { return ip_; }
  int bits() const { return bits_; }
  // "10.0.0.0/8".
  std::string String() const;

  // Contains reports whether ip lies in the prefix. IPv4 addresses match
  // IPv4 prefixes whether stored in 4 bytes or IPv4-mapped; an IPv6 prefix
  // only matches IPv4 addresses when its network is IPv4-mapped itself
  // (::ffff:0:0/96 holds every IPv4 address).
  bool Contains(const IP& ip) const;

 private:
  friend Result<CIDR> ParseCIDR(std::string_view text);
  IP ip_;
  int bits_ = 0;
  int family_bits_ = 0;  // 32 for a prefix written as IPv4, 128 for IPv6
};

// ParseCIDR reads "ADDRESS/BITS" (BITS decimal, at most 32 for an IPv4
// address and 128 for IPv6). Fails with "invalid CIDR address: TEXT".
Result<CIDR> ParseCIDR(std::string_view text);

struct HostPort {
  std::string host;
  std::string port;
};

// SplitHostPort splits "host:port", "[host]:port" or "[host%zone]:port" into
// host (without brackets) and port. Errors read "address TEXT: missing port
// in address", "... too many colons in address", "... missing ']' in
// address", "... unexpected '[' in address" or "... unexpected ']' in
// address". The port is not checked, and may be empty ("host:").
Result<HostPort> SplitHostPort(std::string_view hostport);

// JoinHostPort puts host and port together, in brackets when the host holds
// a colon (an IPv6 literal): "[::1]:8200".
std::string JoinHostPort(std::string_view host, std::string_view port);

// IsLoopbackLiteral is true only when host is a literal IP address (without
// brackets or port) in 127.0.0.0/8, its IPv4-mapped form, or ::1. Names,
// "localhost" included, are never resolved and give false, as does "".
bool IsLoopbackLiteral(std::string_view host);

}  // namespace tavik
