// Fuzzes the JSON decoder: Decode and DecodeStrict into a record with nested
// lists, maps, bytes and optionals. Whatever decodes must encode to valid
// UTF-8 JSON that decodes (strictly) to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "base/bytes.h"
#include "base/json.h"
#include "base/utf8.h"

namespace {

using namespace tavik;

struct Leaf {
  std::string name;
  Bytes data;
  std::int64_t n = 0;
  bool flag = false;

  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("name", self.name);
    v("data", self.data, json::kOmitEmpty);
    v("n", self.n, json::kOmitEmpty);
    v("flag", self.flag);
  }
  bool operator==(const Leaf&) const = default;
};

struct Doc {
  std::string s;
  std::uint32_t u = 0;
  std::int16_t i = 0;
  Bytes raw;
  std::optional<std::string> opt;
  std::optional<Leaf> leaf;
  std::vector<Leaf> leaves;
  std::vector<std::string> tags;
  std::map<std::string, Bytes> blobs;
  std::map<std::string, std::vector<std::int64_t>> lists;
  std::map<std::string, std::optional<Leaf>> maybe;
  std::vector<std::vector<Bytes>> nested;

  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("s", self.s);
    v("u", self.u);
    v("i", self.i, json::kOmitEmpty);
    v("raw", self.raw);
    v("opt", self.opt);
    v("leaf", self.leaf, json::kOmitEmpty);
    v("leaves", self.leaves, json::kEmptyArray);
    v("tags", self.tags);
    v("blobs", self.blobs);
    v("lists", self.lists, json::kOmitEmpty);
    v("maybe", self.maybe);
    v("nested", self.nested);
  }
  bool operator==(const Doc&) const = default;
};

using tavik::fuzz::Check;

// The parser refuses invalid UTF-8, so every decoded text is valid and the
// round trip must be exact.
void RoundTrip(const Doc& d) {
  const std::string text = json::Encode(d);
  Check(utf8::Valid(text));
  Doc again;
  Check(json::DecodeStrict(text, again).has_value());
  Check(again == d);
  Check(json::Encode(again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Doc lenient;
  if (json::Decode(text, lenient)) RoundTrip(lenient);

  Doc strict;
  if (json::DecodeStrict(text, strict)) {
    RoundTrip(strict);
    // What the strict decoder accepts, the lenient one accepts as the same.
    Doc other;
    Check(json::Decode(text, other).has_value());
    Check(other == strict);
  }

  // A bare value of every shape the record holds must not crash either.
  std::map<std::string, std::vector<std::optional<Leaf>>> any;
  if (json::Decode(text, any)) {
    const std::string out = json::Encode(any);
    Check(utf8::Valid(out));
    decltype(any) back;
    Check(json::DecodeStrict(out, back).has_value());
    Check(back == any);
  }
  return 0;
}
