// Sessions that outlive quovel-proxy, end to end: real quovel (launcher,
// detached child, mosh-server) and a real mosh-client under tmux, with the
// proxy keeping its sessions in a state directory. For each transport
// (datagrams, gRPC, gRPC over TLS) a typed command comes back; the proxy is
// killed with SIGKILL and started again with the same options, and a
// second command comes back within 10 s; then the same after a stop with
// SIGTERM. Also two sessions at once (datagrams and gRPC) through one
// restart. Neither quovel nor the Mosh client is restarted or asks for
// anything new.
//
// Needs mosh-server, mosh-client and tmux on the search path; skips without
// them.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_certificates.h"
#include "tests/support/e2e_transport.h"
#include "tests/support/mosh_session.h"
#include "tests/support/search_path.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using namespace quovel::test;
using Clock = std::chrono::steady_clock;

constexpr char kProxyBin[] = QUOVEL_PROXY_BIN;

// The first contact of a new session may take long on a loaded machine;
// after a restart the command must be back within this.
constexpr auto kFirstContact = 20s;
constexpr auto kAfterRestart = 10s;
// How long the proxy stays down (systemd's RestartSec is about this).
constexpr auto kDowntime = 1s;

std::string tag(const std::string& what) {
  static int n = 0;
  return "quovel-restart-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

class RestartE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mosh-server", "mosh-client", "tmux"}) {
      if (!OnPath(tool)) GTEST_SKIP() << tool << " is not on the search path (scripts/deps installs it)";
    }
    s_ = std::make_unique<MoshSession>(QUOVEL_BIN, kProxyBin);
    opts_.extra = {"--state-dir", s_->Dir() + "/state"};
  }

  void TearDown() override {
    if (s_ && HasFailure()) {
      std::fprintf(stderr, "--- pane:\n%s\n", s_->Pane().c_str());
      if (twoClients_) std::fprintf(stderr, "--- second pane:\n%s\n", s_->Pane("second").c_str());
      std::fprintf(stderr, "%s--- proxy log (current run):\n%s\n", oldLogs_.c_str(),
                   s_->ProxyLog().c_str());
    }
    s_.reset();  // ends every process the test caused
  }

  // Starts the proxy; the ports are kept for the restarts.
  void startProxy(bool udp, bool grpc, bool tls) {
    opts_.udp = udp;
    opts_.grpc = grpc;
    if (tls) {
      // Self-signed for another name: quovel runs with -insecure.
      opts_.tlsCert = kTestServerCertPEM;
      opts_.tlsKey = kTestServerKeyPEM;
    }
    ASSERT_EQ(s_->StartProxy(opts_), "");
    opts_.udpPort = s_->ProxyUDPPort();
    opts_.grpcPort = s_->ProxyGRPCPort();
  }

  // Stops the proxy with `sig`, waits kDowntime and starts it again with
  // the same options and ports. Returns when it serves.
  void restartProxy(int sig) {
    const bool clean = s_->StopProxy(sig);
    EXPECT_EQ(clean, sig != SIGKILL) << s_->ProxyLog();
    const std::string log = s_->ProxyLog();
    oldLogs_ += "--- proxy log (run " + std::to_string(++runs_) + "):\n" + log + "\n";
    if (sig != SIGKILL) {
      EXPECT_NE(log.find("the sessions are kept for the next start"), std::string::npos) << log;
      EXPECT_EQ(log.find("closed (proxy shutting down)"), std::string::npos) << log;
    }
    std::this_thread::sleep_for(kDowntime);
    restartedAt_ = Clock::now();
    ASSERT_EQ(s_->StartProxy(opts_), "");
  }

  // Runs quovel for `target` and returns what it printed for the client.
  ConnectLines runQuovel(const std::string& target, bool insecure) {
    std::vector<std::string> args = {"-server=" + target};
    if (insecure) args.push_back("-insecure");
    LauncherRun r = s_->RunQuovel(args);
    EXPECT_TRUE(r.exited && r.status == 0 && r.lines.ok)
        << "status " << r.status << "\n" << r.out << "\n" << r.err;
    return r.lines;
  }

  std::string target(Transport t) const {
    return t == Transport::kUDP
               ? "udp://127.0.0.1:" + std::to_string(opts_.udpPort)
               : transportName(t) + "://127.0.0.1:" + std::to_string(opts_.grpcPort);
  }

  double sinceRestart() const {
    return std::chrono::duration<double>(Clock::now() - restartedAt_).count();
  }

  // Time left of kAfterRestart since the last restart.
  std::chrono::milliseconds leftAfterRestart() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(restartedAt_ + kAfterRestart -
                                                                 Clock::now());
  }

  std::unique_ptr<MoshSession> s_;
  MoshSession::ProxyOptions opts_;
  Clock::time_point restartedAt_;
  std::string oldLogs_;
  int runs_ = 0;
  bool twoClients_ = false;
};

