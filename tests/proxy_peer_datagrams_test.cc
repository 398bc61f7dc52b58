// The datagram transport behind a UDP load balancer, with three real
// quovel-proxy instances on etcd: quovel's envelopes for a session may
// reach any instance's envelope socket. The instance that receives an
// envelope for another instance's session carries it over the peer link
// to the owner, and sends the owner's envelopes for quovel from the
// address quovel sent to (quovel takes nothing else); when quovel reaches
// the owner directly again, the owner answers directly. The owner checks
// the token's secret; a token whose port etcd knows nothing of is treated
// as it always was. With the owner killed (kill -9), envelopes to another
// instance reach whichever instance claimed the session. No datagram is
// delivered twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proto/readers.h"
#include "tests/support/balanced_quovel.h"
#include "tests/support/etcd_cluster.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/metric_sample.h"
#include "tests/support/mosh_client_socket.h"
#include "tests/support/proxy_process.h"
#include "tests/support/request_envelopes.h"

namespace {

using namespace quovel::test;
using namespace std::chrono_literals;
using quovel::proto::Response;
using Clock = std::chrono::steady_clock;

// quovel's address and the Mosh client's.
constexpr char kQuovelHost[] = "127.0.0.44";
constexpr char kClientHost[] = "127.0.0.45";

// Three instances a, b, c with the public addresses 127.0.0.41-43, the
// same envelope port on each, gRPC and peer listeners on 127.0.0.1, a 2 s
// lease and one range of public ports, in one etcd.
struct Fleet {
  struct Member {
    std::unique_ptr<ProxyProcess> p;
    std::string host, udp, metrics;
  };
  std::unique_ptr<EtcdCluster> etcd;
  std::vector<Member> m;

  bool Start() {
    EtcdClusterOptions o;
    std::string err = EtcdCluster::Start(o, &etcd);
    EXPECT_EQ(err, "");
    const int envelopePort = FreePort(SOCK_DGRAM);
    const int low = FreePortRange(8);
    if (!etcd || envelopePort <= 0 || low <= 0) return false;
    for (int i = 0; i < 3; ++i) {
      Member x;
      x.host = "127.0.0." + std::to_string(41 + i);
      x.p = std::make_unique<ProxyProcess>(std::vector<std::string>{
          "--listen=" + x.host + ":" + std::to_string(envelopePort),
          "--grpc-listen=127.0.0.1:0",
          "--public-host=" + x.host,
          "--etcd=" + etcd->Endpoints(),
          "--etcd-lease-ttl=2s",
          std::string("--instance-id=") + char('a' + i),
          "--public-ports=" + std::to_string(low) + "-" + std::to_string(low + 7),
          "--peer-listen=127.0.0.1:" + std::to_string(FreePort(SOCK_STREAM)),
          "--session-rate=0",
          "--max-sessions-per-source=0",
          "--metrics-listen=127.0.0.1:0",
          "--log-level=debug"});
      auto u = x.p->WaitFor(R"(listening udp (127\.0\.0\.4\d:\d+))", 20s);
      auto mt = x.p->WaitFor(R"(listening metrics (127\.0\.0\.1:\d+))");
      auto up = x.p->WaitFor(R"(public host 127\.0\.0\.4)");
      if (u.empty() || mt.empty() || up.empty()) {
        ADD_FAILURE() << x.p->err();
        return false;
      }
      x.udp = u[1];
      x.metrics = mt[1];
      m.push_back(std::move(x));
    }
    return true;
  }
  // Every instance's log and its counters of the peer link, for a failure.
  std::string Logs() const {
    std::string all;
    for (size_t i = 0; i < m.size(); ++i) {
      all += std::string("--- instance ") + char('a' + i) + "\n" + m[i].p->err();
      for (const char* d : {"to_owner", "from_peer", "to_peer", "from_owner"}) {
        all += std::string(d) + "=" +
               std::to_string(ScrapeMetric(m[i].metrics,
                                           std::string("quovel_proxy_peer_envelopes_total{"
                                                       "direction=\"") +
                                               d + "\"}")) +
               " ";
      }
      for (const char* r : {"peer_unreachable", "peer_queue_full", "peer_link",
                            "peer_unknown_token", "unknown_token", "fenced", "no_client"}) {
        all += std::string(r) + "=" +
               std::to_string(ScrapeMetric(
                   m[i].metrics, std::string("quovel_proxy_drops_total{reason=\"") + r + "\"}")) +
               " ";
      }
      all += "\n";
    }
    return all;
  }
};

// A session over the datagram transport that quovel opened at the
// envelope socket `at`; the answer came from there.
struct Sess {
  std::string token;
  int port = 0;
};

Sess openAt(BalancedQuovel& q, const std::string& at) {
  Sess s;
  q.SendTo(at, SessionRequest());
  Response r;
  std::string from;
  if (!q.Recv(&r, &from, 5s)) {
    ADD_FAILURE() << "no answer to the session request";
    return s;
  }
  EXPECT_EQ(from, at);
  quovel::proto::NewSessionResponse ns;
  if (quovel::proto::GetType(r) != Response::NEW_SESSION || !ns.ParseFromString(r.message())) {
    ADD_FAILURE() << "not a NEW_SESSION answer";
    return s;
  }
  s.token = ns.session_token();
  s.port = static_cast<int>(ns.client_addr().port());
  return s;
}

// Numbered datagrams: quovel sends "q-N" (for the Mosh client), the client
// "c-N" (for quovel). Everything received is counted by number, so that a
// datagram delivered twice shows, and every answer's source is checked.
struct Traffic {
  Traffic(BalancedQuovel& quovel, MoshClient& moshClient, std::string host, Sess session)
      : q(quovel), client(moshClient), publicHost(std::move(host)), s(std::move(session)) {}

