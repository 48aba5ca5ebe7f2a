// A temporary directory for one test, removed with everything in it when the
// object goes away.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::testutil {

class TempDir {
 public:
  // Creates a fresh directory (mode 0700) under the system's temporary
  // directory; the name starts with "tavik-" and the given prefix. On failure
  // path() is empty and error() tells why.
  explicit TempDir(std::string_view prefix = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Join(std::string_view name) const;

  // WriteFile creates or replaces dir/name with content and the given mode,
  // and returns its path.
  Result<std::string> WriteFile(std::string_view name, std::string_view content,
                                unsigned mode = 0600) const;

 private:
  std::string path_;
  std::string error_;
};

// WriteFile creates or replaces the file at path with content and the given
// mode (written beside it first and renamed over it, so a reader never sees
// half of it), and returns the path.
Result<std::string> WriteFile(const std::string& path, std::string_view content,
                              unsigned mode = 0600);

}  // namespace tavik::testutil
