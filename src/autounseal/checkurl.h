// The credential URL rule: a credential (admin token, enrollment token,
// unseal material, wrapped key) is only ever sent over https, or over plain
// http to a literal loopback address.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tavik::autounseal {

// CheckURL accepts https URLs with a host, and http URLs whose host is a
// literal loopback address; everything else is refused with a message that
// says how to fix it.
Status CheckURL(std::string_view text);

// loopbackHost is true only for an IP literal in 127.0.0.0/8 or ::1 (or the
// IPv4-mapped form of 127.0.0.0/8). Names, localhost included, are refused.
bool loopbackHost(std::string_view host);

}  // namespace tavik::autounseal
