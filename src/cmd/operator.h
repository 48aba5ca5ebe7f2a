// The client commands that operate a node as a whole (status, unseal, seal,
// operator raft-join / generate-unseal-key / generate-admin-token), and the
// small HTTP layer every admin client command shares: the -token-file flag,
// the admin call with its bearer token and its rule about cleartext URLs,
// the plain JSON GET, and the creation of a new secret file.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <iosfwd>
#include <iostream>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/wipe.h"
#include "cmd/flags.h"
#include "httpclient/client.h"

namespace tavik::cmd {

// Largest reply body an admin call accepts (16 MiB); a larger one fails.
inline constexpr std::uint64_t kAdminReplyLimit = 16777216;

// Handlers of the command table.
int cmdStatus(std::span<const std::string> args);
int cmdUnseal(std::span<const std::string> args);
int cmdSeal(std::span<const std::string> args);
int cmdOperator(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// The sub-commands of operator.
int cmdRaftJoin(std::span<const std::string> args);
int cmdGenerateUnsealKey(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int cmdGenerateAdminToken(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// tokenFlag defines -token-file ("file holding the admin token"), whose
// default is TAVIK_TOKEN_FILE (empty when unset).
const std::string* tokenFlag(FlagSet& fs);

// readSecretFile reads an owner-only file holding a token or key: trimmed of
// white space, not empty. The raw bytes read are zeroed.
Result<wipe::Buffer> readSecretFile(const std::string& path);

// withAdminToken adds "Authorization: Bearer TOKEN" from the token file.
// With an empty path it does nothing. Before the file is read, the base URL
// must pass the credential URL rule (https, or http to a literal loopback
// address); otherwise its error is returned and nothing is sent.
Status withAdminToken(httpclient::Request& req, std::string_view base, const std::string& tokenFile);

// backupClient makes a client with the given overall timeout and the TLS
// trust of the default transport. With a token it never uses a proxy and
// does not follow redirects (a redirect is returned as the answer); without
// one it follows redirects and uses the environment's proxies.
Result<httpclient::Client> backupClient(std::chrono::milliseconds timeout, bool withToken);

// adminCall sends METHOD base+path (joined as plain text) with the admin
// token, the body as JSON when given, a 30 s timeout, and returns the reply
// body. A status of 300 or more fails with the body, trimmed, as the
// message (so the server's error text becomes ours).
Result<wipe::Buffer> adminCall(std::string_view method, std::string_view base, std::string_view path,
                               const std::string& tokenFile, const wipe::Buffer* body);

// printAdminCall runs adminCall and prints the trimmed reply (exit 0) or
// "PREFIX: ERROR" to err (exit 1).
int printAdminCall(std::string_view prefix, std::string_view method, std::string_view base,
                   std::string_view path, const std::string& tokenFile, const wipe::Buffer* body,
                   std::ostream& out = std::cout, std::ostream& err = std::cerr);

// httpGetJSON GETs url (5 s timeout, no token) and decodes a reply below 300
// into dest, which must be a JSON object; a reply of 300 or more fails with
// its body, trimmed.
Status httpGetJSON(const std::string& url, boost::json::object& dest);

// writeNewSecret creates path (it must not exist yet) with mode 0600 and
// writes text to it. A file whose write or close failed is removed again.
Status writeNewSecret(const std::string& path, std::string_view text);

}  // namespace tavik::cmd
