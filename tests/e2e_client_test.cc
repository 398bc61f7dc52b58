// End to end for Mosh clients on networks that let no UDP out: the real
// mosh wrapper logs in over a real sshd on loopback and starts the built
// quovel, quovel opens a session with a real quovel-proxy, and the Mosh
// client is quovel-client (--client), which attaches to the session over
// the proxy's gRPC service. The proxy tells the client a public address
// where nothing listens (its public ports are bound on another loopback
// address), so no datagram of the client's could reach the session
// straight. A typed command must come back, over grpc:// and grpcs://,
// after the client's TCP connection is cut and after the proxy restarts
// with --state-dir; quovel-client's failures before mosh-client starts are
// one line; quovel-mosh does the same with its automatic choice.
//
// Needs what e2e_ssh_test needs (root, sshd, mosh, tmux, ssh-keygen) and
// openssl for the certificates.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/file_io.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/orphan_reaper.h"
#include "tests/support/search_path.h"
#include "tests/support/ssh_login.h"
#include "tests/support/tcp_forwarder.h"
#include "tests/support/test_pki.h"
#include "tests/support/wait_until.h"

namespace {

using namespace quovel::test;
using namespace std::chrono_literals;

// Where the proxy's public ports are bound, and the address it tells the
// client instead (nothing listens there).
constexpr char kPublicBind[] = "127.0.0.2";
constexpr char kPublicHost[] = "127.0.0.3";

class ClientE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_.SetUp("/tmp/quovel-e2e-client-XXXXXX");
    if (suite_.skip.empty() && !OnPath("openssl")) suite_.skip = "openssl is not installed";
    if (!suite_.skip.empty() || !suite_.error.empty()) return;
    suite_.error = MakeTestPKI(dir_, &pki_);
  }

  static void TearDownTestSuite() { suite_.TearDown(); }

  void SetUp() override {
    if (!suite_.skip.empty()) GTEST_SKIP() << suite_.skip;
    ASSERT_TRUE(suite_.error.empty()) << suite_.error;
    screen_ = std::make_unique<TmuxScreen>(
        suite_.reaper.get(), dir_, "quovel-e2e-client-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(++runs_));
    udpPort_ = FreePort(SOCK_DGRAM);
    grpcPort_ = FreePort(SOCK_STREAM);
  }

  void TearDown() override {
    if (screen_) screen_->Kill();
    stopProxy();
    suite_.reaper->EndOrphans();
  }

  // Starts quovel-proxy on the ports of this test (the same after a
  // restart); `stateDir` may be empty.
  void startProxy(bool tls, const std::string& stateDir = "") {
    proxyLog_ = dir_ + "/proxy-" + std::to_string(runs_) + ".log";
    std::vector<std::string> argv = {QUOVEL_PROXY_BIN,
                                      "--listen", "127.0.0.1:" + std::to_string(udpPort_),
                                      "--grpc-listen", "127.0.0.1:" + std::to_string(grpcPort_),
                                      "--public-bind", kPublicBind,
                                      "--public-host", kPublicHost};
    if (tls) {
      argv.insert(argv.end(), {"--tls-cert", pki_.serverCert, "--tls-key", pki_.serverKey});
    }
    if (!stateDir.empty()) argv.insert(argv.end(), {"--state-dir", stateDir});
    proxy_ = suite_.reaper->Spawn(argv, proxyLog_, "", FileMode::kAppend);
    ASSERT_GT(proxy_, 0);
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(proxyLog_).find("public host") != std::string::npos; },
                          10000ms, 50ms))
        << ReadFile(proxyLog_);
  }

  void stopProxy() {
    if (proxy_ > 0) suite_.reaper->Stop(proxy_, SIGTERM, 10000ms);
    proxy_ = -1;
  }

  // The environment of quovel-client for this test's proxy.
  std::string clientEnv(bool tls, int grpcPort = 0) {
    if (grpcPort == 0) grpcPort = grpcPort_;
    std::string env = "export QUOVEL_CLIENT_CONFIG=/dev/null QUOVEL_PROXY=" +
                      std::string(tls ? "grpcs" : "grpc") + "://127.0.0.1:" +
                      std::to_string(grpcPort) + "\n";
    if (tls) env += "export QUOVEL_CA=" + ShellQuote(pki_.caCert) + "\n";
    return env;
  }

  // Runs `command` (after `env`) under tmux; its stderr goes to
  // <name>.err and its exit status to <name>.status.
  void startInScreen(const std::string& name, const std::string& env, const std::string& command) {
    const std::string script = "#!/bin/sh\nexport LANG=C.UTF-8\n" + env +
                               "export QUOVEL_CLIENT_LOG=" + ShellQuote(dir_ + "/" + name + ".log") +
                               "\n" + command + " 2>" + ShellQuote(dir_ + "/" + name + ".err") +
                               "\necho $? >" + ShellQuote(dir_ + "/" + name + ".status") + "\n";
    WriteFile(dir_ + "/" + name + ".sh", script, 0755);
    ASSERT_EQ(screen_->Start("sh " + ShellQuote(dir_ + "/" + name + ".sh")), "");
  }

  std::string serverCommand() {
    return std::string(QUOVEL_BIN) + " -server=udp://127.0.0.1:" + std::to_string(udpPort_);
  }

  // The mosh wrapper with quovel-client as its client.
  std::string moshCommand() {
    return "mosh --client=" + ShellQuote(QUOVEL_CLIENT_BIN) +
           " --experimental-remote-ip=remote --ssh=" + ShellQuote(ssh_.SshCommand()) +
           " --server=" + ShellQuote(serverCommand()) + " root@127.0.0.1";
  }

  std::string status(const std::string& name) { return ReadStatus(dir_ + "/" + name + ".status"); }

  std::string why(const std::string& name) {
    return "\npane:\n" + screen_->Pane() + "\nstderr:\n" + ReadFile(dir_ + "/" + name + ".err") +
           "\nquovel-client log:\n" + ReadFile(dir_ + "/" + name + ".log") + "\nproxy log:\n" +
           ReadFile(proxyLog_);
  }

  // Types a command whose output only the shell can make, and waits up to
  // `limit` for it on the screen.
  bool commandComesBack(std::chrono::milliseconds limit) {
    std::random_device rd;
    std::string tag = "qc-" + std::to_string(rd() % 1000000);
    screen_->Type("echo " + tag + "-$((6*7))-ok");
    return WaitUntil([&] { return screen_->Pane().find(tag + "-42-ok") != std::string::npos; },
                     limit, 50ms);
  }

  // `exit` ends the session and the wrapper with status 0.
  void exitSession(const std::string& name) {
    screen_->Type("exit");
    ASSERT_TRUE(WaitUntil([&] { return !status(name).empty(); }, 30000ms, 50ms))
        << "the Mosh client did not end after exit" << why(name);
    EXPECT_EQ(status(name), "0") << why(name);
  }

  static SshSuite suite_;
  static inline const std::string& dir_ = suite_.dir;
  static inline const SshLogin& ssh_ = suite_.ssh;
  static TestPKI pki_;
  static int runs_;
  std::unique_ptr<TmuxScreen> screen_;
  std::string proxyLog_;
  pid_t proxy_ = -1;
  int udpPort_ = 0, grpcPort_ = 0;
};

