// Reading of files that hold secret material: only regular files that no
// group or other user may access, at most 1 MiB, never through a final
// symbolic link.
#pragma once

#include <string>

#include "base/error.h"
#include "base/wipe.h"

namespace tavik::privfile {

inline constexpr std::size_t kMaxBytes = 1048576;

// Read returns the whole content of the file.
Result<wipe::Buffer> Read(const std::string& path);

// ReadMaterial returns the content trimmed of surrounding white space; the
// raw bytes are zeroed, only the returned copy holds the material.
Result<wipe::Buffer> ReadMaterial(const std::string& path);

// ModeString renders permission bits as a ten-character listing such as
// -rw-r----- (the file type character is always '-').
std::string ModeString(unsigned perm);

}  // namespace tavik::privfile
