// Hexadecimal and base64 text forms of byte strings.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace tavik {

// Lower-case hexadecimal.
std::string HexEncode(ByteView b);
inline std::string HexEncode(std::string_view s) { return HexEncode(AsBytes(s)); }
// Accepts upper and lower case digits; fails on odd length or a non-digit.
Result<Bytes> HexDecode(std::string_view s);

// Standard alphabet with "=" padding (the JSON form of bytes).
std::string Base64Encode(ByteView b);
inline std::string Base64Encode(std::string_view s) { return Base64Encode(AsBytes(s)); }
// Strict: standard alphabet, padding required, no white space except that
// carriage returns and newlines are skipped (as in PEM bodies).
Result<Bytes> Base64Decode(std::string_view s);

// URL-safe alphabet without padding.
std::string Base64URLEncode(ByteView b);
inline std::string Base64URLEncode(std::string_view s) { return Base64URLEncode(AsBytes(s)); }
Result<Bytes> Base64URLDecode(std::string_view s);

}  // namespace tavik
