// The key/value endpoints: typed secrets under /v1/kv/{path}.
//
//   GET            200 {"data":{…},"path":…,"type":…[,"value":…]}
//   PUT or POST    200 {"ok":true,"path":…,"type":…}
//   DELETE         204
//
// A put body is a JSON object {"type":…, "value":…, "data":{…}} when it
// begins with "{" (after white space), else the whole body is the value of a
// "kv" secret. Errors are plain text. The handlers themselves are members of
// Server (kv, kvGet, kvPut, kvDelete, in kv.cpp), as is secretTypes, the
// public catalogue at /v1/sys/secret-types.
#pragma once

#include <cstddef>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "secrettype/secrettype.h"

namespace tavik::api {

// The largest put body taken. A longer one is refused (413) rather than cut,
// since a cut value would be stored as if it were whole.
inline constexpr std::size_t kMaxPutBody = 1048576;

// PutBody is what a put body asks to store: a canonical type name and the
// secret's fields.
struct PutBody {
  std::string type;
  secrettype::Fields data;
};

// parsePutBody reads a put body. Text that is not valid UTF-8 is refused
// (secrettype::kErrNotUTF8): it could not be stored unchanged. The fields
// are not checked against the type here; Marshal does that.
Result<PutBody> parsePutBody(ByteView body);

}  // namespace tavik::api
