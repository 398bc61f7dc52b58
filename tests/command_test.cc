// The quovel binary run as a subprocess: options, version, the refusal to
// run without a proxy server or with a client certificate it cannot use,
// and the launcher passing its child's failure through. Every process it
// leaves behind is counted and cleaned up.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/quovel/options.h"
#include "tests/support/fake_quovel_server.h"
#include "tests/support/run_program.h"
#include "tests/support/subreaper.h"

namespace {

using quovel::test::ProgramResult;
using quovel::test::ReapChildren;
using quovel::test::RunProgram;

// The diagnostic prefix: local date and time, then a space.
const std::string kPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

bool matchesWhole(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

std::string escapeRegex(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// One diagnostic line with this exact text.
std::string diagLine(const std::string& text) { return kPrefix + escapeRegex(text) + "\n"; }

const char* kUsageTexts[] = {
    "  -detach\n    \tWhether to detach from parent. (default true)\n",
    ("  -insecure\n    \tAllow insecure TLS connections (skip certificate verification) when "
     "using grpcs:// (default false)\n"),
    "  -server string\n    \tAddress of proxy server. (no default)\n",
    "  -tls-cert string\n    \tClient certificate (PEM file) to show the proxy server when using "
    "grpcs://; needs -tls-key (no default)\n",
    "  -tls-key string\n    \tPrivate key (PEM file) of the -tls-cert certificate (no default)\n",
    "  -version\n    \tPrint version and exit (default false)\n",
};

struct Row {
  std::vector<std::string> args;
  int status;
  std::string outPattern;  // whole standard output, as a regular expression
  std::string errPattern;  // whole standard error, as a regular expression
  int descendants;         // processes started besides quovel itself
  bool usage = false;      // standard error also holds the full usage summary
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << "quovel";
  for (const std::string& a : row.args) *os << " '" << a << "'";
}

class CommandTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override { quovel::test::BecomeSubreaper(); }
  void TearDown() override { quovel::test::KillDescendants(); }
};

TEST_P(CommandTest, Outcome) {
  const Row& row = GetParam();
  ProgramResult r = RunProgram(QUOVEL_BIN, row.args);
  ASSERT_FALSE(r.runaway) << "quovel kept starting processes";
  ASSERT_TRUE(r.exited) << "timed out or killed; stderr: " << r.err;
  EXPECT_EQ(r.status, row.status) << r.err;
  EXPECT_TRUE(matchesWhole(r.out, row.outPattern)) << "stdout: " << r.out;
  if (row.usage) {
    EXPECT_NE(r.err.find("Usage: quovel -server TARGET [options]\n"), std::string::npos) << r.err;
    for (const char* u : kUsageTexts) EXPECT_NE(r.err.find(u), std::string::npos) << u;
  }
  EXPECT_TRUE(matchesWhole(r.err, row.errPattern)) << "stderr: " << r.err;
  EXPECT_EQ(ReapChildren(10), row.descendants);
}

const std::string kVersionOut = escapeRegex(std::string(quovel::cmd::version)) + "\n";
const std::string kNoServer = diagLine("Must specify a proxy server.");
const std::string kBogus = diagLine("unsupported scheme in server target \"bogus://x\"");
const std::string kTLSNeedsGRPCS = diagLine("-tls-cert and -tls-key need a grpcs:// server target.");
const std::string kTLSBoth = diagLine("Must specify both -tls-cert and -tls-key.");
const std::string kUsageTail = "Usage: quovel -server TARGET \\[options\\]\n[^]*";

INSTANTIATE_TEST_SUITE_P(
    Table, CommandTest,
    ::testing::Values(
        // Version: alone, with other options, without a server; no child.
        Row{{"-version"}, 0, kVersionOut, "", 0},
        Row{{"--version"}, 0, kVersionOut, "", 0},
        Row{{"-server", "bogus://x", "-insecure", "-version", "-detach=false"}, 0, kVersionOut,
            "", 0},
        Row{{"-version", "-server", ""}, 0, kVersionOut, "", 0},
        Row{{"-version=false"}, 1, "", kNoServer, 0},
        // No server, or an empty one: fatal, status 1, no child.
        Row{{}, 1, "", kNoServer, 0},
        Row{{"-server", ""}, 1, "", kNoServer, 0},
        Row{{"-server="}, 1, "", kNoServer, 0},
        Row{{"-insecure", "-detach"}, 1, "", kNoServer, 0},
        // A word before -server stops the parsing there; so do "-" and "--".
        Row{{"word", "-server", "bogus://x"}, 1, "", kNoServer, 0},
        Row{{"-", "-server", "bogus://x"}, 1, "", kNoServer, 0},
        Row{{"--", "-server", "bogus://x"}, 1, "", kNoServer, 0},
        // Bad options: complaint naming the option, usage, status 2.
        Row{{"-x"}, 2, "", "flag provided but not defined: -x\n" + kUsageTail, 0, true},
        Row{{"-server", "bogus://x", "--nope=1"}, 2, "",
            "flag provided but not defined: -nope\n" + kUsageTail, 0, true},
        Row{{"-server"}, 2, "", "flag needs an argument: -server\n" + kUsageTail, 0, true},
        Row{{"-detach=maybe"}, 2, "",
            "invalid boolean value \"maybe\" for -detach: parse error\n" + kUsageTail, 0, true},
        Row{{"-version=yes"}, 2, "",
            "invalid boolean value \"yes\" for -version: parse error\n" + kUsageTail, 0, true},
        // Help: usage only, status 0.
        Row{{"-h"}, 0, "", kUsageTail, 0, true},
        Row{{"--h"}, 0, "", kUsageTail, 0, true},
        Row{{"-help"}, 0, "", kUsageTail, 0, true},
        Row{{"--help"}, 0, "", kUsageTail, 0, true},
        Row{{"-server", "bogus://x", "-help"}, 0, "", kUsageTail, 0, true},
        // Detached: exactly one child, whose failure passes through; status
        // 1 because it wrote nothing on standard output.
        Row{{"-server", "bogus://x"}, 1, "", kBogus, 1},
        Row{{"--server=bogus://x"}, 1, "", kBogus, 1},
        Row{{"-server", "bogus://x", "-detach=true"}, 1, "", kBogus, 1},
        Row{{"-detach", "-server", "bogus://x", "-detach", "--detach=1"}, 1, "", kBogus, 1},
        Row{{"-server", "bogus://x", "--", "-detach=false"}, 1, "", kBogus, 1},
        // Foreground: the same failure, no child.
        Row{{"-server", "bogus://x", "-detach=false"}, 1, "", kBogus, 0},
        Row{{"-detach=F", "-server=bogus://x"}, 1, "", kBogus, 0},
        Row{{"-server", "bogus://x", "-detach", "--detach=0"}, 1, "", kBogus, 0},
        // A client certificate: checked before detaching, so no child;
        // fatal, status 1. Only for grpcs://, only as a pair, only from
        // readable PEM files (the certificate is read first).
        Row{{"-server=udp://127.0.0.1:1", "-tls-cert=c.pem", "-tls-key=k.pem"}, 1, "",
            kTLSNeedsGRPCS, 0},
        Row{{"-server=127.0.0.1:1", "-tls-cert=c.pem", "-tls-key=k.pem"}, 1, "", kTLSNeedsGRPCS,
            0},
        Row{{"-server=grpc://x", "-tls-cert=c.pem", "-tls-key=k.pem", "-insecure"}, 1, "",
            kTLSNeedsGRPCS, 0},
        Row{{"-server=bogus://x", "-tls-cert=c.pem", "-tls-key=k.pem"}, 1, "", kTLSNeedsGRPCS, 0},
        Row{{"-server=grpcs://x", "-tls-cert=c.pem"}, 1, "", kTLSBoth, 0},
        Row{{"-server=grpcs://x", "-tls-key=k.pem", "-detach=false"}, 1, "", kTLSBoth, 0},
        Row{{"-server=grpcs://x", "-tls-cert=", "-tls-key=k.pem"}, 1, "", kTLSBoth, 0},
        Row{{"-tls-cert=c.pem", "-tls-key=k.pem"}, 1, "", kNoServer, 0},
        Row{{"-server=grpcs://x", "-tls-cert=/nonexistent/c.pem", "-tls-key=/nonexistent/k.pem"},
            1, "",
            diagLine("Could not read -tls-cert file /nonexistent/c.pem: no such file or directory"),
            0},
        Row{{"-server=grpcs://x", "-tls-cert", "/", "-tls-key", "/"}, 1, "",
            diagLine("Could not read -tls-cert file /: is a directory"), 0},
        Row{{"-server=grpcs://x", "-tls-cert=/dev/null", "-tls-key=/dev/null"}, 1, "",
            diagLine("No PEM certificate in -tls-cert file /dev/null"), 0},
        Row{{"-server=grpcs://x", "-tls-cert"}, 2, "",
            "flag needs an argument: -tls-cert\n" + kUsageTail, 0, true},
        // A datagram target with a port above 65535: refused, not sent to
        // the port modulo 65536. Fatal, status 1, before detaching or not.
        Row{{"-server=udp://127.0.0.1:93016", "-detach=false"}, 1, "",
            diagLine("Could not resolve 127.0.0.1:93016: address 127.0.0.1:93016: port 93016 is "
                     "above 65535"),
            0},
        Row{{"-server=127.0.0.1:65536"}, 1, "",
            diagLine("Could not resolve 127.0.0.1:65536: address 127.0.0.1:65536: port 65536 is "
                     "above 65535"),
            1},
        // -version looks at nothing else.
        Row{{"-version", "-server=udp://x:1", "-tls-cert=c.pem"}, 0, kVersionOut, "", 0}));

// The key is read after a good certificate: missing, or without a PEM
// private key in it. Fatal before detaching, status 1, no child.
TEST_F(CommandTest, ClientKeyMustBeReadablePEM) {
  std::string dir = (std::filesystem::temp_directory_path() / "quovel-cmd-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string cert = dir + "/client.pem", notKey = dir + "/not-a-key.pem";
  std::ofstream(cert) << quovel::test::kTestServerCertPEM;
  std::ofstream(notKey) << quovel::test::kTestServerCertPEM;  // a certificate is no key
  struct Case {
    std::string key, err;
  } cases[] = {
      {dir + "/missing.key",
       "Could not read -tls-key file " + dir + "/missing.key: no such file or directory"},
      {notKey, "No PEM private key in -tls-key file " + notKey},
  };
  for (const Case& c : cases) {
    ProgramResult r =
        RunProgram(QUOVEL_BIN, {"-server=grpcs://127.0.0.1:1", "-tls-cert=" + cert, "-tls-key=" + c.key});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(matchesWhole(r.err, diagLine(c.err))) << r.err;
    EXPECT_EQ(ReapChildren(10), 0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
