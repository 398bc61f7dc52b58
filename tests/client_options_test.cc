// quovel-client's command line (the mosh wrapper's two forms) and its
// configuration (file and environment), each as a table of cases.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/quovel-client/backoff.h"
#include "cmd/quovel-client/client_args.h"
#include "cmd/quovel-client/client_config.h"
#include "helper/tls_client_config.h"
#include "tests/support/file_io.h"
#include "tests/support/test_certificates.h"

namespace {

using namespace quovel::client;

// A row with exit status 2 is a usage error, and its mode, host and port columns are only fillers.
// Rows that go on or exit with 0 are compared by mode, and the attach rows also by pass-through
// words, host and port.
TEST(ClientArgs, Table) {
  using M = ClientArgs::Mode;
  struct Case {
    std::vector<std::string> argv;
    int exitStatus;  // -1: goes on
    M mode;
    std::vector<std::string> passThrough;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {{"-c"}, -1, M::kColors, {}, "", 0},
      // The wrapper's form: the command line in one word.
      {{"-# mosh host |", "192.0.2.7", "60001"}, -1, M::kAttach, {"-# mosh host |"}, "192.0.2.7",
       60001},
      {{"-#", "mosh host |", "::1", "1"}, -1, M::kAttach, {"-#", "mosh host |"}, "::1", 1},
      {{"10.0.0.1", "65535"}, -1, M::kAttach, {}, "10.0.0.1", 65535},
      {{"--", "h", "22"}, -1, M::kAttach, {}, "h", 22},
      {{"--help"}, 0, M::kHelp, {}, "", 0},
      {{"--version"}, 0, M::kVersion, {}, "", 0},
      {{"--print-settings"}, -1, M::kSettings, {}, "", 0},
      {{}, 2, M::kAttach, {}, "", 0},
      {{"h"}, 2, M::kAttach, {}, "", 0},
      {{"h", "0"}, 2, M::kAttach, {}, "", 0},
      {{"h", "65536"}, 2, M::kAttach, {}, "", 0},
      {{"h", "ssh"}, 2, M::kAttach, {}, "", 0},
      {{"h", "1", "extra"}, 2, M::kAttach, {}, "", 0},
      {{"-x", "h", "1"}, 2, M::kAttach, {}, "", 0},
      {{"-c", "h", "1"}, 2, M::kAttach, {}, "", 0},
      {{"-#"}, 2, M::kAttach, {}, "", 0},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.argv) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    ParsedClientArgs p = ParseClientArgs(c.argv);
    EXPECT_EQ(p.exitStatus, c.exitStatus) << p.output;
    if (c.exitStatus == 2) {
      // rfind with position 0 can match only at the very start, so this checks the prefix without
      // pinning the rest of the message.
      EXPECT_EQ(p.output.rfind("quovel-client: ", 0), 0u) << p.output;
      continue;
    }
    EXPECT_EQ(p.args.mode, c.mode);
    if (c.mode != M::kAttach) continue;
    EXPECT_EQ(p.args.passThrough, c.passThrough);
    EXPECT_EQ(p.args.host, c.host);
    EXPECT_EQ(p.args.port, c.port);
  }
}

// Gives each test a directory of its own and a fake environment, so that neither the developer's
// real configuration nor the process's variables take part.
class ClientConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/quovel-client-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The lambda holds its own copy of the map, so the lookup stays valid after the temporary passed
  // in is gone. A missing name gives nullopt, while a variable set to "" is returned as an empty
  // string; the table has a row for that difference.
  EnvLookup envOf(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }

  std::string dir_;
};

