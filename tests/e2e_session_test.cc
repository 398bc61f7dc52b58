// Whole sessions with the real programs: quovel-proxy on loopback, quovel
// started the way the mosh wrapper starts it (detaching; the connect lines
// read from its standard output), the real mosh-server that quovel runs,
// and a real mosh-client under tmux. For each transport (datagrams, gRPC,
// gRPC over TLS): the launcher's output and status, a typed command that
// comes back, and the end of the session (the proxy sees it closed, the
// detached quovel exits). Also: a certificate that fails verification, a
// session with a client certificate on a proxy that requires one (mutual
// TLS), and a gRPC stream that the proxy breaks in the middle of a session.
//
// Needs mosh-server, mosh-client and tmux on the search path; skips without
// them (scripts/deps installs them).
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <gtest/gtest.h>

#include "tests/support/fake_quovel_server.h"
#include "tests/support/file_io.h"
#include "tests/support/e2e_transport.h"
#include "tests/support/mosh_session.h"
#include "tests/support/process_table.h"
#include "tests/support/search_path.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_pki.h"
#include "tests/support/wait_until.h"

#include "proto/quovel.grpc.pb.h"
#include "proxy/counters.h"
#include "proxy/grpc_frontend.h"
#include "proxy/session_manager.h"
#include "proto/wire.h"

namespace {

using namespace std::chrono_literals;
using quovel::test::ConnectLines;
using quovel::test::MoshSession;
using quovel::test::Running;
using quovel::test::WaitUntil;

constexpr char kProxyBin[] = QUOVEL_PROXY_BIN;

// Generous: the machine that runs these may be loaded.
constexpr auto kEventually = 20s;

std::string uniqueTag(const std::string& what) {
  static int n = 0;
  return "quovel-e2e-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

bool needTools(std::string* why) {
  std::string missing = quovel::test::FirstMissing({"mosh-server", "mosh-client", "tmux"});
  if (missing.empty()) return true;
  *why = missing + " is not on the search path (scripts/deps installs it)";
  return false;
}

std::string launcherReport(const quovel::test::LauncherRun& r) {
  return "launcher exited=" + std::to_string(r.exited) + " status=" + std::to_string(r.status) +
         "\n--- stdout:\n" + r.out + "\n--- stderr:\n" + r.err;
}

using quovel::test::Transport;
using quovel::test::transportName;

class SessionE2E : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    std::string why;
    if (!needTools(&why)) GTEST_SKIP() << why;
    s_ = std::make_unique<MoshSession>(QUOVEL_BIN, kProxyBin);
  }

  void TearDown() override {
    if (s_ && HasFailure()) {
      std::fprintf(stderr, "--- pane:\n%s\n--- proxy log:\n%s\n", s_->Pane().c_str(),
                   s_->ProxyLog().c_str());
    }
    s_.reset();  // ends every process the test caused
  }

  // Starts the proxy for the transport and returns quovel's server target.
  std::string startProxy(Transport t) {
    MoshSession::ProxyOptions o;
    o.udp = t == Transport::kUDP;
    o.grpc = !o.udp;
    if (t == Transport::kGRPCS) {
      // Self-signed for another name: only -insecure gets past it.
      o.tlsCert = quovel::test::kTestServerCertPEM;
      o.tlsKey = quovel::test::kTestServerKeyPEM;
    }
    std::string err = s_->StartProxy(o);
    EXPECT_EQ(err, "");
    if (!err.empty()) return "";
    return t == Transport::kUDP
               ? "udp://127.0.0.1:" + std::to_string(s_->ProxyUDPPort())
               : transportName(t) + "://127.0.0.1:" + std::to_string(s_->ProxyGRPCPort());
  }

  std::unique_ptr<MoshSession> s_;
};