class RestartE2EByTransport : public RestartE2E,
                              public ::testing::WithParamInterface<Transport> {};

TEST_P(RestartE2EByTransport, TypedCommandsComeBackAfterSIGKILLAndSIGTERM) {
  const Transport t = GetParam();
  startProxy(t == Transport::kUDP, t != Transport::kUDP, t == Transport::kGRPCS);
  if (HasFatalFailure()) return;
  ConnectLines lines = runQuovel(target(t), t == Transport::kGRPCS);
  ASSERT_TRUE(lines.ok);
  ASSERT_EQ(s_->StartClient(lines), "");
  ASSERT_TRUE(s_->EchoRoundTrip(tag("before"), kFirstContact)) << "no round trip at all";

  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "after SIGKILL" : "after SIGTERM");
    restartProxy(sig);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s_->EchoRoundTrip(tag(sig == SIGKILL ? "kill" : "term"), leftAfterRestart()))
        << "the typed command did not come back within 10 s of the restart";
    std::printf("round trip done %.1f s after the restart\n", sinceRestart());
    const std::string log = s_->ProxyLog();
    EXPECT_NE(log.find("restored 1 session, dropped 0"), std::string::npos) << log;
    // The same session, not a new one: quovel asked for nothing.
    EXPECT_EQ(log.find("opened for"), std::string::npos) << log;
    EXPECT_NE(log.find("session " + std::to_string(lines.port) + ": Mosh client at"),
              std::string::npos)
        << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, RestartE2EByTransport,
                         ::testing::Values(Transport::kUDP, Transport::kGRPC, Transport::kGRPCS),
                         [](const ::testing::TestParamInfo<Transport>& i) {
                           return transportName(i.param);
                         });

// A datagram session and a gRPC session through one proxy: both come back
// after it was killed.
TEST_F(RestartE2E, TwoSessionsBothSurvive) {
  startProxy(true, true, false);
  if (HasFatalFailure()) return;
  ConnectLines udp = runQuovel(target(Transport::kUDP), false);
  ConnectLines grpc = runQuovel(target(Transport::kGRPC), false);
  ASSERT_TRUE(udp.ok && grpc.ok);
  ASSERT_NE(udp.port, grpc.port);
  twoClients_ = true;
  ASSERT_EQ(s_->StartClient(udp), "");
  ASSERT_EQ(s_->StartClient(grpc, "second"), "");
  ASSERT_TRUE(s_->EchoRoundTrip(tag("udp-before"), kFirstContact));
  ASSERT_TRUE(s_->EchoRoundTrip(tag("grpc-before"), kFirstContact, "second"));

  restartProxy(SIGKILL);
  if (HasFatalFailure()) return;
  // Typed into both at once; both must come back within 10 s.
  const std::string a = tag("udp-after"), b = tag("grpc-after");
  s_->SendKeys({"echo " + a + "-$((6*7))-ok", "Enter"});
  s_->SendKeys({"echo " + b + "-$((6*7))-ok", "Enter"}, "second");
  auto shows = [&](const std::string& name, const std::string& want) {
    return s_->Pane(name).find("\n" + want + "-42-ok\n") != std::string::npos;
  };
  bool udpBack = false, grpcBack = false;
  WaitUntil(
      [&] {
        udpBack = udpBack || shows("main", a);
        grpcBack = grpcBack || shows("second", b);
        return udpBack && grpcBack;
      },
      leftAfterRestart());
  std::printf("both round trips done %.1f s after the restart\n", sinceRestart());
  EXPECT_TRUE(udpBack) << "the udp session's command did not come back within 10 s";
  EXPECT_TRUE(grpcBack) << "the grpc session's command did not come back within 10 s";
  const std::string log = s_->ProxyLog();
  EXPECT_NE(log.find("restored 2 sessions, dropped 0"), std::string::npos) << log;
  EXPECT_EQ(log.find("opened for"), std::string::npos) << log;
}

}  // namespace
