// Fuzzes the hex and base64 decoders: whatever decodes encodes back to the
// canonical form of the input, and that form decodes to the same bytes.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "base/bytes.h"
#include "base/encoding.h"

namespace {

using namespace tavik;

using tavik::fuzz::Check;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string WithoutLineBreaks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ByteView raw(data, size);

  // Encoding any bytes decodes back to them.
  {
    auto h = HexDecode(HexEncode(raw));
    Check(h.has_value() && *h == Bytes(data, data + size));
    auto b = Base64Decode(Base64Encode(raw));
    Check(b.has_value() && *b == Bytes(data, data + size));
    auto u = Base64URLDecode(Base64URLEncode(raw));
    Check(u.has_value() && *u == Bytes(data, data + size));
  }

  // Decoding is the inverse of encoding: an accepted text is the encoding of
  // what it decodes to (up to letter case for hex, line breaks for base64),
  // so non-canonical trailing bits are refused rather than dropped.
  if (auto h = HexDecode(text)) {
    Check(h->size() * 2 == text.size());
    Check(HexEncode(*h) == Lower(text));
  }
  if (auto b = Base64Decode(text)) {
    Check(Base64Encode(*b) == WithoutLineBreaks(text));
  }
  if (auto u = Base64URLDecode(text)) {
    Check(Base64URLEncode(*u) == text);
  }
  return 0;
}