// The road of one session, from the launcher to the close.
TEST_P(SessionE2E, TypedCommandComesBackAndTheSessionCloses) {
  const Transport t = GetParam();
  const std::string target = startProxy(t);
  ASSERT_FALSE(target.empty());

  std::vector<std::string> args = {"-server=" + target};
  if (t == Transport::kGRPCS) args.push_back("-insecure");
  quovel::test::LauncherRun r = s_->RunQuovel(args);
  // The launcher ends as soon as the child has printed the connect lines
  // and released its output; exactly those two lines, nothing else.
  ASSERT_TRUE(r.exited) << launcherReport(r);
  ASSERT_EQ(r.status, 0) << launcherReport(r);
  ASSERT_TRUE(r.lines.ok) << "stdout is not exactly the two connect lines\n" << launcherReport(r);
  EXPECT_EQ(r.lines.ip, "127.0.0.1");

  // The port quovel printed is the public port of the session the proxy
  // opened for it over this transport.
  const std::string port = std::to_string(r.lines.port);
  const std::string via = t == Transport::kUDP ? "udp" : "grpc";
  std::smatch m;
  std::string log = s_->ProxyLog();
  ASSERT_TRUE(std::regex_search(
      log, m, std::regex("session " + port + " opened for (\\S+) via " + via + "\n")))
      << "quovel printed port " << port << "\n" << log;
  const std::string quovelAddr = m[1];

  // The session runs on in the detached child, the leader of its own
  // process session, after the launcher has gone.
  pid_t child = -1;
  ASSERT_TRUE(WaitUntil([&] { return (child = s_->FindQuovelChild("-server=" + target)) > 0; },
                        5s, 50ms))
      << "no detached quovel child for " << target;

  ASSERT_EQ(s_->StartClient(r.lines), "");
  ASSERT_TRUE(WaitUntil(
      [&] { return s_->ProxyLog().find("session " + port + ": Mosh client at ") != std::string::npos; },
      kEventually, 50ms))
      << "mosh-client did not reach the public port";
  ASSERT_TRUE(s_->EchoRoundTrip(uniqueTag(transportName(t)), kEventually))
      << "the command's output did not come back";
  EXPECT_TRUE(Running(child));

  // The shell ends, mosh-server with it, and quovel closes the session.
  s_->SendKeys({"exit", "Enter"});
  EXPECT_TRUE(WaitUntil([&] { return !s_->ClientRunning(); }, kEventually, 50ms))
      << "mosh-client did not end after exit";
  const std::string closedLine =
      "session " + port + " closed (" + (t == Transport::kUDP ? "close envelope" : "CloseSession") +
      ")";
  EXPECT_TRUE(WaitUntil([&] { return s_->ProxyLog().find(closedLine) != std::string::npos; },
                        kEventually, 50ms))
      << "the proxy did not log \"" << closedLine << "\"";
  if (t == Transport::kUDP) {
    // The close envelope goes out twice: the second one finds the session
    // gone and is dropped as unknown.
    const std::string second = "dropped envelope with unknown token from " + quovelAddr;
    EXPECT_TRUE(WaitUntil([&] { return s_->ProxyLog().find(second) != std::string::npos; }, 5s, 50ms))
        << "the second close envelope did not arrive";
  }
  EXPECT_TRUE(WaitUntil([&] { return !Running(child); }, kEventually, 50ms))
      << "the detached quovel did not exit after the session ended";

  // Nothing else was left open or dropped along the way.
  EXPECT_TRUE(s_->StopProxy());
  log = s_->ProxyLog();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("stopped: (.*)\n"))) << log;
  const std::string counters = m[1];
  EXPECT_NE(counters.find("opened=1 closed=1 expired=0"), std::string::npos) << counters;
  EXPECT_NE(counters.find("drop_garbage=0 drop_magic=0 drop_oversize=0"), std::string::npos)
      << counters;
  // (A stream refused after the close is allowed: quovel's relay may try
  // once more to reopen the stream that the close ended before it exits.)
  EXPECT_NE(counters.find("stream_takeovers=0"), std::string::npos) << counters;
}

INSTANTIATE_TEST_SUITE_P(Transports, SessionE2E,
                         ::testing::Values(Transport::kUDP, Transport::kGRPC, Transport::kGRPCS),
                         [](const ::testing::TestParamInfo<Transport>& i) {
                           return transportName(i.param);
                         });

