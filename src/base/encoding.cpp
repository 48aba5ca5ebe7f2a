/*
 * Converts byte strings to and from lower-case hex and two base64 alphabets. Encoding walks the
 * input in 3-byte groups and turns each group into four characters. Decoding looks each byte up in
 * a 256-entry reverse table, built once per alphabet in a function-local static, and collects
 * sextets until four of them make three bytes. The standard form writes padding and requires it on
 * input, skipping CR and LF; the URL form neither writes nor accepts padding. Errors give the byte
 * offset in the input.
 */
#include "base/encoding.h"

#include <array>

#include "base/format.h"

namespace tavik {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Maps each byte value to its sextet index, or to -1 when the byte is not in the alphabet. Only
// the first 64 characters of the alphabet are read.
std::array<int, 256> ReverseTable(const char* alphabet) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

std::string Encode64(ByteView b, const char* alphabet, bool pad) {
  std::string out;
  // Each full or partial 3-byte group becomes 4 characters; for example, 4 bytes reserve 8.
  out.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8) | b[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = b.size() - i;
  // One leftover byte gives 12 bits, which make two characters, and two leftover bytes give three
  // characters; for example, the single byte 'M' encodes to "TQ", followed by "==" when padding.
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{b[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

Error Illegal(std::size_t pos) { return Errorf("illegal base64 data at input byte %d", pos); }

// Decodes base64; with pad the input must be padded to a multiple of four.
// Positions in errors count from the start of the input, as written.
Result<Bytes> Decode64(std::string_view s, const std::array<int, 256>& table, bool pad) {
  Bytes out;
  out.reserve(s.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int nacc = 0;      // sextets in acc
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // Line breaks are skipped only in the padded form, so the URL form rejects them as illegal
    // bytes.
    if (pad && (c == '\r' || c == '\n')) continue;
    // Sextet decoding stops at the first '='; the rest of the input from there is checked after
    // the loop.
    if (c == '=') break;
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return Fail(Illegal(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++nacc == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      nacc = 0;
    }
  }
  // A lone leftover sextet holds only 6 bits, which is not enough for a byte. The error points at
  // the last byte read, or at the '=' that ended the data.
  if (nacc == 1) return Fail(Illegal(i == s.size() ? i - 1 : i));
  if (i < s.size()) {
    // Padding: only allowed after 2 or 3 sextets, and must complete the quantum.
    if (!pad || nacc < 2) return Fail(Illegal(i));
    // Two sextets need "==" and three need "=", with line breaks allowed between them; anything
    // other than CR or LF after the padding is illegal.
    const std::size_t need = nacc == 2 ? 2 : 1;
    std::size_t got = 0;
    std::size_t j = i;
    for (; j < s.size() && got < need; ++j) {
      if (s[j] == '\r' || s[j] == '\n') continue;
      if (s[j] != '=') return Fail(Illegal(j));
      ++got;
    }
    if (got < need) return Fail(Illegal(s.size()));
    for (; j < s.size(); ++j) {
      if (s[j] != '\r' && s[j] != '\n') return Fail(Illegal(j));
    }
  } else if (pad && nacc != 0) {
    return Fail(Illegal(s.size()));
  }
  // The bits below the last full byte must be zero, so each byte string has exactly one accepted
  // encoding. For example, two sextets hold 12 bits: the top 8 form the byte and the low 4 must be
  // 0.
  if (nacc == 2) {
    if ((acc & 0xF) != 0) return Fail(Illegal(i == 0 ? 0 : i - 1));
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (nacc == 3) {
    if ((acc & 0x3) != 0) return Fail(Illegal(i == 0 ? 0 : i - 1));
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace

std::string HexEncode(ByteView b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (std::uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view s) {
  Bytes out;
  out.reserve(s.size() / 2);
  // Pairs are decoded first, so a bad digit is reported before an odd length. A lone trailing
  // character is checked after the loop, and only if it is a valid digit is the odd length
  // reported.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    const int hi = HexValue(s[i]);
    const int lo = HexValue(s[i + 1]);
    if (hi < 0) return Fail(Errorf("invalid hex byte %q at offset %d", std::string_view(&s[i], 1), i));
    if (lo < 0) {
      return Fail(Errorf("invalid hex byte %q at offset %d", std::string_view(&s[i + 1], 1), i + 1));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (s.size() % 2 != 0) {
    if (HexValue(s.back()) < 0) {
      return Fail(Errorf("invalid hex byte %q at offset %d", s.substr(s.size() - 1), s.size() - 1));
    }
    return Fail("odd length hex string");
  }
  return out;
}

std::string Base64Encode(ByteView b) { return Encode64(b, kStd, true); }
std::string Base64URLEncode(ByteView b) { return Encode64(b, kURL, false); }

Result<Bytes> Base64Decode(std::string_view s) {
  static const auto table = ReverseTable(kStd);
  return Decode64(s, table, true);
}

Result<Bytes> Base64URLDecode(std::string_view s) {
  static const auto table = ReverseTable(kURL);
  return Decode64(s, table, false);
}

}  // namespace tavik
