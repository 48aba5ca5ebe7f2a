/*
 * Implements the node-operation client commands and the admin HTTP layer they share. A command
 * parses its flags with FlagSet and reads key or token files through readSecretFile. It builds any
 * JSON body with json::Writer into a wipe::Buffer and goes through printAdminCall, adminCall,
 * withAdminToken and NewClient. A call that carries a token or unseal material gets a client that
 * neither follows redirects nor uses an environment proxy. status uses the shorter plain JSON GET
 * instead. The generate commands create their output with writeNewSecret, which refuses an
 * existing path and syncs the file to disk.
 */
#include "cmd/operator.h"

#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <ostream>

#include "api/auth.h"
#include "autounseal/checkurl.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cmd/common.h"
#include "privfile/privfile.h"
#include "seal/seal.h"

namespace tavik::cmd {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kOperatorUsage =
    "usage: tavik operator generate-unseal-key [-out FILE] | tavik operator generate-admin-token -out FILE";
constexpr std::string_view kRaftJoinUsage =
    "usage: tavik operator raft-join -id ID -raft-addr HOST:PORT [-addr URL] [-token-file FILE]";
constexpr std::string_view kGenerateUnsealKeyUsage = "usage: tavik operator generate-unseal-key [-out FILE]";
constexpr std::string_view kGenerateAdminTokenUsage = "usage: tavik operator generate-admin-token -out FILE";

// An unset variable and a variable set to the empty string both give "", so a flag default treats
// them the same.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// A client for one kind of call: with a token it goes straight to the
// server and hands redirects back; without one it behaves as usual.
Result<httpclient::Client> NewClient(std::chrono::milliseconds timeout, bool withToken, std::uint64_t maxBody) {
  httpclient::Settings s;
  s.timeout = timeout;
  // Both settings turn off together: with a token, a redirect comes back as the response and is
  // not followed.
  s.follow_redirects = !withToken;
  s.env_proxy = !withToken;
  s.max_body_bytes = maxBody;
  return httpclient::Client::New(std::move(s));
}

// The text of a reply member as the status line shows it: true/false, a
// string as is, other values as JSON, and "<nil>" when it is missing.
std::string Natural(const boost::json::object& obj, std::string_view key) {
  // if_contains gives null for a missing member, so a missing member and a JSON null both print
  // "<nil>". A number such as 3 prints as "3".
  const boost::json::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_bool()) return v->get_bool() ? "true" : "false";
  if (v->is_string()) return std::string(v->get_string().data(), v->get_string().size());
  return boost::json::serialize(*v);
}

// {"key": KEY} in storage reserved up front, so no partial copy of the key
// is left behind when the text grows.
wipe::Buffer UnsealBody(std::string_view key) {
  json::Writer w;
  w.out().reserve(key.size() * 6 + 16);
  w.BeginObject();
  w.Key("key");
  w.String(key);
  w.EndObject();
  // Take moves the writer's text into the wipe buffer instead of copying it.
  return wipe::Buffer::Take(w.out());
}

// True when no positional argument followed the flags.
bool NoPositional(const FlagSet& fs) { return fs.Args().empty(); }

}  // namespace

namespace {
constexpr std::string_view kUnsealPath = "/v1/sys/unseal";
}  // namespace

// The pointer is owned by fs, and it holds the flag's value only after fs.Parse has run.
const std::string* tokenFlag(FlagSet& fs) {
  return fs.String("token-file", Getenv("TAVIK_TOKEN_FILE"), "file holding the admin token");
}

Result<wipe::Buffer> readSecretFile(const std::string& path) { return privfile::ReadMaterial(path); }

Status withAdminToken(httpclient::Request& req, std::string_view base, const std::string& tokenFile) {
  // Without a token file the request goes out unauthenticated, and the URL rule is not applied
  // here.
  if (tokenFile.empty()) return Ok();
  // The URL is checked before the file is read, so a refused URL never causes the token to be
  // loaded.
  if (auto st = autounseal::CheckURL(base); !st) return st;
  auto token = readSecretFile(tokenFile);
  if (!token) return Fail(std::move(token.error()));
  // The header value is built in a wipe::Buffer so that the copy holding the token gets the same
  // wipe handling as the token.
  wipe::Buffer value;
  value.Append(std::string_view("Bearer "));
  value.Append(token->view());
  req.SetHeader("Authorization", value.view());
  return Ok();
}