// Without -insecure the self-signed certificate fails verification: the
// child's diagnostic reaches the caller, the launcher exits 1 with nothing
// on standard output, and no session is opened.
// The proxy ends every session (SIGUSR2) while a Mosh client is connected
// over datagrams: quovel hears CLOSE_SESSION, ends mosh-server, whose
// shell gets its hang-up as at the end of any Mosh session, and exits;
// nothing is left on the host within a few seconds.
TEST(SessionE2EUdp, ProxyEndingEverySessionEndsMoshServerAndQuovel) {
  std::string why;
  if (!needTools(&why)) GTEST_SKIP() << why;
  MoshSession s(QUOVEL_BIN, kProxyBin);
  MoshSession::ProxyOptions o;
  o.grpc = false;
  ASSERT_EQ(s.StartProxy(o), "");
  const std::string target = "udp://127.0.0.1:" + std::to_string(s.ProxyUDPPort());

  // The user's shell: notes its start and its hang-up.
  const std::string shell = s.Dir() + "/shell";
  quovel::test::WriteFile(shell,
                          "#!/bin/sh\n"
                          "trap 'echo hangup > " + s.Dir() + "/hangup; exit 0' HUP\n"
                          "echo started > " + s.Dir() + "/started\n"
                          "while :; do sleep 0.1; done\n",
                          0755);
  quovel::test::LauncherRun r = s.RunQuovel({"-server=" + target}, {"SHELL=" + shell});
  ASSERT_TRUE(r.exited && r.status == 0 && r.lines.ok) << launcherReport(r);
  pid_t child = -1;
  ASSERT_TRUE(
      WaitUntil([&] { return (child = s.FindQuovelChild("-server=" + target)) > 0; }, 5s, 50ms));
  std::vector<pid_t> servers;
  ASSERT_TRUE(WaitUntil([&] { return !(servers = quovel::test::ChildrenNamed("mosh-server")).empty(); },
                        5s, 50ms));
  ASSERT_EQ(servers.size(), 1u);
  const pid_t server = servers[0];
  ASSERT_EQ(s.StartClient(r.lines), "");
  ASSERT_TRUE(WaitUntil([&] { return !quovel::test::ReadFile(s.Dir() + "/started").empty(); },
                        kEventually, 50ms))
      << "the shell did not start\n" << s.Pane();

  ASSERT_TRUE(s.StopProxy(SIGUSR2)) << s.ProxyLog();
  const std::string port = std::to_string(r.lines.port);
  EXPECT_NE(s.ProxyLog().find("session " + port + " closed (proxy shutting down)"), std::string::npos)
      << s.ProxyLog();
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] { return !Running(server); }, 10s, 50ms)) << "mosh-server lives on";
  EXPECT_TRUE(WaitUntil([&] { return !Running(child); }, 10s, 50ms)) << "quovel lives on";
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  std::printf("quovel and mosh-server gone %.1f s after the proxy ended the session\n", took);
  EXPECT_EQ(quovel::test::ReadFile(s.Dir() + "/hangup"), "hangup\n") << "the shell got no hang-up";
}

TEST(SessionE2ETLS, SelfSignedCertificateIsRefusedWithoutInsecure) {
  std::string why;
  if (!needTools(&why)) GTEST_SKIP() << why;
  MoshSession s(QUOVEL_BIN, kProxyBin);
  MoshSession::ProxyOptions o;
  o.udp = false;
  o.tlsCert = quovel::test::kTestServerCertPEM;
  o.tlsKey = quovel::test::kTestServerKeyPEM;
  ASSERT_EQ(s.StartProxy(o), "");
  const std::string target = "grpcs://127.0.0.1:" + std::to_string(s.ProxyGRPCPort());

  quovel::test::LauncherRun r = s.RunQuovel({"-server=" + target});
  ASSERT_TRUE(r.exited) << launcherReport(r);
  EXPECT_EQ(r.status, 1) << launcherReport(r);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("gRPC NewSession failed: "), std::string::npos) << r.err;
  EXPECT_TRUE(WaitUntil([&] { return s.FindQuovelChild("-server=" + target) < 0; }, 10s, 50ms))
      << "the child is still running";
  EXPECT_EQ(s.ProxyLog().find(" opened for "), std::string::npos) << s.ProxyLog();
}

