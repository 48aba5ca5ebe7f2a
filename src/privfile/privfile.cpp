/*
 * Reads files that hold secrets. Each file is opened without following a final symbolic link, and
 * fstat runs on that same descriptor, so the type and permission checks apply to the file actually
 * read. The content goes into a wiping buffer. The size limit comes from the bytes read, not from
 * st_size.
 */
#include "privfile/privfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/strings.h"

namespace tavik::privfile {

namespace {

Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, ErrnoText(err));
}

// Closes the descriptor on every return from Read, including the failure paths.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};


}  // namespace

std::string ModeString(unsigned perm) {
  std::string s = "-";
  const char* rwx = "rwx";
  // Bits 8 down to 0 map to r,w,x in turn; e.g. 0640 gives "-rw-r-----".
  for (int i = 8; i >= 0; --i) s.push_back((perm >> i) & 1 ? rwx[(8 - i) % 3] : '-');
  return s;
}

Result<wipe::Buffer> Read(const std::string& path) {
  Fd f;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the S_ISREG check below then
  // refuses it.
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) return Fail(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(path + " is not a regular file");
  // Any group or other bit fails; e.g. 0600 passes, 0640 and 0604 fail.
  if ((st.st_mode & 077) != 0) {
    return Fail(Errorf("%s is mode %v; it must not be accessible by group or others (chmod 600 it)", path,
                       ModeString(static_cast<unsigned>(st.st_mode & 0777))));
  }
  // One spare byte: a file of exactly kMaxBytes hits end of file with got == kMaxBytes; a longer
  // one fills kMaxBytes + 1 and is refused below.
  wipe::Buffer buf(kMaxBytes + 1);
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(f.fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxBytes) return Fail(Errorf("%s exceeds %d bytes; trim it", path, kMaxBytes));
  buf.Resize(got);
  return buf;
}

Result<wipe::Buffer> ReadMaterial(const std::string& path) {
  auto raw = Read(path);
  if (!raw) return raw;
  // raw zeroes itself when it goes out of scope, on every path.
  const std::string_view trimmed = TrimSpace(raw->view());
  if (trimmed.empty()) return Fail(path + " is empty");
  return wipe::Buffer::Copy(trimmed);
}

}  // namespace tavik::privfile