Result<httpclient::Client> backupClient(std::chrono::milliseconds timeout, bool withToken) {
  return NewClient(timeout, withToken, 0);
}

Result<wipe::Buffer> adminCall(std::string_view method, std::string_view base, std::string_view path,
                               const std::string& tokenFile, const wipe::Buffer* body) {
  httpclient::Request req{std::string(method), std::string(base) + std::string(path)};
  if (body != nullptr) {
    // The body is copied, so the caller's buffer is left intact for its own cleanup.
    req.body = wipe::Buffer::Copy(body->view());
    req.SetHeader("Content-Type", "application/json");
  }
  if (auto st = withAdminToken(req, base, tokenFile); !st) return Fail(std::move(st.error()));
  // A call that carries a credential (a token, or unseal material) never
  // follows redirects nor goes through an environment proxy.
  const bool credential = !tokenFile.empty() || path == kUnsealPath;
  auto client = NewClient(30s, credential, kAdminReplyLimit);
  if (!client) return Fail(std::move(client.error()));
  auto resp = client->Do(std::move(req));
  if (!resp) return Fail(std::move(resp.error()));
  // A redirect from a client that does not follow redirects also lands here, and fails with the
  // body of the redirect.
  if (resp->status >= 300) return Fail(Error(std::string(TrimSpace(resp->body.view()))));
  return std::move(resp->body);
}

int printAdminCall(std::string_view prefix, std::string_view method, std::string_view base,
                   std::string_view path, const std::string& tokenFile, const wipe::Buffer* body,
                   std::ostream& out, std::ostream& err) {
  auto reply = adminCall(method, base, path, tokenFile, body);
  if (!reply) {
    err << Sprintf("%s: %v\n", prefix, reply.error());
    return 1;
  }
  // The reply is trimmed of surrounding white space and printed with exactly one newline.
  out << TrimSpace(reply->view()) << "\n";
  return 0;
}

Status httpGetJSON(const std::string& url, boost::json::object& dest) {
  // No token is sent, so this client follows redirects and uses the environment's proxies.
  auto client = NewClient(5s, false, kAdminReplyLimit);
  if (!client) return Fail(std::move(client.error()));
  auto resp = client->Do(httpclient::Request{"GET", url});
  if (!resp) return Fail(std::move(resp.error()));
  if (resp->status >= 300) return Fail(Error(std::string(TrimSpace(resp->body.view()))));
  bool trailing = false;
  // Only the first JSON value of the body is decoded.
  auto v = json::ParseFirst(resp->body.view(), trailing);
  if (!v) return Fail(std::move(v.error()));
  // A reply that is valid JSON but not an object, such as [1], fails with an error naming its
  // kind.
  if (!v->is_object()) return Fail(Errorf("json: cannot read %s into an object", json::detail::KindName(*v)));
  dest = std::move(v->get_object());
  return Ok();
}