// Mutual TLS: the proxy requires a client certificate from its CA
// (--tls-client-ca) and takes sessions only from loopback (--allow). quovel
// shows its certificate (-tls-cert, -tls-key) and checks the proxy's
// against the test CA, which the gRPC library's GRPC_DEFAULT_SSL_ROOTS_FILE_PATH
// makes its trust store: a whole session, typed command and close. Then the
// same certificate with -insecure (quovel's other way of building its TLS
// credentials) opens a session too. (Refused certificates: proxy_access_test.)
TEST(SessionE2ETLS, ClientCertificateSessionWithMutualTLS) {
  std::string why;
  if (!needTools(&why)) GTEST_SKIP() << why;
  MoshSession s(QUOVEL_BIN, kProxyBin);
  quovel::test::TestPKI pki;
  ASSERT_EQ(quovel::test::MakeTestPKI(s.Dir(), &pki), "");
  MoshSession::ProxyOptions o;
  o.udp = false;
  o.tlsCert = quovel::test::ReadFile(pki.serverCert);
  o.tlsKey = quovel::test::ReadFile(pki.serverKey);
  o.extra = {"--tls-client-ca", pki.caCert, "--allow", "127.0.0.0/8"};
  ASSERT_EQ(s.StartProxy(o), "");
  const std::string target = "grpcs://127.0.0.1:" + std::to_string(s.ProxyGRPCPort());
  const std::vector<std::string> identity = {"-tls-cert=" + pki.clientCert,
                                             "-tls-key=" + pki.clientKey};

  std::vector<std::string> args = {"-server=" + target};
  args.insert(args.end(), identity.begin(), identity.end());
  quovel::test::LauncherRun r =
      s.RunQuovel(args, {"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=" + pki.caCert});
  ASSERT_TRUE(r.exited) << launcherReport(r);
  ASSERT_EQ(r.status, 0) << launcherReport(r) << "\n--- proxy log:\n" << s.ProxyLog();
  ASSERT_TRUE(r.lines.ok) << launcherReport(r);
  const std::string port = std::to_string(r.lines.port);
  ASSERT_TRUE(std::regex_search(s.ProxyLog(),
                                std::regex("session " + port + " opened for \\S+ via grpc\n")))
      << s.ProxyLog();
  pid_t child = -1;
  ASSERT_TRUE(WaitUntil([&] { return (child = s.FindQuovelChild("-server=" + target)) > 0; }, 5s));

  ASSERT_EQ(s.StartClient(r.lines), "");
  ASSERT_TRUE(s.EchoRoundTrip(uniqueTag("mtls"), kEventually))
      << "the command's output did not come back\n" << s.Pane() << "\n" << s.ProxyLog();
  s.SendKeys({"exit", "Enter"});
  const std::string closedLine = "session " + port + " closed (CloseSession)";
  EXPECT_TRUE(WaitUntil([&] { return s.ProxyLog().find(closedLine) != std::string::npos; },
                        kEventually))
      << s.ProxyLog();
  EXPECT_TRUE(WaitUntil([&] { return !Running(child); }, kEventually))
      << "the detached quovel did not exit after the session ended";

  args = {"-server=" + target, "-insecure"};
  args.insert(args.end(), identity.begin(), identity.end());
  quovel::test::LauncherRun insecure = s.RunQuovel(args);
  ASSERT_TRUE(insecure.exited) << launcherReport(insecure);
  EXPECT_EQ(insecure.status, 0) << launcherReport(insecure) << "\n--- proxy log:\n"
                                << s.ProxyLog();
  EXPECT_TRUE(insecure.lines.ok) << launcherReport(insecure);

  EXPECT_TRUE(s.StopProxy());
  const std::string log = s.ProxyLog();
  EXPECT_NE(log.find("gRPC clients need a certificate signed by a CA in " + pki.caCert),
            std::string::npos)
      << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("stopped: (.*)\n"))) << log;
  EXPECT_NE(m[1].str().find("opened=2 closed=2 "), std::string::npos) << m[1];
  EXPECT_NE(m[1].str().find(" refused_not_allowed=0"), std::string::npos) << m[1];
}

// ---- a gRPC stream broken by the proxy ----

// The proxy's own gRPC front end and session table, in this process, with
// a record of every ProxyStream's "session-token" and of every close, so
// the test can find the session's live stream and end it.
class InProcessProxy {
 public:
  InProcessProxy() {
    quovel::proxy::ManagerConfig cfg;
    cfg.publicHost = "127.0.0.1";
    EXPECT_FALSE(quovel::net::ResolveUDPAddr("127.0.0.1:0", &cfg.publicBind));
    mgr_ = std::make_unique<quovel::proxy::SessionManager>(cfg, &counters_);
    startErr_ = mgr_->Start().Text();
    grpc_ = std::make_unique<quovel::proxy::GrpcFrontend>(mgr_.get());
    quovel::proxy::GrpcFrontend::Config c;
    c.listen = "127.0.0.1:0";
    c.creds = grpc::InsecureServerCredentials();
    c.hook = [this](std::string_view method, std::string_view token) {
      absl::MutexLock lk(&mu_);
      (method == "CloseSession" ? closedTokens_ : streamTokens_).emplace_back(token);
    };
    if (quovel::Err e = grpc_->Start(c)) startErr_ += e.Text();
  }
  ~InProcessProxy() {
    mgr_->BeginShutdown();
    mgr_->Stop();
    grpc_->Stop();
    grpc_.reset();
    mgr_.reset();
  }

