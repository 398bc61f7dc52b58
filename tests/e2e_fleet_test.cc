// A fleet of quovel-proxy instances on etcd, end to end: etcd and two
// instances, each on a loopback address of its own (its public address,
// with one envelope port and one gRPC port for all), a real quovel
// (launcher, detached child, mosh-server) and a real mosh-client under
// tmux whose session runs through instance a. For each transport
// (datagrams, gRPC, gRPC over TLS) a typed command comes back; a is killed
// with SIGKILL, b claims its address once a's lease is gone, and the next
// command comes back within 10 s; then the whole fleet is stopped with
// SIGTERM and started again, and the next command comes back again.
// Neither quovel nor the Mosh client is restarted or asks for anything new.
//
// Needs mosh-server, mosh-client, tmux and etcd on the search path; skips
// without them.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/e2e_transport.h"
#include "tests/support/etcd_cluster.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/mosh_session.h"
#include "tests/support/search_path.h"
#include "tests/support/test_certificates.h"

namespace {

using namespace std::chrono_literals;
using namespace quovel::test;
using Clock = std::chrono::steady_clock;

// The first contact of a new session may take long on a loaded machine;
// after a kill or a restart the command must be back within this.
constexpr auto kFirstContact = 20s;
constexpr auto kAfter = 10s;
// Apart from the addresses of the proxy tests, which may run meanwhile.
const char* const kHosts[] = {"127.0.0.31", "127.0.0.32"};
constexpr int kInstances = 2;

std::string tag(const std::string& what) {
  static int n = 0;
  return "quovel-fleet-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

std::string name(int i) { return std::string(1, char('a' + i)); }

class FleetE2E : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    for (const char* tool : {"mosh-server", "mosh-client", "tmux", "etcd"}) {
      if (!OnPath(tool)) GTEST_SKIP() << tool << " is not on the search path (scripts/deps installs it)";
    }
    s_ = std::make_unique<MoshSession>(QUOVEL_BIN, QUOVEL_PROXY_BIN);
    EtcdClusterOptions eo;
    ASSERT_EQ(EtcdCluster::Start(eo, &etcd_), "");
    envelopePort_ = FreePort(SOCK_DGRAM);
    grpcPort_ = FreePort(SOCK_STREAM);
    publicLow_ = FreePortRange(8);
    ASSERT_GT(envelopePort_, 0);
    ASSERT_GT(grpcPort_, 0);
    ASSERT_GT(publicLow_, 0);
  }

  void TearDown() override {
    if (s_ && HasFailure()) {
      std::fprintf(stderr, "--- pane:\n%s\n", s_->Pane().c_str());
      std::fprintf(stderr, "%s", oldLogs_.c_str());
      for (int i = 0; i < kInstances; ++i) {
        std::fprintf(stderr, "--- log of %s (current run):\n%s\n", name(i).c_str(),
                     s_->ProxyLog(name(i)).c_str());
      }
    }
    // The instances first, then etcd, each stopped by what started it;
    // then the session's own processes.
    if (s_) {
      for (int i = 0; i < kInstances; ++i) s_->StopProxy(SIGTERM, name(i));
    }
    etcd_.reset();
    s_.reset();
  }

  std::string startInstance(int i) {
    MoshSession::ProxyOptions o;
    o.name = name(i);
    o.host = kHosts[i];
    o.udpPort = envelopePort_;
    o.grpcPort = grpcPort_;
    if (GetParam() == Transport::kGRPCS) {
      // Self-signed for another name: quovel runs with -insecure.
      o.tlsCert = kTestServerCertPEM;
      o.tlsKey = kTestServerKeyPEM;
    }
    o.extra = {"--etcd", etcd_->Endpoints(), "--etcd-lease-ttl", "2s", "--instance-id", name(i),
               "--public-ports",
               std::to_string(publicLow_) + "-" + std::to_string(publicLow_ + 7)};
    return s_->StartProxy(o);
  }

  // Keeps the log of instance i's run that ended.
  void keepLog(int i, const std::string& how) {
    oldLogs_ += "--- log of " + name(i) + " (" + how + "):\n" + s_->ProxyLog(name(i)) + "\n";
  }