Status writeNewSecret(const std::string& path, std::string_view text) {
  int fd;
  do {
    // O_EXCL makes the open fail when the path already exists, so an existing key or token file is
    // never overwritten. An interrupted open is retried.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Errorf("open %s: %s", path, ErrnoText(errno)));
  std::optional<Error> writeErr;
  std::size_t done = 0;
  // A write may store fewer bytes than asked for; done moves on by n until the whole text is
  // written, and EINTR retries the same write.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      writeErr = Errorf("write %s: %s", path, ErrnoText(errno));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The file must be on disk before we report it written: data sealed under
  // a key that a crash then loses cannot be recovered.
  if (!writeErr && ::fsync(fd) != 0) writeErr = Errorf("sync %s: %s", path, ErrnoText(errno));
  std::optional<Error> closeErr;
  if (::close(fd) != 0) closeErr = Errorf("close %s: %s", path, ErrnoText(errno));
  // Only a file this call created can reach this point, because of O_EXCL, so removing it cannot
  // delete another file.
  if (writeErr || closeErr) {
    ::unlink(path.c_str());
    return Fail(writeErr ? *writeErr : *closeErr);
  }
  // And its directory entry too.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    const int rc = ::fsync(dfd);
    // errno is saved before close, which could change it.
    const int syncErrno = errno;
    ::close(dfd);
    // EINVAL means the directory does not support fsync, and that is not treated as a failure.
    if (rc != 0 && syncErrno != EINVAL) return Fail(Errorf("sync %s: %s", dir, ErrnoText(syncErrno)));
  }
  return Ok();
}

int cmdStatus(std::span<const std::string> args) {
  // With kExitOnError, a flag error ends the process inside Parse, which is why its result can be
  // ignored.
  FlagSet fs("status", ErrorHandling::kExitOnError);
  const std::string* addr = apiAddr(fs);
  (void)fs.Parse(args);  // exits the process on a flag error
  boost::json::object reply;
  if (auto st = httpGetJSON(*addr + "/v1/sys/seal-status", reply); !st) {
    std::cerr << Sprintf("tavik status: %v\n", st.error());
    return 1;
  }
  // Each member is printed through Natural, so a missing field shows as "<nil>" instead of
  // failing.
  std::cout << Sprintf("sealed=%v  leader=%v  leader_addr=%v\n", Natural(reply, "sealed"), Natural(reply, "leader"),
                       Natural(reply, "leader_addr"));
  return 0;
}

int cmdUnseal(std::span<const std::string> args) {
  FlagSet fs("unseal");
  const std::string* addr = apiAddr(fs);
  const std::string* token = tokenFlag(fs);
  const std::string* keyFile =
      fs.String("key-file", Getenv("TAVIK_UNSEAL_KEY_FILE"), "file holding the unseal key");
  // A flag error or any positional argument gives status 2, before any file is read.
  if (!fs.Parse(args) || !NoPositional(fs)) return 2;
  // The key file can come from the -key-file flag or from TAVIK_UNSEAL_KEY_FILE, and one of them
  // must be set.
  if (keyFile->empty()) {
    std::cerr << "tavik unseal: -key-file FILE required\n";
    return 2;
  }
  auto key = readSecretFile(*keyFile);
  if (!key) {
    std::cerr << Sprintf("tavik unseal: %v\n", key.error());
    return 1;
  }
  // The server derives the record key from these exact bytes; a JSON text
  // cannot carry bytes that are not UTF-8 without altering them.
  if (!utf8::Valid(key->view())) {
    std::cerr << Sprintf("tavik unseal: %s holds bytes that are not UTF-8 text; they cannot be sent unchanged\n",
                         *keyFile);
    return 1;
  }
  // Unseal material is a credential: never over cleartext to another host.
  if (auto st = autounseal::CheckURL(*addr); !st) {
    std::cerr << Sprintf("tavik unseal: %v\n", st.error());
    return 1;
  }
  // The body is built only after the file, UTF-8 and URL checks have all passed.
  const wipe::Buffer body = UnsealBody(key->view());
  return printAdminCall("tavik unseal", "POST", *addr, kUnsealPath, *token, &body);
}

int cmdSeal(std::span<const std::string> args) {
  FlagSet fs("seal");
  const std::string* addr = apiAddr(fs);
  const std::string* token = tokenFlag(fs);
  if (!fs.Parse(args) || !NoPositional(fs)) return 2;
  // Even an empty object is sent as a body, so the request carries the JSON Content-Type.
  const wipe::Buffer body = wipe::Buffer::Copy(std::string_view("{}"));
  return printAdminCall("tavik seal", "POST", *addr, "/v1/sys/seal", *token, &body);
}