  bool ok() const { return startErr_.empty() && grpc_->Port() > 0; }
  int Port() const { return grpc_->Port(); }

  std::vector<std::string> StreamTokens() const {
    absl::MutexLock lk(&mu_);
    return streamTokens_;
  }
  std::vector<std::string> ClosedTokens() const {
    absl::MutexLock lk(&mu_);
    return closedTokens_;
  }

  // The session's current stream, or null.
  std::shared_ptr<quovel::proxy::QuovelLink> Link(const std::string& token) const {
    std::shared_ptr<quovel::proxy::Session> s = mgr_->Find(token);
    if (!s) return nullptr;
    absl::MutexLock lk(&s->mu);
    return s->link;
  }

 private:
  quovel::proxy::Counters counters_;
  std::unique_ptr<quovel::proxy::SessionManager> mgr_;
  std::string startErr_;
  std::unique_ptr<quovel::proxy::GrpcFrontend> grpc_;
  mutable absl::Mutex mu_;
  std::vector<std::string> streamTokens_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> closedTokens_ ABSL_GUARDED_BY(mu_);
};

// The proxy ends the live stream in the middle of a session: quovel opens
// one new ProxyStream with the same "session-token", the proxy joins it to
// the session, and typing still works both ways.
TEST(SessionE2EGrpc, StreamBrokenByTheProxyIsReopenedWithTheSameToken) {
  std::string why;
  if (!needTools(&why)) GTEST_SKIP() << why;
  MoshSession s(QUOVEL_BIN, "");
  InProcessProxy proxy;
  ASSERT_TRUE(proxy.ok());
  const std::string target = "grpc://127.0.0.1:" + std::to_string(proxy.Port());

  quovel::test::LauncherRun r = s.RunQuovel({"-server=" + target});
  ASSERT_TRUE(r.exited && r.status == 0 && r.lines.ok) << launcherReport(r);
  pid_t child = -1;
  ASSERT_TRUE(
      WaitUntil([&] { return (child = s.FindQuovelChild("-server=" + target)) > 0; }, 5s, 50ms));
  ASSERT_EQ(s.StartClient(r.lines), "");
  ASSERT_TRUE(s.EchoRoundTrip(uniqueTag("before-break"), kEventually))
      << "no round trip before the break\n" << s.Pane();

  std::vector<std::string> streams = proxy.StreamTokens();
  ASSERT_EQ(streams.size(), 1u);
  const std::string token = streams[0];
  ASSERT_FALSE(token.empty());
  std::shared_ptr<quovel::proxy::QuovelLink> first = proxy.Link(token);
  ASSERT_NE(first, nullptr);

  first->End(grpc::StatusCode::CANCELLED, "stream broken by the test");

  ASSERT_TRUE(WaitUntil(
      [&] {
        auto now = proxy.Link(token);
        return proxy.StreamTokens().size() >= 2 && now && now != first;
      },
      kEventually, 50ms))
      << "quovel did not open a new stream; streams: " << proxy.StreamTokens().size();
  EXPECT_EQ(proxy.StreamTokens()[1], token);
  ASSERT_TRUE(s.EchoRoundTrip(uniqueTag("after-break"), kEventually))
      << "typing did not work on the new stream\n" << s.Pane();
  // One break, one reconnection.
  EXPECT_EQ(proxy.StreamTokens().size(), 2u);

  s.SendKeys({"exit", "Enter"});
  EXPECT_TRUE(WaitUntil([&] { return !proxy.ClosedTokens().empty(); }, kEventually, 50ms))
      << "no CloseSession";
  EXPECT_EQ(proxy.ClosedTokens(), std::vector<std::string>{token});
  EXPECT_TRUE(WaitUntil([&] { return !Running(child); }, kEventually, 50ms))
      << "the detached quovel did not exit";
}

}  // namespace