SshSuite ClientE2E::suite_;
TestPKI ClientE2E::pki_;
int ClientE2E::runs_ = 0;

TEST_F(ClientE2E, CommandRoundTripsOverTheStream) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "grpcs://" : "grpc://");
    if (tls) {
      screen_->Kill();
      stopProxy();
      screen_ = std::make_unique<TmuxScreen>(suite_.reaper.get(), dir_,
                                             "quovel-e2e-client-" + std::to_string(::getpid()) +
                                                 "-" + std::to_string(++runs_));
    }
    const std::string name = tls ? "grpcs" : "grpc";
    startProxy(tls);
    if (HasFatalFailure()) return;
    startInScreen(name, clientEnv(tls) + "export QUOVEL_TRANSPORT=grpc\n", moshCommand());
    if (HasFatalFailure()) return;
    ASSERT_TRUE(commandComesBack(30000ms)) << why(name);
    exitSession(name);
  }
}

TEST_F(ClientE2E, CommandComesBackAfterTheConnectionIsCut) {
  startProxy(false);
  if (HasFatalFailure()) return;
  TcpForwarder forwarder(grpcPort_);
  ASSERT_GT(forwarder.Port(), 0);
  const std::string name = "cut";
  startInScreen(name, clientEnv(false, forwarder.Port()) + "export QUOVEL_TRANSPORT=grpc\n",
                moshCommand());
  if (HasFatalFailure()) return;
  ASSERT_TRUE(commandComesBack(30000ms)) << why(name);
  for (int cut = 1; cut <= 2; ++cut) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    forwarder.CutAll();
    EXPECT_TRUE(commandComesBack(10000ms)) << why(name);
  }
  EXPECT_GE(forwarder.Accepted(), 3);
  exitSession(name);
}