int cmdOperator(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  // No arguments give an empty word, which matches no sub-command and leads to the usage.
  const std::string_view word = args.empty() ? std::string_view() : std::string_view(args.front());
  if (!args.empty()) {
    const auto rest = args.subspan(1);
    if (word == "raft-join") {
      // Run loads the CA only for the top-level words it lists, and "operator" is not one of them.
      // So only raft-join loads the CA; the generate sub-commands do not touch the network.
      if (auto st = trustTavikCA(); !st) {
        err << Sprintf("tavik: %v\n", st.error());
        return 1;
      }
      return cmdRaftJoin(rest);
    }
    if (word == "generate-admin-token") return cmdGenerateAdminToken(rest, out, err);
    if (word == "generate-unseal-key") return cmdGenerateUnsealKey(rest, out, err);
  }
  err << kOperatorUsage << "\n";
  return 2;
}

int cmdRaftJoin(std::span<const std::string> args) {
  FlagSet fs("raft-join");
  const std::string* addr = apiAddr(fs);
  const std::string* token = tokenFlag(fs);
  const std::string* id = fs.String("id", "", "node id of the joining node");
  const std::string* raftAddr = fs.String("raft-addr", "", "its Raft address, host:port");
  // Both -id and -raft-addr are required; if either is missing, only the raft-join usage is
  // printed.
  if (!fs.Parse(args) || !NoPositional(fs) || id->empty() || raftAddr->empty()) {
    std::cerr << kRaftJoinUsage << "\n";
    return 2;
  }
  // This builds the body {"addr":RAFTADDR,"id":ID}.
  json::Writer w;
  w.BeginObject();
  w.Key("addr");
  w.String(*raftAddr);
  w.Key("id");
  w.String(*id);
  w.EndObject();
  const wipe::Buffer body = wipe::Buffer::Take(w.out());
  return printAdminCall("tavik operator raft-join", "POST", *addr, "/v1/sys/join", *token, &body);
}

int cmdGenerateUnsealKey(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  FlagSet fs("generate-unseal-key");
  // Flag-parsing messages go to err as well, so a caller of this handler can capture them.
  fs.SetOutput(err);
  const std::string* path = fs.String("out", "", "file to create with the unseal key (0600)");
  if (!fs.Parse(args) || !NoPositional(fs)) {
    err << kGenerateUnsealKeyUsage << "\n";
    return 2;
  }
  auto key = seal::GenerateUnsealKey();
  if (!key) {
    err << Sprintf("tavik: %v\n", key.error());
    return 1;
  }
  // Without -out the key goes to out and no file is created.
  if (path->empty()) {
    out << key->view() << "\n";
    return 0;
  }
  // The newline is appended to the wipe buffer itself, so the key is never copied into an ordinary
  // string.
  key->Append(std::string_view("\n"));
  if (auto st = writeNewSecret(*path, key->view()); !st) {
    err << Sprintf("tavik operator: %v\n", st.error());
    return 1;
  }
  out << Sprintf("unseal key written to %s\n", *path);
  return 0;
}

int cmdGenerateAdminToken(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  FlagSet fs("generate-admin-token");
  fs.SetOutput(err);
  const std::string* path = fs.String("out", "", "file to create with the token (0600)");
  if (!fs.Parse(args) || path->empty() || !NoPositional(fs)) {
    err << kGenerateAdminTokenUsage << "\n";
    return 2;
  }
  // The admin token comes from the same generator as an unseal key.
  auto token = seal::GenerateUnsealKey();
  if (!token) {
    err << Sprintf("tavik operator: %v\n", token.error());
    return 1;
  }
  // The hash is taken of the token without its newline. Only the hash is printed, and the token
  // itself exists only in the new file.
  const std::string hash = api::HashToken(token->view());
  wipe::Buffer line = wipe::Buffer::Copy(token->view());
  line.Append(std::string_view("\n"));
  if (auto st = writeNewSecret(*path, line.view()); !st) {
    err << Sprintf("tavik operator: %v\n", st.error());
    return 1;
  }
  out << hash << "\n";
  return 0;
}

}  // namespace tavik::cmd