TEST_F(ClientConfigTest, FileAndEnvironmentTable) {
  const std::string ca = dir_ + "/ca.pem";
  quovel::test::WriteFile(ca, quovel::test::kTestServerCertPEM);
  struct Case {
    const char* name;
    std::string file;  // written to HOME/.config/quovel/client.conf unless empty
    std::map<std::string, std::string> env;
    std::string error;  // a part of the error text; empty: no error
    std::string proxy;
    bool tls;
    std::string addr;
    Transport transport;
    std::string caFile;
  };
  const Case cases[] = {
      {"file alone", "# mine\nproxy = grpcs://proxy.example:8443\n\nca = " + ca + "\n", {}, "",
       "grpcs://proxy.example:8443", true, "proxy.example:8443", Transport::kAuto, ca},
      {"environment wins", "proxy = grpcs://a\ntransport = udp\n",
       {{"QUOVEL_PROXY", "grpc://b:1"}, {"QUOVEL_TRANSPORT", "auto"}}, "", "grpc://b:1", false,
       "b:1", Transport::kAuto, ""},
      {"no file", "", {{"QUOVEL_PROXY", "grpcs://p"}}, "", "grpcs://p", true, "p",
       Transport::kAuto, ""},
      {"empty variable is unset", "proxy = grpc://f\ntransport = grpc\n", {{"QUOVEL_PROXY", ""}},
       "", "grpc://f", false, "f", Transport::kGrpc, ""},
      {"udp needs no proxy", "", {{"QUOVEL_TRANSPORT", "udp"}}, "", "", false, "",
       Transport::kUdp, ""},
      {"no proxy", "", {}, "no proxy configured", "", false, "", Transport::kGrpc, ""},
      {"datagram scheme", "proxy = udp://p:1\n", {}, "must be grpcs://", "", false, "",
       Transport::kGrpc, ""},
      {"bare address", "", {{"QUOVEL_PROXY", "p:443"}}, "must be grpcs://", "", false, "",
       Transport::kGrpc, ""},
      {"empty host", "proxy = grpcs://\n", {}, "must be grpcs://", "", false, "",
       Transport::kGrpc, ""},
      {"unknown key", "proxy = grpc://p\nport = 3\n", {}, "client.conf:2: unknown key \"port\"",
       "", false, "", Transport::kGrpc, ""},
      {"not key = value", "grpc://p\n", {}, "client.conf:1: expected", "", false, "",
       Transport::kGrpc, ""},
      {"bad transport", "proxy = grpc://p\ntransport = tcp\n", {}, "transport must be", "",
       false, "", Transport::kGrpc, ""},
      {"bad transport variable", "", {{"QUOVEL_PROXY", "grpc://p"}, {"QUOVEL_TRANSPORT", "x"}},
       "QUOVEL_TRANSPORT: transport must be", "", false, "", Transport::kGrpc, ""},
      {"ca without TLS", "proxy = grpc://p\nca = " + ca + "\n", {}, "need a grpcs:// proxy", "",
       false, "", Transport::kGrpc, ""},
      {"cert without key", "", {{"QUOVEL_PROXY", "grpcs://p"}, {"QUOVEL_CERT", ca}},
       "cert and key must be given together", "", false, "", Transport::kGrpc, ""},
      {"named file missing", "", {{"QUOVEL_CLIENT_CONFIG", "/nonexistent/c.conf"}},
       "Could not read configuration file /nonexistent/c.conf", "", false, "", Transport::kGrpc,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One home per row, named after the case, so a file written for one row cannot be found by a
    // later one. The case names must therefore stay distinct and free of slashes.
    const std::string home = dir_ + "/" + std::string(c.name);
    std::filesystem::create_directories(home + "/.config/quovel");
    // The directory exists even when no file is written, so the "no file" row is about the file
    // alone.
    if (!c.file.empty()) quovel::test::WriteFile(home + "/.config/quovel/client.conf", c.file);
    auto vars = c.env;
    vars["HOME"] = home;
    ClientConfig cfg;
    quovel::Err e = LoadClientConfig(envOf(vars), &cfg);
    if (!c.error.empty()) {
      ASSERT_TRUE(e);
      // Only a part is compared, which keeps the random name of the temporary directory out of the
      // table. The columns after the error are fillers in these rows.
      EXPECT_NE(e.Text().find(c.error), std::string::npos) << e.Text();
      continue;
    }
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(cfg.proxy, c.proxy);
    EXPECT_EQ(cfg.transport, c.transport);
    EXPECT_EQ(cfg.caFile, c.caFile);
    // The udp row without a proxy has no target to compare and no server command derived from one.
    if (c.proxy.empty()) continue;
    EXPECT_EQ(cfg.target.useTLS, c.tls);
    EXPECT_EQ(cfg.target.addr, c.addr);
    EXPECT_EQ(cfg.server, "quovel -server=" + c.proxy);
  }
}

// An explicit server command replaces the one derived from the proxy. The two ports differ, 8443
// for the proxy and 443 in the command, so the result shows which was used.
TEST_F(ClientConfigTest, ServerCommandForTheWrapper) {
  const std::string home = dir_;
  std::filesystem::create_directories(home + "/.config/quovel");
  quovel::test::WriteFile(home + "/.config/quovel/client.conf",
                          "proxy = grpcs://p:8443\nserver = quovel -server=grpcs://p:443\n");
  ClientConfig cfg;
  ASSERT_FALSE(LoadClientConfig(envOf({{"HOME", home}}), &cfg));
  EXPECT_EQ(cfg.server, "quovel -server=grpcs://p:443");
  // The same cfg is loaded again, so the variable has to replace both the file's command and the
  // value left from the first load.
  ASSERT_FALSE(LoadClientConfig(envOf({{"HOME", home}, {"QUOVEL_SERVER", "/opt/q"}}), &cfg));
  EXPECT_EQ(cfg.server, "/opt/q");
}

// The explicitly named file comes first, then XDG_CONFIG_HOME, then HOME; with none of them set
// the path is empty.
TEST_F(ClientConfigTest, PathOrder) {
  bool named = false;
  EXPECT_EQ(ConfigPath(envOf({{"QUOVEL_CLIENT_CONFIG", "/x/c"}, {"HOME", "/h"}}), &named), "/x/c");
  EXPECT_TRUE(named);
  EXPECT_EQ(ConfigPath(envOf({{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/h"}}), &named),
            "/cfg/quovel/client.conf");
  // `named` was true from the call before, so this also shows that ConfigPath clears the flag and
  // doesn't merely leave it alone.
  EXPECT_FALSE(named);
  EXPECT_EQ(ConfigPath(envOf({{"HOME", "/h"}}), &named), "/h/.config/quovel/client.conf");
  EXPECT_EQ(ConfigPath(envOf({}), &named), "");
}

TEST_F(ClientConfigTest, TLSFilesAreReadAndChecked) {
  const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem", junk = dir_ + "/junk";
  quovel::test::WriteFile(cert, quovel::test::kTestClientCertPEM);
  quovel::test::WriteFile(key, quovel::test::kTestClientKeyPEM);
  quovel::test::WriteFile(junk, "not a certificate\n");
  ClientConfig cfg;
  // The client certificate doubles as the CA here, as this test is about reading the files and no
  // connection is made.
  cfg.caFile = cert;
  cfg.certFile = cert;
  cfg.keyFile = key;
  quovel::helper::TLSClientConfig tls;
  ASSERT_FALSE(LoadTLS(cfg, &tls));
  EXPECT_EQ(tls.rootCertsPEM, quovel::test::kTestClientCertPEM);
  EXPECT_EQ(tls.clientKeyPEM, quovel::test::kTestClientKeyPEM);

  // The certificate and key still name good files, so the ca file is the only thing that can fail.
  cfg.caFile = junk;
  quovel::Err e = LoadTLS(cfg, &tls);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "No PEM certificate in ca file " + junk);
  // The ca file is cleared first, or its error could hide the one wanted here. The key file then
  // holds a certificate: proper PEM, but with no private key in it.
  cfg.caFile = "";
  cfg.keyFile = cert;
  e = LoadTLS(cfg, &tls);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "No PEM private key in key file " + cert);
}

TEST(ClientBackoff, DoublesToTheCapWithJitterAndResets) {
  double u = 0.0;
  // `u` is captured by reference, so the test sets the jitter by assigning to it between calls.
  Backoff b(std::chrono::milliseconds(250), std::chrono::milliseconds(5000), [&] { return u; });
  // The low end of each step: half of it.
  const int lows[] = {125, 250, 500, 1000, 2000, 2500, 2500};
  // The steps are 250, 500, 1000, 2000 and 4000 ms, then 5000 because 8000 is over the cap. With u
  // at 0 each delay is half its step, hence 125 at first and 2500 twice at the end.
  for (int low : lows) EXPECT_EQ(b.Next().count(), low);
  u = 0.999;
  // The step is still at the cap. Jitter spread evenly over its upper half would give 2500 + 0.999
  // * 2500, about 4997 ms, within the bounds of this and the next check.
  EXPECT_GE(b.Next().count(), 4990);  // the high end at the cap
  EXPECT_LE(b.Next().count(), 5000);
  b.Reset();
  u = 0.0;
  // Back at half of the first step, 250 ms, and no longer at the cap.
  EXPECT_EQ(b.Next().count(), 125);
}

}  // namespace
