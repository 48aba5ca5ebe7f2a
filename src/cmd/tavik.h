// Entry point of the tavik executable: command dispatch.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace tavik::cmd {

// The version printed by "tavik version" and the server's start banner.
inline constexpr std::string_view kVersion = TAVIK_VERSION;

// The usage text of the executable, printed as is.
inline constexpr std::string_view kUsageText =
    "Tavik \u2014 clustered secrets manager\n"
    "\n"
    "Usage:\n"
    "  tavik version\n"
    "  tavik server -node-id ID -raft-bind host:port -http-bind host:port -data-dir DIR [-bootstrap]\n"
    "               [-audit-log FILE] [-admin-token-hashes FILE] [-tls-cert FILE -tls-key FILE]\n"
    "               [-auto-unseal-url URL -auto-unseal-wrapped FILE -auto-unseal-ca FILE\n"
    "                -auto-unseal-cert FILE -auto-unseal-key FILE]\n"
    "  tavik status [-addr URL]\n"
    "  tavik unseal -key-file FILE [-addr URL]\n"
    "  tavik seal [-addr URL]\n"
    "  tavik kv put PATH [VALUE] [-type TYPE] [-field key=value|@file]\u2026 [-addr URL]\n"
    "  tavik kv get PATH [-json] [-addr URL]\n"
    "  tavik backup create -out FILE [-addr URL]\n"
    "  tavik backup restore -in FILE [-addr URL]\n"
    "  tavik transit wrap -bind NAME -in FILE -out FILE [-addr URL]\n"
    "               [-token-file FILE] [-ca-file FILE]\n"
    "  tavik operator generate-unseal-key [-out FILE]\n"
    "  tavik operator generate-admin-token -out FILE\n"
    "  tavik pki COMMAND \u2026   (tavik pki for the list; see tavik(1))\n"
    "\n"
    "Types: kv, login, secure_note, ssh_key, aws, api_key, card,\n"
    "       identity, bank_account, certificate, database\n"
    "  Field values: use -field key=@path (or @-) so secrets stay off argv.\n"
    "  Values starting with -: tavik kv put PATH -- -literal\n"
    "Site: https://tavik.dev/docs/secret-types\n"
    "Backups: https://tavik.dev/docs/backups\n";

// A command word and its handler. The handler receives the arguments after
// the word and returns the exit status; some handlers also take the output
// and error streams so that they can be driven with other writers.
struct Command {
  using Plain = int (*)(std::span<const std::string> args);
  using WithStreams = int (*)(std::span<const std::string> args, std::ostream& out,
                              std::ostream& err);

  constexpr Command(std::string_view w, Plain h) : word(w), plain(h) {}
  constexpr Command(std::string_view w, WithStreams h) : word(w), with_streams(h) {}

  std::string_view word;
  Plain plain = nullptr;
  WithStreams with_streams = nullptr;
};

// The command table, in no particular order.
std::span<const Command> Commands();

// Run dispatches the arguments that follow the program name and returns the
// exit status; the words handled here write to out and err.
int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// Main dispatches the command word and returns the process exit status.
int Main(int argc, char** argv);

}  // namespace tavik::cmd
