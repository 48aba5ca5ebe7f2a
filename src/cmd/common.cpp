/*
 * Helpers shared by the client commands. apiAddr defines the -addr flag, and parseInterleavedFlags
 * sorts the arguments into flags and positionals, parsing the flags in one pass. resolveAtFile
 * turns -field values into text taken from files or stdin, which it reads into wiping buffers.
 * fieldFlags keeps those values and wipes them when replaced or destroyed. tlsConfig builds client
 * TLS settings from a CA bundle, and trustTavikCA installs them on the default transport.
 */
#include "cmd/common.h"

#include "base/strings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/utf8.h"
#include "base/wipe.h"

namespace tavik::cmd {

namespace {

constexpr std::string_view kDefaultAddr = "http://127.0.0.1:8200";

// The system's text for an errno value, lower-cased like the rest of our
// messages ("no such file or directory").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Only the first character is lowered; the rest of the system text stays as it is.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Reads fd to its end into a wiping buffer (the content may be a secret).
Result<wipe::Buffer> ReadAll(int fd, std::string_view name) {
  wipe::Buffer buf;
  std::size_t chunk = 4096;
  for (;;) {
    const std::size_t old = buf.size();
    // The buffer grows before the read and is trimmed to the bytes actually read. On an error it
    // goes back to its old size.
    buf.Resize(old + chunk);
    const ssize_t n = ::read(fd, buf.data() + old, chunk);
    if (n < 0) {
      const int err = errno;
      buf.Resize(old);
      if (err == EINTR) continue;
      return Fail(Errorf("read %s: %s", name, ErrnoText(err)));
    }
    buf.Resize(old + static_cast<std::size_t>(n));
    if (n == 0) return buf;
    // Chunks double from 4096 up to 1 MiB: 4096, 8192, and so on to 1048576, which is not below
    // 1<<20, so it stays there.
    if (chunk < (std::size_t{1} << 20)) chunk *= 2;
  }
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

Result<wipe::Buffer> ReadFile(std::string_view path) {
  const std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Errorf("open %s: %s", path, ErrnoText(errno)));
  // The descriptor closes when closer leaves scope, after ReadAll has returned, whether it
  // succeeded or failed.
  FdCloser closer{fd};
  return ReadAll(fd, path);
}


}  // namespace

const std::string* apiAddr(FlagSet& fs) {
  std::string def(kDefaultAddr);
  // An empty TAVIK_ADDR is ignored, like an unset one.
  if (const char* env = std::getenv("TAVIK_ADDR"); env != nullptr && *env != '\0') def = env;
  return fs.String("addr", def, "Tavik HTTP API base URL");
}

std::string flagBaseName(std::string_view arg) {
  const auto first = arg.find_first_not_of('-');
  // An argument made only of dashes yields an empty name. Example: "--addr=x" gives "addr".
  if (first == std::string_view::npos) return {};
  arg.remove_prefix(first);
  return std::string(arg.substr(0, arg.find('=')));
}

bool flagTakesValue(const FlagSet& fs, std::string_view name) {
  const Flag* f = fs.Lookup(name);
  return f != nullptr && !f->value->IsBool();
}

Result<std::vector<std::string>> parseInterleavedFlags(FlagSet& fs,
                                                       std::span<const std::string> args) {
  std::vector<std::string> flags;
  std::vector<std::string> positional;
  // Flags are gathered here and parsed in one fs.Parse call. Example:
  // {"get","-addr","u","p","--","-y"} gives the flags {"-addr","u"} and the positionals
  // {"get","p","-y"}.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      break;
    }
    if (a.empty() || a == "-" || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    const std::string name = flagBaseName(a);
    if (fs.Lookup(name) == nullptr) {
      return Fail(Errorf("unknown flag %s (use -- before values that start with -)", a));
    }
    flags.push_back(a);
    // A value flag given as the last argument with no "=" is passed alone, and fs.Parse decides
    // how to report it. Boolean flags never take the next argument.
    if (a.find('=') == std::string::npos && flagTakesValue(fs, name) && i + 1 < args.size()) {
      flags.push_back(args[++i]);
    }
  }
  if (auto st = fs.Parse(flags); !st) return Fail(st.error());
  return positional;
}

Result<std::string> resolveAtFile(std::string_view text) {
  if (text.starts_with("@@")) return std::string(text.substr(1));
  if (text.empty() || text[0] != '@') return std::string(text);
  Result<wipe::Buffer> content =
      text == "@-" ? ReadAll(STDIN_FILENO, "/dev/stdin") : ReadFile(text.substr(1));
  if (!content) return Fail(content.error());
  return std::string(content->view());
}

fieldFlags::~fieldFlags() {
  for (auto& [key, value] : values_) wipe::Bytes(value);
}

Status fieldFlags::Set(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || TrimSpace(text.substr(0, eq)).empty()) {
    return Fail(Errorf(
        "expected key=value, got %q; pass -field key=value or -field key=@file (@@ for literal @)",
        text));
  }
  // The value is resolved before the map is touched, so a failing @file leaves no empty key
  // behind.
  auto value = resolveAtFile(text.substr(eq + 1));
  if (!value) return Fail(value.error());
  std::string& slot = values_[std::string(TrimSpace(text.substr(0, eq)))];
  // The earlier value for a repeated key is wiped before it is overwritten.
  wipe::Bytes(slot);
  slot = std::move(*value);
  return Ok();
}

std::string fieldFlags::String() const {
  std::string out;
  for (const auto& [key, value] : values_) {
    // Values appear in full, so the result can contain the secrets the wiping protects.
    if (!out.empty()) out += ",";
    out += key;
    out += "=";
    out += value;
  }
  return out;
}

Result<httpclient::ClientTLS> tlsConfig(std::string_view path) {
  httpclient::ClientTLS tls;
  tls.min_version = TLS1_2_VERSION;
  if (path.empty()) return tls;
  auto content = ReadFile(path);
  if (!content) return Fail(content.error());
  // The certificates are parsed and encoded again, so only PEM certificate blocks from the file
  // reach extra_roots_pem.
  const auto certs = httpclient::ParseCertificates(content->view());
  if (certs.empty()) return Fail(Errorf("%s: no PEM certificates", path));
  auto pem = httpclient::EncodeCertificates(certs);
  if (!pem) return Fail(Errorf("%s: %w", path, pem.error()));
  tls.extra_roots_pem = std::move(*pem);
  // The pool a client will use: the system's roots (empty if they cannot be
  // loaded) and the bundle.
  if (auto pool = httpclient::TrustStore(tls); !pool) {
    return Fail(Errorf("%s: %w", path, pool.error()));
  }
  return tls;
}

Status trustTavikCA() {
  const char* path = std::getenv("TAVIK_CACERT");
  if (path == nullptr || *path == '\0') return Ok();
  auto tls = tlsConfig(path);
  if (!tls) return Fail(Errorf("TAVIK_CACERT: %w", tls.error()));
  auto transport =
      std::dynamic_pointer_cast<httpclient::StandardTransport>(httpclient::DefaultTransport());
  if (!transport) return Fail("unexpected default transport");
  transport->SetTLS(std::move(*tls));
  return Ok();
}

}  // namespace tavik::cmd
