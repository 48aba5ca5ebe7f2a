// Who performs an operation: an administrator, a certificate holder, an
// enrollment token, or the system itself.
#pragma once

#include <string>

namespace tavik::pki {

struct Actor {
  std::string Kind;  // "admin", "cert", "enroll" or "system"
  std::string ID;

  // String is the printed form used in audit events: kind:id, unescaped.
  std::string String() const { return Kind + ":" + ID; }
  bool operator==(const Actor&) const = default;
};

}  // namespace tavik::pki