  BalancedQuovel& q;
  MoshClient& client;
  std::string publicHost;  // where the session's public port is
  Sess s;
  int next = 0;
  std::map<int, int> upSeen, downSeen;  // c-N at quovel, q-N at the client
  std::map<std::string, int> upFrom;    // sources of quovel's answers

  // Takes what has arrived within `wait` on both sides; true when q-`k`
  // reached the client (or c-`k` reached quovel from `from`, with `up`).
  bool take(int k, bool up, const std::string& from, std::chrono::milliseconds wait) {
    bool got = false;
    const auto end = Clock::now() + wait;
    while (!got && Clock::now() < end) {
      if (up) {
        Response r;
        std::string src;
        if (!q.Recv(&r, &src, 50ms)) continue;
        quovel::proto::ProxyDataResponse d;
        if (quovel::proto::GetType(r) != Response::PROXY_DATA || !d.ParseFromString(r.message()) ||
            d.message().rfind("c-", 0) != 0) {
          continue;
        }
        const int n = std::atoi(d.message().c_str() + 2);
        upSeen[n]++;
        upFrom[src]++;
        got = n == k && src == from;
      } else {
        std::string d;
        if (!client.Recv(&d, 50ms) || d.rfind("q-", 0) != 0) continue;
        const int n = std::atoi(d.c_str() + 2);
        downSeen[n]++;
        got = n == k;
      }
    }
    return got;
  }

  // One round: q-N sent to the envelope socket `to` reaches the client,
  // then the client's c-N reaches quovel from `to`. The client speaks
  // first (a datagram without a number), so that the session knows where
  // it is (a claimer, too, learns it from its next datagram).
  bool Round(const std::string& to) {
    client.SendTo(publicHost, s.port, "hello");
    const int k = next++;
    const std::string down = "q-" + std::to_string(k);
    q.SendTo(to, DataRequest(s.token, &down));
    if (!take(k, false, "", 2s)) return false;
    client.SendTo(publicHost, s.port, "c-" + std::to_string(k));
    return take(k, true, to, 2s);
  }

  // Rounds through `to` until one succeeds within `limit` (an instance
  // learns of another's session from etcd's watch, a claimer binds a
  // killed owner's ports), then `strict` more that must all succeed.
  ::testing::AssertionResult Flows(const std::string& to, std::chrono::milliseconds limit,
                                   int strict = 5) {
    const auto end = Clock::now() + limit;
    bool first = false;
    while (!first && Clock::now() < end) first = Round(to);
    if (!first) return ::testing::AssertionFailure() << "nothing flowed through " << to;
    for (int i = 0; i < strict; ++i) {
      if (!Round(to)) {
        return ::testing::AssertionFailure() << "round " << next - 1 << " through " << to
                                             << " failed after the first succeeded";
      }
    }
    return ::testing::AssertionSuccess();
  }