  std::string target() const {
    const Transport t = GetParam();
    return transportName(t) + "://" + kHosts[0] + ":" +
           std::to_string(t == Transport::kUDP ? envelopePort_ : grpcPort_);
  }

  // Types a command and waits for its echo for up to kAfter since `since`.
  bool echoesWithin(const std::string& what, Clock::time_point since) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(since + kAfter -
                                                                            Clock::now());
    const bool back = s_->EchoRoundTrip(tag(what), left);
    std::printf("%s: round trip %s %.1f s after\n", what.c_str(), back ? "done" : "not done",
                std::chrono::duration<double>(Clock::now() - since).count());
    return back;
  }

  std::unique_ptr<MoshSession> s_;
  std::unique_ptr<EtcdCluster> etcd_;
  int envelopePort_ = 0, grpcPort_ = 0, publicLow_ = 0;
  std::string oldLogs_;
};

TEST_P(FleetE2E, TheSessionGoesOnAfterItsInstanceIsKilledAndAfterTheFleetRestarts) {
  for (int i = 0; i < kInstances; ++i) ASSERT_EQ(startInstance(i), "");
  std::vector<std::string> args = {"-server=" + target()};
  if (GetParam() == Transport::kGRPCS) args.push_back("-insecure");
  LauncherRun r = s_->RunQuovel(args);
  ASSERT_TRUE(r.exited && r.status == 0 && r.lines.ok)
      << "status " << r.status << "\n" << r.out << "\n" << r.err;
  // The session's public port is on a's address.
  EXPECT_EQ(r.lines.ip, kHosts[0]);
  ASSERT_EQ(s_->StartClient(r.lines), "");
  ASSERT_TRUE(s_->EchoRoundTrip(tag("before"), kFirstContact)) << "no round trip at all";
  const std::string session = "session " + std::to_string(r.lines.port);

  // a is gone for good; b claims its address.
  EXPECT_FALSE(s_->StopProxy(SIGKILL, name(0)));
  keepLog(0, "killed");
  const auto killed = Clock::now();
  ASSERT_TRUE(echoesWithin("kill", killed))
      << "the typed command did not come back within 10 s of the kill";
  const std::string b = s_->ProxyLog(name(1));
  EXPECT_NE(b.find("etcd: claimed public address " + std::string(kHosts[0]) + " of instance a"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("etcd: took over 1 session of public address " + std::string(kHosts[0])),
            std::string::npos)
      << b;
  // b listens where quovel sends its envelopes or opens its stream.
  const std::string kind = transportName(GetParam());
  EXPECT_NE(b.find("etcd: listening " + kind + " " + target().substr(kind.size() + 3) +
                   " for public address " + kHosts[0]),
            std::string::npos)
      << b;

  // The whole fleet stopped and started again: a takes its address back
  // with the session's record, which still names it.
  EXPECT_TRUE(s_->StopProxy(SIGTERM, name(1)));
  keepLog(1, "stopped");
  // The claimer served the session as it was: quovel asked for nothing new.
  EXPECT_EQ(s_->ProxyLog(name(1)).find("opened for"), std::string::npos);
  const auto restarted = Clock::now();
  for (int i = 0; i < kInstances; ++i) ASSERT_EQ(startInstance(i), "");
  ASSERT_TRUE(echoesWithin("restart", restarted))
      << "the typed command did not come back within 10 s of the restart";
  const std::string a = s_->ProxyLog(name(0));
  EXPECT_NE(a.find("restored 1 session, dropped 0"), std::string::npos) << a;
  for (int i = 0; i < kInstances; ++i) {
    EXPECT_EQ(s_->ProxyLog(name(i)).find("opened for"), std::string::npos) << name(i);
  }
  EXPECT_NE(a.find(session + ": Mosh client at"), std::string::npos) << a;
}

INSTANTIATE_TEST_SUITE_P(Transports, FleetE2E,
                         ::testing::Values(Transport::kUDP, Transport::kGRPC, Transport::kGRPCS),
                         [](const ::testing::TestParamInfo<Transport>& i) {
                           return transportName(i.param);
                         });

}  // namespace