TEST_F(ClientE2E, CommandComesBackAfterTheProxyRestartsWithItsStateDir) {
  const std::string state = dir_ + "/state-" + std::to_string(runs_);
  startProxy(true, state);
  if (HasFatalFailure()) return;
  const std::string name = "restart";
  startInScreen(name, clientEnv(true) + "export QUOVEL_TRANSPORT=grpc\n", moshCommand());
  if (HasFatalFailure()) return;
  ASSERT_TRUE(commandComesBack(30000ms)) << why(name);
  stopProxy();
  startProxy(true, state);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(commandComesBack(10000ms)) << why(name);
  exitSession(name);
}

TEST_F(ClientE2E, QuovelMoshFallsBackToTheStreamByItself) {
  startProxy(false);
  if (HasFatalFailure()) return;
  const std::string name = "wrapper";
  const std::string env = clientEnv(false) + "export QUOVEL_CLIENT=" +
                          ShellQuote(QUOVEL_CLIENT_BIN) + " QUOVEL_SERVER=" +
                          ShellQuote(serverCommand()) + "\n";
  startInScreen(name, env,
                ShellQuote(std::string(QUOVEL_SOURCE_DIR) + "/cmd/quovel-client/quovel-mosh") +
                    " --ssh=" + ShellQuote(ssh_.SshCommand()) + " root@127.0.0.1");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(commandComesBack(30000ms)) << why(name);
  EXPECT_NE(ReadFile(dir_ + "/" + name + ".log").find("over UDP in 3s: using the stream"),
            std::string::npos)
      << why(name);
  exitSession(name);
}

// quovel-client as the wrapper runs it, failing before mosh-client starts.
TEST_F(ClientE2E, FailuresBeforeMoshClientStartsAreOneLine) {
  startProxy(true);
  if (HasFatalFailure()) return;
  const std::string proxy = "grpcs://127.0.0.1:" + std::to_string(grpcPort_);
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"unknown port",
       {"QUOVEL_PROXY=" + proxy, "QUOVEL_CA=" + pki_.caCert},
       "quovel-client: the proxy " + proxy + " has no session on port 60999"},
      {"proxy unreachable",
       {"QUOVEL_PROXY=grpc://127.0.0.1:" + std::to_string(FreePort(SOCK_STREAM))},
       "quovel-client: cannot reach the proxy grpc://127.0.0.1:"},
      {"wrong CA",
       {"QUOVEL_PROXY=" + proxy, "QUOVEL_CA=" + pki_.strangerCert},
       "quovel-client: TLS with the proxy " + proxy + " failed"},
      {"mosh-client missing",
       {"QUOVEL_PROXY=" + proxy, "QUOVEL_CA=" + pki_.caCert,
        "QUOVEL_MOSH_CLIENT=/nonexistent/mosh-client"},
       "quovel-client: cannot run /nonexistent/mosh-client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"env", "QUOVEL_CLIENT_CONFIG=/dev/null",
                                     "QUOVEL_TRANSPORT=grpc", "MOSH_KEY=AAAAAAAAAAAAAAAAAAAAAA"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.insert(argv.end(), {QUOVEL_CLIENT_BIN, "-# mosh host |", kPublicHost, "60999"});
    std::string out;
    int rc = suite_.reaper->Run(argv, dir_ + "/fail.out", 30000ms, &out);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_EQ(out.rfind(c.want, 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}

}  // namespace
