// Admin authentication: bearer tokens checked against the SHA-256 digests
// listed in an operator-written hashes file. Tokens themselves are never
// stored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pki/actor.h"

namespace tavik::api {

// HashToken is the SHA-256 of the token as 64 lower-case hex digits.
std::string HashToken(std::string_view token);

class AdminAuth {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  explicit AdminAuth(std::vector<Digest> hashes) : hashes_(std::move(hashes)) {}

  // Check authenticates the value of a request's first Authorization header
  // (nullopt when the request has none). It compares the token's digest with
  // every stored digest over all bytes, so the time taken does not depend on
  // which digest matched or how much of it did.
  std::optional<pki::Actor> Check(std::optional<std::string_view> authorization) const;

  const std::vector<Digest>& hashes() const { return hashes_; }

 private:
  std::vector<Digest> hashes_;
};

// LoadAdminAuth reads the hashes file (owner-only): one hex SHA-256 per line,
// blank lines and lines starting with '#' skipped.
Result<AdminAuth> LoadAdminAuth(const std::string& path);

}  // namespace tavik::api
