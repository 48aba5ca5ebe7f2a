// Fuzzes the readers of secret values: secrettype::Parse (an unsealed stored
// value) and api::parsePutBody (a put request body).
// Checks: Parse reads anything that is not a version-1 envelope as a "kv"
// secret holding the whole input; an accepted put body, once marshalled,
// parses back to the same type and fields byte for byte; the read reply of a
// stored secret is valid UTF-8 JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "api/kv.h"
#include "base/bytes.h"
#include "base/json.h"
#include "base/utf8.h"
#include "secrettype/secrettype.h"

namespace {

using namespace tavik;

using tavik::fuzz::Check;

bool SameFields(const secrettype::Fields& a, const secrettype::Fields& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.view() != ib->second.view()) return false;
  }
  return true;
}

// A stored text reads back as the envelope it was made from.
void CheckStored(const secrettype::Envelope& env) {
  auto text = secrettype::Marshal(env);
  if (!text) {
    Check(!secrettype::Validate(env).has_value());
    return;
  }
  Check(utf8::Valid(text->view()));
  const secrettype::Envelope back = secrettype::Parse(text->span());
  Check(back.Tavik == secrettype::kEnvelopeVersion);
  Check(back.Type == secrettype::NormalizeType(env.Type));
  Check(back.Data.has_value() && SameFields(*back.Data, *env.Data));

  auto reply = secrettype::EncodeReply(secrettype::PublicResponse("p", secrettype::Parse(text->span())));
  Check(utf8::Valid(reply.view()));
  bool trailing = false;
  auto jv = json::ParseFirst(reply.view(), trailing);
  Check(jv.has_value() && jv->is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);

  const secrettype::Envelope env = secrettype::Parse(input);
  Check(env.Data.has_value());
  if (env.Tavik == 0) {
    Check(env.Type == "kv" && env.Data->size() == 1);
    auto it = env.Data->find("value");
    Check(it != env.Data->end() && it->second.view() == AsString(input));
  } else {
    Check(env.Tavik == secrettype::kEnvelopeVersion);
    CheckStored(env);
  }

  if (auto body = api::parsePutBody(input)) {
    Check(!body->data.empty());
    Check(secrettype::CheckUTF8(body->data).has_value());
    secrettype::Envelope put;
    put.Type = body->type;
    put.Data = std::move(body->data);
    CheckStored(put);
  }
  return 0;
}
