// The tavik executable's entry point: command words, exit statuses, the
// usage text, and the CA-bundle step before client commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/proc.h"

namespace tavik::e2e {
namespace {

// The usage text, written out independently of the program (the dash is
// U+2014, the ellipses U+2026, all as UTF-8).
const std::string kExpectedUsage =
    "Tavik \xe2\x80\x94 clustered secrets manager\n"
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
    "  tavik kv put PATH [VALUE] [-type TYPE] [-field key=value|@file]\xe2\x80\xa6 [-addr URL]\n"
    "  tavik kv get PATH [-json] [-addr URL]\n"
    "  tavik backup create -out FILE [-addr URL]\n"
    "  tavik backup restore -in FILE [-addr URL]\n"
    "  tavik transit wrap -bind NAME -in FILE -out FILE [-addr URL]\n"
    "               [-token-file FILE] [-ca-file FILE]\n"
    "  tavik operator generate-unseal-key [-out FILE]\n"
    "  tavik operator generate-admin-token -out FILE\n"
    "  tavik pki COMMAND \xe2\x80\xa6   (tavik pki for the list; see tavik(1))\n"
    "\n"
    "Types: kv, login, secure_note, ssh_key, aws, api_key, card,\n"
    "       identity, bank_account, certificate, database\n"
    "  Field values: use -field key=@path (or @-) so secrets stay off argv.\n"
    "  Values starting with -: tavik kv put PATH -- -literal\n"
    "Site: https://tavik.dev/docs/secret-types\n"
    "Backups: https://tavik.dev/docs/backups\n";

// A clean environment for the client: no server address or CA bundle
// inherited from whoever runs the tests.
Options Env(std::optional<std::string> cacert = std::nullopt) {
  // Mapping a variable to nullopt removes it from the child's environment, so TAVIK_CACERT is set
  // only when a bundle path is given.
  Options o;
  o.env["TAVIK_ADDR"] = std::nullopt;
  o.env["TAVIK_CACERT"] = std::move(cacert);
  o.timeout = 60s;
  return o;
}

// A launch failure or timeout is recorded as a test failure; on launch failure an empty Outcome is
// returned so the caller's checks fail rather than crash.
Outcome MustRun(const std::vector<std::string>& args, const Options& opts = Env()) {
  auto r = RunTavik(args, opts);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r) return {};
  EXPECT_FALSE(r->timed_out);
  return *r;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavik-cli-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string WriteFile(const std::string& name, const std::string& content) {
    const auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
};

// With no arguments the usage goes to stderr only, and the exit status is 2.
TEST_F(CliTest, NoArgumentPrintsUsageAndExitsTwo) {
  const Outcome o = MustRun({});
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, kExpectedUsage);
}

TEST_F(CliTest, HelpWordsPrintUsageToStderrAndSucceed) {
  for (const std::string word : {"help", "-h", "--help"}) {
    SCOPED_TRACE(word);
    // Extra arguments after a help word are ignored; the usage still goes to stderr and the exit
    // status is 0.
    const Outcome o = MustRun({word, "ignored", "-x"});
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, kExpectedUsage);
  }
}

TEST_F(CliTest, VersionWordsPrintVersion) {
  for (const std::string word : {"version", "-version", "--version", "-V"}) {
    SCOPED_TRACE(word);
    const Outcome o = MustRun({word});
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "tavik 0.4.2\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(CliTest, UnknownWordsPrintMessageAndUsage) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  // Unknown words are quoted with escapes: a tab becomes \t, embedded quotes gain a backslash, and
  // an empty word appears as "".
  const Case cases[] = {
      {"--V", "\"--V\""},            // a V after two dashes is not a version word
      {"Server", "\"Server\""},      // words match case-sensitively
      {"VERSION", "\"VERSION\""},
      {"-v", "\"-v\""},
      {"bogus", "\"bogus\""},
      {"", "\"\""},
      {"tab\there", "\"tab\\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const Outcome o = MustRun({c.word});
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "tavik: unknown command " + c.quoted + "\n" + kExpectedUsage);
  }
}

TEST_F(CliTest, BadCABundleStopsClientCommandsBeforeTheirFlags) {
  const std::string nopem = WriteFile("bundle.pem", "this is not a certificate\n");
  const std::string missing = (dir_ / "absent.pem").string();
  struct Case {
    std::string bundle;
    std::string message;
  };
  const Case bundles[] = {
      {nopem, "tavik: TAVIK_CACERT: " + nopem + ": no PEM certificates\n"},
      {missing, "tavik: TAVIK_CACERT: open " + missing + ": no such file or directory\n"},
  };
  for (const auto& b : bundles) {
    for (const std::string word : {"status", "kv", "seal", "backup", "unseal"}) {
      SCOPED_TRACE(word + " with " + b.bundle);
      // -no-such-flag would otherwise be a flag error, but only the bundle error appears with exit
      // 1, so the bundle is loaded before each client command parses its flags.
      const Outcome o = MustRun({word, "-no-such-flag"}, Env(b.bundle));
      EXPECT_EQ(o.exit_code, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, b.message);
    }
  }
}

TEST_F(CliTest, BadCABundleDoesNotAffectOtherWords) {
  const std::string nopem = WriteFile("bundle.pem", "no certificates here\n");
  const Outcome v = MustRun({"version"}, Env(nopem));
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "tavik 0.4.2\n");
  EXPECT_EQ(v.err, "");

  const Outcome h = MustRun({"help"}, Env(nopem));
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_EQ(h.err, kExpectedUsage);

  // server fails for lack of its required flags, with a status other than 1 and no mention of
  // TAVIK_CACERT, so it never reads the bundle.
  const Outcome s = MustRun({"server"}, Env(nopem));
  EXPECT_NE(s.exit_code, 1);
  EXPECT_EQ(s.err.find("TAVIK_CACERT"), std::string::npos) << s.err;
}

