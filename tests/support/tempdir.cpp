/*
 * Makes per-test scratch directories and writes files atomically. TempDir fills in a mkdtemp
 * template under the system temporary directory, keeps either the created path or an error text,
 * and deletes the whole tree when destroyed. Its WriteFile forwards to the free WriteFile, which
 * writes a sibling ".tmp" file and renames it over the target.
 */
#include "support/tempdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/format.h"

namespace tavik::testutil {

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  // When the library cannot name a usable temporary directory, /tmp is used instead.
  if (ec) base = "/tmp";
  std::string tmpl = (base / ("tavik-" + std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp rewrites the trailing XXXXXX in place, so afterwards tmpl holds the real name, such as
  // /tmp/tavik-test-a1B2c3.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = Sprintf("mkdtemp %s: %s", tmpl, ErrnoText(errno));
    return;
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // A failed constructor leaves path_ empty, so there is nothing to remove.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view name) const { return path_ + "/" + std::string(name); }

Result<std::string> TempDir::WriteFile(std::string_view name, std::string_view content,
                                       unsigned mode) const {
  return testutil::WriteFile(Join(name), content, mode);
}

Result<std::string> WriteFile(const std::string& path, std::string_view content, unsigned mode) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Sprintf("open %s: %s", tmp, ErrnoText(errno)));
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(Sprintf("write %s: %s", tmp, ErrnoText(err)));
    }
    // write may accept fewer bytes than it was given; the loop carries on from the first byte that
    // was not written.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::fchmod(fd, static_cast<mode_t>(mode));
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(Sprintf("rename %s: %s", path, ErrnoText(errno)));
  }
  return path;
}

}  // namespace tavik::testutil