  // No number arrived twice on either side.
  ::testing::AssertionResult Once() const {
    for (const auto* seen : {&upSeen, &downSeen}) {
      for (const auto& [k, times] : *seen) {
        if (times != 1) {
          return ::testing::AssertionFailure()
                 << (seen == &upSeen ? "c-" : "q-") << k << " arrived " << times << " times";
        }
      }
    }
    return ::testing::AssertionSuccess();
  }
};

double peerEnvelopes(const Fleet::Member& x, const char* direction) {
  return ScrapeMetric(x.metrics, std::string("quovel_proxy_peer_envelopes_total{direction=\"") +
                                     direction + "\"}");
}
double drops(const Fleet::Member& x, const char* reason) {
  return ScrapeMetric(x.metrics,
                      std::string("quovel_proxy_drops_total{reason=\"") + reason + "\"}");
}

// quovel opens its session at a, then a load balancer sends its envelopes
// to b, to a again and to c: each time the datagrams flow both ways, the
// answers come from the address quovel sent to, and the counters of both
// instances show what went over the peer link.
TEST(ProxyPeerDatagrams, EnvelopesToAnyInstanceReachTheOwnerAndAnswersComeFromWhereTheyWent) {
  Fleet f;
  ASSERT_TRUE(f.Start());
  BalancedQuovel q(kQuovelHost);
  MoshClient client(kClientHost);
  const std::string& a = f.m[0].udp;
  Traffic t{q, client, f.m[0].host, openAt(q, a)};
  ASSERT_GT(t.s.port, 0);

  EXPECT_TRUE(t.Flows(a, 5s)) << f.Logs();
  EXPECT_EQ(peerEnvelopes(f.m[0], "from_peer"), 0);

  EXPECT_TRUE(t.Flows(f.m[1].udp, 10s)) << f.Logs();
  EXPECT_GE(peerEnvelopes(f.m[1], "to_owner"), 6);
  EXPECT_GE(peerEnvelopes(f.m[1], "from_owner"), 6);
  EXPECT_GE(peerEnvelopes(f.m[0], "from_peer"), 6);
  EXPECT_GE(peerEnvelopes(f.m[0], "to_peer"), 6);
  EXPECT_EQ(peerEnvelopes(f.m[0], "to_owner"), 0);
  EXPECT_GE(f.m[1].p->CountLines("peer link: carrying envelopes for the sessions of instance a"),
            1u);
  EXPECT_GE(f.m[0].p->CountLines("carries envelopes here"), 1u);

  // Straight back to a: the first round already answers from a.
  const double viaB = peerEnvelopes(f.m[1], "to_owner");
  EXPECT_TRUE(t.Flows(a, 2s)) << f.Logs();
  EXPECT_EQ(peerEnvelopes(f.m[1], "to_owner"), viaB);

  EXPECT_TRUE(t.Flows(f.m[2].udp, 10s)) << f.Logs();
  EXPECT_GE(peerEnvelopes(f.m[2], "from_owner"), 6);

  EXPECT_TRUE(t.Once());
  // Only the three addresses quovel sent to answered it.
  for (const auto& [from, n] : t.upFrom) {
    EXPECT_TRUE(from == a || from == f.m[1].udp || from == f.m[2].udp) << from;
  }
  // Nobody took the session for a lost one.
  for (const auto& x : f.m) {
    EXPECT_EQ(ScrapeMetric(x.metrics, "quovel_proxy_lost_sessions_told_total"), 0);
    EXPECT_EQ(drops(x, "peer_queue_full"), 0);
  }
  for (auto& x : f.m) EXPECT_EQ(x.p->Stop(SIGTERM), 0) << x.p->err();
}

// What another instance makes of envelopes it cannot deliver itself: a
// wrong secret for a's session is carried to a, which drops it (b cannot
// tell, and says nothing to quovel); a token for a port etcd knows no
// session on is b's own unknown token, as without a fleet; a close
// envelope carried by b ends the session at a.
TEST(ProxyPeerDatagrams, TheOwnerChecksTheSecretAndUnknownPortsStayLocal) {
  Fleet f;
  ASSERT_TRUE(f.Start());
  BalancedQuovel q(kQuovelHost);
  MoshClient client(kClientHost);
  const std::string& a = f.m[0].udp;
  const std::string& b = f.m[1].udp;
  Traffic t{q, client, f.m[0].host, openAt(q, a)};
  ASSERT_GT(t.s.port, 0);
  ASSERT_TRUE(t.Flows(b, 10s)) << f.Logs();

  struct Case {
    const char* name;
    std::string token;
    const char* countedAtA;  // drop reason at a, or null
    const char* countedAtB;  // drop reason at b, or null
    bool carried;
  };
  const std::string payload = "x";
  const std::vector<Case> cases = {
      {"wrong secret", std::to_string(t.s.port) + ".not-the-secret", "peer_unknown_token",
       nullptr, true},
      {"port without a record", "1.secret", nullptr, "unknown_token", false},
      {"no port", "garbage", nullptr, "unknown_token", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double toOwner = peerEnvelopes(f.m[1], "to_owner");
    const double atA = c.countedAtA ? drops(f.m[0], c.countedAtA) : 0;
    const double atB = c.countedAtB ? drops(f.m[1], c.countedAtB) : 0;
    q.SendTo(b, DataRequest(c.token, &payload));
    if (c.countedAtA) {
      EXPECT_TRUE(WaitUntilMetric(f.m[0].metrics,
                                  std::string("quovel_proxy_drops_total{reason=\"") +
                                      c.countedAtA + "\"}",
                                  atA + 1, 5s));
    }
    if (c.countedAtB) {
      EXPECT_TRUE(WaitUntilMetric(f.m[1].metrics,
                                  std::string("quovel_proxy_drops_total{reason=\"") +
                                      c.countedAtB + "\"}",
                                  atB + 1, 5s));
    }
    EXPECT_EQ(peerEnvelopes(f.m[1], "to_owner"), toOwner + (c.carried ? 1 : 0));
    // Nothing reaches the client, nothing comes back to quovel.
    std::string d;
    EXPECT_FALSE(client.Recv(&d, 300ms)) << d;
    Response r;
    std::string from;
    EXPECT_FALSE(q.Recv(&r, &from, 300ms)) << "answer from " << from;
  }
  // The session did not mind.
  EXPECT_TRUE(t.Flows(b, 2s)) << f.Logs();

  q.SendTo(b, CloseRequest(t.s.token));
  EXPECT_FALSE(f.m[0].p->WaitFor("session " + std::to_string(t.s.port) +
                                 R"( closed \(close envelope\))", 5s)
                   .empty())
      << f.Logs();
  EXPECT_TRUE(t.Once());
  for (auto& x : f.m) EXPECT_EQ(x.p->Stop(SIGTERM), 0) << x.p->err();
}

// kill -9 of the owner while quovel's envelopes go to b: until another
// instance has claimed a's public address, b drops them (the session is
// not unknown, only unreachable); then envelopes to b reach the session
// there (b itself, or c through b), the answers still come from b, and no
// datagram arrives twice.
TEST(ProxyPeerDatagrams, AfterTheOwnerIsKilledEnvelopesToAnotherInstanceReachTheClaimer) {
  Fleet f;
  ASSERT_TRUE(f.Start());
  BalancedQuovel q(kQuovelHost);
  MoshClient client(kClientHost);
  const std::string& b = f.m[1].udp;
  Traffic t{q, client, f.m[0].host, openAt(q, f.m[0].udp)};
  ASSERT_GT(t.s.port, 0);
  ASSERT_TRUE(t.Flows(b, 10s)) << f.Logs();

  const double unknownAtB = drops(f.m[1], "unknown_token");
  f.m[0].p->Stop(SIGKILL);
  const auto killed = Clock::now();
  EXPECT_TRUE(t.Flows(b, 15s)) << f.Logs();
  // Meanwhile b dropped what it could not carry, and never took the
  // session for an unknown one (nor told quovel that it is over).
  EXPECT_GE(drops(f.m[1], "peer_link") + drops(f.m[1], "peer_unreachable"), 1) << f.Logs();
  EXPECT_EQ(drops(f.m[1], "unknown_token"), unknownAtB);
  EXPECT_EQ(ScrapeMetric(f.m[1].metrics, "quovel_proxy_lost_sessions_told_total"), 0);
  std::cerr << "through b again "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()
            << " ms after kill -9\n";
  EXPECT_TRUE(t.Once());

  const std::string claimed = "etcd: claimed public address " + f.m[0].host + " ";
  const size_t byB = f.m[1].p->CountLines(claimed), byC = f.m[2].p->CountLines(claimed);
  ASSERT_EQ(byB + byC, 1u) << f.Logs();
  if (byC == 1) {
    // c owns the session now, and b carries to it.
    EXPECT_GE(peerEnvelopes(f.m[2], "from_peer"), 6);
    EXPECT_GE(f.m[1].p->CountLines("peer link: carrying envelopes for the sessions of instance c"),
              1u);
  } else {
    // b owns it: nothing more goes over the peer link.
    EXPECT_EQ(peerEnvelopes(f.m[2], "from_peer"), 0);
  }
  std::cerr << "claimed by " << (byB ? "b" : "c") << "\n";
  for (size_t i = 1; i < 3; ++i) EXPECT_EQ(f.m[i].p->Stop(SIGTERM), 0) << f.m[i].p->err();
}

}  // namespace