TEST(ProcTest, CapturesLargeOutputsOnBothStreamsAndFeedsStdin) {
  // Far more than a pipe buffer on both streams at once: the reader must
  // drain them concurrently or the child blocks.
  Options opts;
  // 300000 bytes on each output stream and 1 MiB of stdin all exceed a pipe buffer, so a runner
  // that drained one stream at a time would deadlock.
  opts.stdin_data = std::string(1 << 20, 'i');
  opts.timeout = 60s;
  auto r = RunProgram("/bin/sh",
               {"-c", "head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2; "
                      "wc -c; exit 3"},
               opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 3);
  ASSERT_GE(r->out.size(), 300000u);
  EXPECT_EQ(r->out.substr(0, 300000), std::string(300000, 'o'));
  // wc -c prints its count of stdin after the 300000 o's, so the search starts there; 1048576 is
  // the full 1 MiB.
  EXPECT_NE(r->out.find("1048576", 300000), std::string::npos);  // all of stdin arrived
  EXPECT_EQ(r->err, std::string(300000, 'e'));
}

TEST(ProcTest, EnvironmentChangesApply) {
  ::setenv("TAVIK_PROC_TEST_INHERITED", "yes", 1);
  Options opts;
  opts.env["TAVIK_PROC_TEST_SET"] = "value";
  opts.env["TAVIK_PROC_TEST_INHERITED"] = std::nullopt;
  // ${VAR-unset} prints "unset" only when the variable is absent, so the output proves the
  // inherited value was removed, not emptied.
  auto r = RunProgram("/bin/sh", {"-c", "echo \"${TAVIK_PROC_TEST_SET}|${TAVIK_PROC_TEST_INHERITED-unset}\""},
               opts);
  ::unsetenv("TAVIK_PROC_TEST_INHERITED");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "value|unset\n");
}

TEST(ProcTest, TimeoutKillsTheChild) {
  Options opts;
  opts.timeout = 300ms;
  // exec makes sleep replace the shell, so the kill after 300 ms hits the sleeping process
  // directly, and the line printed before it is still captured.
  auto r = RunProgram("/bin/sh", {"-c", "echo started; exec sleep 60"}, opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_EQ(r->out, "started\n");
}

TEST(ProcTest, LongRunningChildStopsOnSignal) {
  auto p = Process::Start("/bin/sh",
                          {"-c", "trap 'echo stopping >&2; exit 7' TERM; echo ready; "
                                 "while :; do sleep 0.05; done"});
  ASSERT_TRUE(p) << p.error().message();
  // WaitForOutput waits up to the given time for the text on stdout; the 50 ms wait for text that
  // never appears must return false.
  ASSERT_TRUE(p->WaitForOutput("ready", 30s)) << p->Stdout();
  EXPECT_TRUE(p->Running());
  EXPECT_FALSE(p->WaitForOutput("never printed", 50ms));
  // SIGTERM runs the shell's trap, which prints to stderr and exits 7, well within the 30 s limit.
  const Outcome o = p->Stop(SIGTERM, 30s);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.exit_code, 7);
  EXPECT_EQ(o.err, "stopping\n");
  EXPECT_FALSE(p->Running());
}

TEST(ProcTest, MissingBinaryIsAnError) {
  // A binary that cannot be started is reported as an error result, not as an Outcome with an exit
  // code.
  auto r = RunProgram("/nonexistent/tavik-binary", {});
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace tavik::e2e
