/*
 * Tests the json encoder and decoder on structs that list their members in a static JsonFields
 * template. That template calls a visitor with each member's JSON name, a reference to the member
 * and optional flags. Encode writes members in that order. Decode matches names ignoring case,
 * with an exact match winning, and DecodeStrict also refuses unknown members and trailing data.
 * Errors name the field path, and Raw keeps a member's JSON text undecoded.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace tavik {
namespace {

// The port is left out when it is zero. Inner is used below both as an optional member and as a
// vector element.
struct Inner {
  std::string name;
  std::uint16_t port = 0;
  // Self is a template parameter, so the same list of members can be visited on a const object or
  // a mutable one.
  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("name", self.name);
    v("port", self.port, json::kOmitEmpty);
  }
};

// Each member covers a different rule. kOmitEmpty drops a zero or empty value. kEmptyArray writes
// [] where an empty vector would otherwise give null. Bytes become a base64 string, map keys are
// sorted, and an empty optional is written as null.
struct Doc {
  std::string zeta;  // declared first: written first, whatever its name
  bool flag = false;
  std::int64_t count = 0;
  Bytes data;
  std::vector<std::string> tags;
  std::vector<std::string> always;
  std::map<std::string, std::string> labels;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  std::string Name;  // differs from "name" only in case
  std::string name;
  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("zeta", self.zeta);
    v("flag", self.flag);
    v("count", self.count, json::kOmitEmpty);
    v("data", self.data);
    v("tags", self.tags);
    v("always", self.always, json::kEmptyArray);
    v("labels", self.labels);
    v("inner", self.inner);
    v("list", self.list, json::kOmitEmpty);
    v("Name", self.Name, json::kOmitEmpty);
    v("name", self.name, json::kOmitEmpty);
  }
};

// Here count (zero) and the empty list, Name and name are left out, while empty data gives "" and
// empty tags give null. Keys are sorted by byte value, so "B" comes before "a", and the key with
// high bytes comes last.
TEST(JSONWrite, RecordsInDeclaredOrderListsNullMapsSorted) {
  Doc d;
  d.zeta = "z";
  d.labels = {{"\xC3\xA9", "e-acute"}, {"z", "zed"}, {"B", "b"}, {"a", "a"}};
  EXPECT_EQ(json::Encode(d),
            R"({"zeta":"z","flag":false,"data":"","tags":null,"always":[],)"
            R"("labels":{"B":"b","a":"a","z":"zed","é":"e-acute"},"inner":null})");
  // The nested port of 0 is left out and the port of 1 in the list is written. Data is encoded as
  // standard base64, "/wAQ".
  d.count = -3;
  d.data = {0xFF, 0x00, 0x10};
  d.tags = {"x", "y"};
  d.inner = Inner{"n", 0};
  d.list = {Inner{"a", 1}};
  EXPECT_EQ(json::Encode(d),
            R"({"zeta":"z","flag":false,"count":-3,"data":"/wAQ","tags":["x","y"],"always":[],)"
            R"("labels":{"B":"b","a":"a","z":"zed","é":"e-acute"},"inner":{"name":"n"},)"
            R"("list":[{"name":"a","port":1}]})");
  // EncodeLine is Encode with a newline appended.
  EXPECT_EQ(json::EncodeLine(Inner{"a", 2}), "{\"name\":\"a\",\"port\":2}\n");
}

TEST(JSONWrite, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x94\x91", "\"caf\xC3\xA9 \xF0\x9F\x94\x91\""},
      // Bytes that are not UTF-8 never make invalid JSON.
      {"a\xFF" "b\xC3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Encode(c.in), c.out) << Quote(c.in);
  }
}

// "ZETA" and "Flag" match by folding case. "name" and "Name" each go to their exact match, and
// "unknown" is skipped without error.
TEST(JSONRead, LenientMatchingPrefersExactNames) {
  Doc d;
  ASSERT_TRUE(json::Decode(R"({"ZETA":"z","Flag":true,"name":"lower","Name":"upper","unknown":[1,2]})", d));
  EXPECT_EQ(d.zeta, "z");
  EXPECT_TRUE(d.flag);
  EXPECT_EQ(d.name, "lower");
  EXPECT_EQ(d.Name, "upper");

  Doc e;
  // With no exact match, the folded key goes to Name because it is declared before name.
  ASSERT_TRUE(json::Decode(R"({"NAME":"folded"})", e));
  EXPECT_EQ(e.Name, "folded");  // the first declared member that matches
  EXPECT_EQ(e.name, "");
}

// Null leaves a scalar unchanged, empties a vector and resets an optional. The count is one past
// 2^53 and cannot be held by a double, so integers must be decoded exactly.
TEST(JSONRead, ValuesAndNulls) {
  Doc d;
  d.tags = {"old"};
  d.zeta = "keep";
  ASSERT_TRUE(json::Decode(
      R"({"zeta":null,"tags":null,"count":-9007199254740993,"data":"/wAQ","labels":{"b":"2","a":"1"},)"
      R"("inner":{"name":"i","port":65535},"list":[{"name":"x"},{"name":"y","port":2}]})",
      d));
  EXPECT_EQ(d.zeta, "keep");  // null leaves a scalar as it was
  EXPECT_TRUE(d.tags.empty());
  EXPECT_EQ(d.count, -9007199254740993LL);
  EXPECT_EQ(d.data, (Bytes{0xFF, 0x00, 0x10}));
  EXPECT_EQ(d.labels.at("a"), "1");
  ASSERT_TRUE(d.inner.has_value());
  EXPECT_EQ(d.inner->port, 65535);
  ASSERT_EQ(d.list.size(), 2u);
  EXPECT_EQ(d.list[1].name, "y");
  ASSERT_TRUE(json::Decode(R"({"inner":null})", d));
  EXPECT_FALSE(d.inner.has_value());
}

TEST(JSONRead, Errors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Empty or blank input reports end of input. The offset 13 is where the second value starts: the
  // first value takes 12 bytes, and a space follows it. A type mismatch names the JSON kind, the
  // field path with dots and [index], and the wanted type. Values out of range for uint16 or
  // negative count as mismatches. Base64 errors are the standard decoder's message with the field
  // name added in front.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   \n", "unexpected end of JSON input"},
      {R"({"zeta":)", "unexpected end of JSON input"},
      {R"({"zeta":"a"} {})", "invalid JSON at offset 13: data after the top-level value"},
      {R"({"zeta":1})", R"(json: cannot decode number into field "zeta" (want string))"},
      {R"({"flag":"yes"})", R"(json: cannot decode string into field "flag" (want boolean))"},
      {R"({"count":1.5})", R"(json: cannot decode number into field "count" (want integer))"},
      {R"({"inner":{"port":70000}})", R"(json: cannot decode number into field "inner.port" (want unsigned integer))"},
      {R"({"list":[{"port":-1}]})", R"(json: cannot decode number into field "list[0].port" (want unsigned integer))"},
      {R"({"data":"abc"})", R"(json: field "data": illegal base64 data at input byte 3)"},
      {R"({"tags":{}})", R"(json: cannot decode object into field "tags" (want array))"},
      {R"([1])", "json: cannot decode array as object"},
  };
  for (const auto& c : cases) {
    Doc d;
    auto st = json::Decode(c.text, d);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message(), c.message) << c.text;
  }
}

// Surrounding whitespace is accepted and "PORT" still folds to port, but an unknown member is
// refused. Only trailing data carries the kTrailingData kind.
TEST(JSONRead, StrictRefusesUnknownMembersAndTrailingData) {
  Inner in;
  EXPECT_TRUE(json::DecodeStrict(" {\"name\":\"a\",\"PORT\":3}\n\t ", in));
  EXPECT_EQ(in.port, 3);

  auto st = json::DecodeStrict(R"({"name":"a","extra":1})", in);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(json: unknown field "extra")");
  EXPECT_FALSE(st.error().Is(json::kTrailingData));

  for (const char* text : {R"({"name":"a"}{"name":"b"})", R"({"name":"a"} x)", R"({"name":"a"}])"}) {
    st = json::DecodeStrict(text, in);
    ASSERT_FALSE(st) << text;
    EXPECT_TRUE(st.error().Is(json::kTrailingData)) << text;
  }
  // An error in the first value wins over trailing data.
  st = json::DecodeStrict(R"({"name":1} x)", in);
  // The message for the bad first value is returned, and it lacks the trailing-data kind.
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(json::kTrailingData));
}

TEST(JSONRead, DeepNestingIsRefused) {
  // One hundred thousand unclosed brackets: the test only requires that Parse returns a failure.
  std::string deep(100000, '[');
  auto r = json::Parse(deep);
  EXPECT_FALSE(r);
}

// Raw holds the member's JSON text as it appeared, and kOmitEmpty leaves body out when that text
// is empty.
struct Env {
  std::string kind;
  json::Raw body;
  template <typename Self, typename V>
  static void JsonFields(Self& self, V& v) {
    v("kind", self.kind);
    v("body", self.body, json::kOmitEmpty);
  }
};

TEST(JSONRaw, KeepsAMemberUndecoded) {
  Env e;
  ASSERT_TRUE(json::Decode(R"({"kind":"k","body":{"a":[1,true,null]}})", e));
  // The text is kept byte for byte, and Encode writes it back unchanged. A default Raw is empty,
  // so body is left out.
  EXPECT_EQ(e.body.text, R"({"a":[1,true,null]})");
  EXPECT_EQ(json::Encode(e), R"({"kind":"k","body":{"a":[1,true,null]}})");
  EXPECT_EQ(json::Encode(Env{"k", {}}), R"({"kind":"k"})");
}

}  // namespace
}  // namespace tavik
