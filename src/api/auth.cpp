/*
 * Checks bearer tokens against SHA-256 digests read from a hashes file. LoadAdminAuth turns the
 * file into the digest list that AdminAuth keeps, HashToken gives the hex text that one line of
 * that file holds, and Check hashes each presented token and compares it with every stored digest.
 */
#include "api/auth.h"

#include "base/encoding.h"
#include "base/format.h"
#include "base/ossl.h"
#include "base/strings.h"
#include "base/wipe.h"
#include "privfile/privfile.h"

namespace tavik::api {

namespace {

// Longest line accepted, measured after a trailing '\r' is dropped and before blanks are trimmed.
constexpr std::size_t kMaxLine = 65536;

AdminAuth::Digest Sha256(std::string_view data) {
  AdminAuth::Digest d{};
  ossl::Sha256Into(AsBytes(data), d);
  return d;
}

}  // namespace

std::string HashToken(std::string_view token) {
  const auto d = Sha256(token);
  return HexEncode(ByteView(d));
}

std::optional<pki::Actor> AdminAuth::Check(std::optional<std::string_view> authorization) const {
  if (!authorization) return std::nullopt;
  const std::string_view h = *authorization;
  constexpr std::string_view kPrefix = "Bearer ";
  // The scheme match is case-sensitive, so "bearer x" is refused.
  if (h.size() < kPrefix.size() || h.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view token = h.substr(kPrefix.size());
  if (token.empty()) return std::nullopt;

  auto digest = Sha256(token);
  // The loops only OR into diff and matched and never exit early, so every stored digest is read
  // in full.
  unsigned matched = 0;
  for (const Digest& stored : hashes_) {
    unsigned diff = 0;
    for (std::size_t b = 0; b < digest.size(); ++b) diff |= static_cast<unsigned>(stored[b] ^ digest[b]);
    matched |= static_cast<unsigned>(diff == 0);
  }
  std::optional<pki::Actor> out;
  // The actor's second field is the first 6 digest bytes as 12 hex digits.
  if (matched != 0) out = pki::Actor{"admin", HexEncode(ByteView(digest.data(), 6))};
  // The computed digest is zeroed before returning, matched or not.
  wipe::Bytes(std::span<std::uint8_t>(digest));
  return out;
}

Result<AdminAuth> LoadAdminAuth(const std::string& path) {
  auto content = privfile::Read(path);
  if (!content) return Fail(std::move(content.error()));
  const std::string_view text = content->view();

  std::vector<AdminAuth::Digest> hashes;
  std::size_t pos = 0;
  int lineNo = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = last ? text.size() : end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      return Fail(Errorf("%s: %w", path, Error(Sprintf("line %d is longer than %d bytes", lineNo, kMaxLine))));
    }
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    auto raw = HexDecode(line);
    // A line must decode to exactly 32 bytes, that is 64 hex digits; any other line fails the
    // whole load and names the line.
    if (!raw || raw->size() != 32) return Fail(Errorf("%s line %d: expected a hex SHA-256", path, lineNo));
    AdminAuth::Digest d{};
    std::copy(raw->begin(), raw->end(), d.begin());
    hashes.push_back(d);
  }
  // A file holding only blanks and comments is refused, so this never builds an AdminAuth with no
  // digests.
  if (hashes.empty()) return Fail(path + ": no token hashes");
  return AdminAuth(std::move(hashes));
}

}  // namespace tavik::api
