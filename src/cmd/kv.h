// The key/value client commands: tavik kv get and tavik kv put.
#pragma once

#include <iostream>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "secrettype/secrettype.h"

namespace tavik::cmd {

// Handler of the command table: "get" and "put".
int cmdKV(std::span<const std::string> args);

int cmdKVGet(std::span<const std::string> args, std::ostream& out = std::cout, std::ostream& err = std::cerr);
int cmdKVPut(std::span<const std::string> args, std::ostream& out = std::cout, std::ostream& err = std::cerr);

// What kv put sends: the canonical type and the fields.
struct putEnvelope {
  std::string type;
  secrettype::Fields data;
};

// buildPutEnvelope turns the -type text, the -field map and the positional
// arguments (PATH and, optionally, VALUE) into a validated secret. Every
// error here is found before anything is sent.
Result<putEnvelope> buildPutEnvelope(std::string_view typeFlag, const std::map<std::string, std::string>& fields,
                                     std::span<const std::string> positional);

// kvURLPath is the request path for a secret's PATH: "/v1/kv/" and PATH with
// "%", "?" and "#" escaped, so the server sees exactly PATH as the key. PATH
// with an empty inner, "." or ".." segment is refused: the server would
// resolve it to another key.
Result<std::string> kvURLPath(std::string_view path);

}  // namespace tavik::cmd
