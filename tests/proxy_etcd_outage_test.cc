// A fleet of quovel-proxy instances (real processes, a real etcd) whose
// members vouch for each other over the peer link while etcd is out of
// reach. Each instance reaches etcd through a TCP forwarder of its own, so
// that one instance alone can be cut off from it.
//
// etcd stopped for much longer than the lease: every session of every
// instance keeps relaying both ways the whole time (on vouchers, which the
// metrics show), nothing is claimed, and once etcd is back every instance
// holds its own address and its session still relays.
//
// One instance cut off, from etcd alone (the others still reach it and do
// not vouch for it) or from etcd and its peers (SIGSTOP): it stops relaying
// before another one claims its address, exactly one does, and no numbered
// datagram is delivered twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proto/readers.h"
#include "proxy/etcd_client.h"
#include "proxy/etcd_endpoints.h"
#include "tests/support/etcd_cluster.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/metric_sample.h"
#include "tests/support/mosh_client_socket.h"
#include "tests/support/proxy_process.h"
#include "tests/support/quovel_socket.h"
#include "tests/support/request_envelopes.h"
#include "tests/support/tcp_forwarder.h"
#include "tests/support/wait_until.h"

namespace {

using namespace quovel::test;
using namespace std::chrono_literals;
using quovel::proto::Response;
using Clock = std::chrono::steady_clock;

std::string slotOwner(quovel::proxy::EtcdClient& c, const std::string& slot) {
  quovel::proxy::EtcdKeyValue kv;
  bool found = false;
  if (c.Get("/quovel/slots/" + slot, &kv, &found, quovel::proxy::EtcdDeadlineIn(3s)) || !found) {
    return "";
  }
  return kv.value;
}

size_t memberCount(quovel::proxy::EtcdClient& c) {
  quovel::proxy::EtcdRangeResult r;
  if (c.RangePrefix("/quovel/members/", &r, quovel::proxy::EtcdDeadlineIn(3s))) return 0;
  return r.kvs.size();
}

struct Instance {
  std::unique_ptr<TcpForwarder> toEtcd;  // its only way to etcd
  std::unique_ptr<ProxyProcess> p;
  std::string host, udp, metrics;
};

// Instances a, b, c... on 127.0.0.51, .52, ... (public address, envelope
// socket, peer listener and metrics), a lease of 4 s, public ports from
// one range.
struct Fleet {
  std::unique_ptr<EtcdCluster> etcd;
  std::unique_ptr<quovel::proxy::EtcdClient> ec;
  std::vector<Instance> px;

  bool Start(size_t n) {
    EtcdClusterOptions o;
    if (EtcdCluster::Start(o, &etcd) != "") return false;
    quovel::proxy::EtcdClientOptions co;
    if (quovel::proxy::ParseEtcdEndpoints(etcd->Endpoints(), &co.endpoints)) return false;
    if (quovel::proxy::EtcdClient::Create(co, &ec)) return false;
    const int envelope = FreePort(SOCK_DGRAM);
    const int peer = FreePort(SOCK_STREAM);
    const int low = FreePortRange(8);
    if (envelope < 0 || peer < 0 || low < 0) return false;
    px.resize(n);
    for (size_t i = 0; i < n; ++i) {
      Instance& x = px[i];
      x.host = "127.0.0." + std::to_string(51 + i);
      x.toEtcd = std::make_unique<TcpForwarder>(etcd->member(0).config().clientPort,
                                                x.host.c_str());
      if (x.toEtcd->Port() == 0) return false;
      x.p = std::make_unique<ProxyProcess>(std::vector<std::string>{
          "--listen=" + x.host + ":" + std::to_string(envelope),
          "--public-host=" + x.host,
          "--peer-listen=" + x.host + ":" + std::to_string(peer),
          "--etcd=http://" + x.host + ":" + std::to_string(x.toEtcd->Port()),
          "--etcd-lease-ttl=4s",
          std::string("--instance-id=") + char('a' + i),
          "--public-ports=" + std::to_string(low) + "-" + std::to_string(low + 7),
          "--session-rate=0",
          "--max-sessions-per-source=0",
          "--metrics-listen=" + x.host + ":0",
          "--log-level=debug"});
      auto u = x.p->WaitFor(R"(listening udp (127\.0\.0\.5\d:\d+))", 20s);
      auto m = x.p->WaitFor(R"(listening metrics (127\.0\.0\.5\d:\d+))");
      if (u.empty() || m.empty()) {
        ADD_FAILURE() << x.p->err();
        return false;
      }
      x.udp = u[1];
      x.metrics = m[1];
    }
    // Every instance knows every other one before anything is cut.
    if (!WaitUntil([&] { return memberCount(*ec) == n; }, 10s, 100ms)) return false;
    std::this_thread::sleep_for(1s);
    return true;
  }
};

// One udp session through an instance, and numbered datagrams both ways
// ("c-N" from the client, "q-N" from quovel), with the arrival time of
// each one received and how often each number arrived.
struct Flow {
  std::unique_ptr<QuovelSock> q;
  std::string host;
  std::string token;
  int port = 0;
  int next = 0;
  std::map<int, int> upSeen, downSeen;
  std::vector<Clock::time_point> upAt, downAt;

  // Asks again after a refusal with a retry hint, as quovel does (a
  // public port another instance took a moment ago is refused).
  bool Open(const Instance& x) {
    host = x.host;
    q = std::make_unique<QuovelSock>(x.udp);
    for (int tries = 0; tries < 5; ++tries) {
      q->Send(SessionRequest());
      Response r;
      if (!q->Recv(&r, 5s)) return false;
      quovel::proto::ErrorResponse er;
      if (quovel::proto::GetType(r) == Response::ERROR && er.ParseFromString(r.message()) &&
          er.retry_after_seconds() > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(er.retry_after_seconds()));
        continue;
      }
      quovel::proto::NewSessionResponse ns;
      if (quovel::proto::GetType(r) != Response::NEW_SESSION || !ns.ParseFromString(r.message())) {
        return false;
      }
      token = ns.session_token();
      port = static_cast<int>(ns.client_addr().port());
      return port > 0;
    }
    return false;
  }
  // Sends one numbered datagram each way.
  void Send(MoshClient& c) {
    const int k = next++;
    c.SendTo(host, port, "c-" + std::to_string(k));
    const std::string down = "q-" + std::to_string(k);
    const std::string bytes = DataRequest(token, &down).SerializeAsString();
    (void)q->conn().Write(bytes.data(), bytes.size());
  }
  // What quovel received within `wait`.
  void DrainUp(std::chrono::milliseconds wait) {
    Response r;
    while (q->Recv(&r, wait)) {
      quovel::proto::ProxyDataResponse d;
      if (quovel::proto::GetType(r) == Response::PROXY_DATA && d.ParseFromString(r.message()) &&
          d.message().rfind("c-", 0) == 0) {
        upSeen[std::atoi(d.message().c_str() + 2)]++;
        upAt.push_back(Clock::now());
      }
    }
  }
  void NoteDown(const std::string& got) {
    downSeen[std::atoi(got.c_str() + 2)]++;
    downAt.push_back(Clock::now());
  }
  void ExpectEachOnce() const {
    for (auto& [k, times] : upSeen) EXPECT_EQ(times, 1) << host << ": c-" << k;
    for (auto& [k, times] : downSeen) EXPECT_EQ(times, 1) << host << ": q-" << k;
  }
};

// The client's datagrams of every flow (each flow's public port is unique
// in the fleet), sorted to their flows by port.
void drainDown(MoshClient& c, std::vector<Flow>& flows, std::chrono::milliseconds wait) {
  std::string got;
  quovel::net::UDPAddr from;
  while (c.Recv(&got, wait, &from)) {
    if (got.rfind("q-", 0) != 0) continue;
    for (Flow& f : flows) {
      if (f.port == from.Port()) f.NoteDown(got);
    }
  }
}

// Numbered datagrams every 100 ms through every flow for `span`.
void pump(MoshClient& c, std::vector<Flow>& flows, std::chrono::milliseconds span) {
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    const auto tick = Clock::now() + 100ms;
    for (Flow& f : flows) f.Send(c);
    for (Flow& f : flows) f.DrainUp(10ms);
    drainDown(c, flows, 10ms);
    std::this_thread::sleep_until(tick);
  }
}

// Whether datagrams sent from now on get through both ways within `limit`.
bool flowsAgain(MoshClient& c, Flow& f, std::chrono::milliseconds limit) {
  const int first = f.next;
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    f.Send(c);
    f.DrainUp(50ms);
    std::string got;
    quovel::net::UDPAddr from;
    while (c.Recv(&got, 50ms, &from)) {
      if (got.rfind("q-", 0) == 0 && from.Port() == f.port) f.NoteDown(got);
    }
    if (f.upSeen.lower_bound(first) != f.upSeen.end() &&
        f.downSeen.lower_bound(first) != f.downSeen.end()) {
      return true;
    }
  }
  return false;
}

// The longest time in [from, to] without an arrival.
std::chrono::milliseconds longestGap(const std::vector<Clock::time_point>& at, Clock::time_point from,
                                     Clock::time_point to) {
  Clock::time_point last = from;
  Clock::duration gap{0};
  for (auto t : at) {
    if (t < from || t > to) continue;
    gap = std::max(gap, t - last);
    last = t;
  }
  gap = std::max(gap, to - last);
  return std::chrono::duration_cast<std::chrono::milliseconds>(gap);
}

const std::string kToClient = R"(quovel_proxy_datagrams_total{direction="to_client"})";
const std::string kFromClient = R"(quovel_proxy_datagrams_total{direction="from_client"})";

// etcd stopped for 12 s (three times the lease) under a fleet of three.
TEST(ProxyEtcdOutage, EtcdDownForTheWholeFleetLeavesEverySessionRelaying) {
  Fleet f;
  ASSERT_TRUE(f.Start(3));
  MoshClient client("127.0.0.56");
  std::vector<Flow> flows(3);
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(flows[i].Open(f.px[i])) << f.px[i].p->err();
  pump(client, flows, 1s);
  for (Flow& fl : flows) ASSERT_FALSE(fl.upAt.empty() || fl.downAt.empty()) << fl.host;

  f.etcd->member(0).Stop();
  const auto down = Clock::now();
  pump(client, flows, 8s);
  const auto scraping = Clock::now();  // nothing is sent while the metrics are read
  // Well past the lease: every instance relays on its vouchers now.
  for (const Instance& x : f.px) {
    EXPECT_LT(ScrapeMetric(x.metrics, "quovel_proxy_etcd_lease_sure_seconds"), 0) << x.host;
    EXPECT_EQ(ScrapeMetric(x.metrics, "quovel_proxy_etcd_vouched"), 1) << x.host << x.p->err();
    EXPECT_GT(ScrapeMetric(x.metrics, "quovel_proxy_etcd_vouchers_given_total"), 0) << x.host;
  }
  const auto scraped = Clock::now();
  pump(client, flows, 4s);
  const auto up = Clock::now();
  for (const Flow& fl : flows) {
    const auto gapUp = std::max(longestGap(fl.upAt, down, scraping),
                                longestGap(fl.upAt, scraped, up));
    const auto gapDown = std::max(longestGap(fl.downAt, down, scraping),
                                  longestGap(fl.downAt, scraped, up));
    std::cerr << fl.host << ": longest gap with etcd down " << gapUp.count() << " ms to quovel, "
              << gapDown.count() << " ms to the client\n";
    EXPECT_LE(gapUp, 1000ms) << fl.host << ": to quovel";
    EXPECT_LE(gapDown, 1000ms) << fl.host << ": to the client";
  }
  ASSERT_EQ(f.etcd->Restart(0), "");

  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(flowsAgain(client, flows[i], 20s)) << f.px[i].p->err();
  }
  // Each instance renews its lease and holds its own address; nobody
  // claimed anything.
  for (size_t i = 0; i < 3; ++i) {
    const Instance& x = f.px[i];
    EXPECT_TRUE(WaitUntil(
        [&] { return ScrapeMetric(x.metrics, "quovel_proxy_etcd_lease_sure_seconds") > 0; }, 20s,
        200ms))
        << x.p->err();
    EXPECT_EQ(slotOwner(*f.ec, x.host), std::string(1, char('a' + i)));
    EXPECT_EQ(ScrapeMetric(x.metrics, "quovel_proxy_etcd_slots_claimed_total"), 0) << x.host;
    EXPECT_EQ(x.p->CountLines("etcd: claimed public address"), 0u) << x.p->err();
    EXPECT_GE(x.p->CountLines("relaying goes on on the vouchers of every other member"), 1u)
        << x.p->err();
    EXPECT_EQ(ScrapeMetric(x.metrics, "quovel_proxy_etcd_vouched"), 0) << x.host;
  }
  for (Flow& fl : flows) {
    fl.DrainUp(200ms);
    fl.ExpectEachOnce();
  }
  for (Instance& x : f.px) EXPECT_EQ(x.p->Stop(SIGTERM), 0) << x.p->err();
}

enum class Cut {
  kEtcdOnly,      // its forwarder to etcd resets every connection
  kEtcdAndPeers,  // SIGSTOP
};

class ProxyEtcdCutOff : public ::testing::TestWithParam<Cut> {};

// Instance a cut off while b and c reach etcd: b and c vouch for nothing,
// a's fence closes, and once its lease is gone exactly one of b and c
// claims its address. Datagrams that reach a meanwhile are not relayed;
// when a reaches etcd (runs) again it gives its address up and the
// claimer serves the session: no number arrives twice.
TEST_P(ProxyEtcdCutOff, StopsRelayingAndExactlyOneOtherClaims) {
  Fleet f;
  ASSERT_TRUE(f.Start(3));
  MoshClient client("127.0.0.56");
  Flow fl;
  ASSERT_TRUE(fl.Open(f.px[0])) << f.px[0].p->err();
  ASSERT_TRUE(flowsAgain(client, fl, 5s));
  Instance& a = f.px[0];

  double relayedTo = 0, relayedFrom = 0;
  if (GetParam() == Cut::kEtcdOnly) {
    a.toEtcd->SetBlocked(true);
  } else {
    fl.DrainUp(300ms);
    relayedTo = ScrapeMetric(a.metrics, kToClient);
    relayedFrom = ScrapeMetric(a.metrics, kFromClient);
    ASSERT_EQ(::kill(a.p->pid(), SIGSTOP), 0);
  }
  std::string holder;
  EXPECT_TRUE(WaitUntil(
      [&] {
        holder = slotOwner(*f.ec, a.host);
        return holder == "b" || holder == "c";
      },
      20s, 200ms))
      << holder << f.px[1].p->err() << f.px[2].p->err();
  ASSERT_TRUE(holder == "b" || holder == "c");
  const size_t win = holder == "b" ? 1 : 2, lose = 3 - win;
  if (GetParam() == Cut::kEtcdOnly) {
    // Running but cut off: it asked, was refused, and relays nothing now.
    EXPECT_FALSE(a.p->WaitFor("etcd: the lease has not been renewed, and member . does not vouch",
                              5s)
                     .empty())
        << a.p->err();
    EXPECT_EQ(ScrapeMetric(a.metrics, "quovel_proxy_etcd_vouched"), 0);
    relayedTo = ScrapeMetric(a.metrics, kToClient);
    relayedFrom = ScrapeMetric(a.metrics, kFromClient);
  }
  // Into a's sockets while it is cut off.
  const int cutFrom = fl.next;
  for (int i = 0; i < 10; ++i) fl.Send(client);
  const int cutTo = fl.next;
  std::this_thread::sleep_for(300ms);

  if (GetParam() == Cut::kEtcdOnly) {
    EXPECT_EQ(ScrapeMetric(a.metrics, kToClient), relayedTo);
    EXPECT_EQ(ScrapeMetric(a.metrics, kFromClient), relayedFrom);
    a.toEtcd->SetBlocked(false);
  } else {
    ASSERT_EQ(::kill(a.p->pid(), SIGCONT), 0);
  }
  EXPECT_FALSE(
      a.p->WaitFor("public address 127\\.0\\.0\\.51 is no longer this instance's", 20s).empty())
      << a.p->err();
  EXPECT_TRUE(flowsAgain(client, fl, 20s)) << a.p->err() << f.px[win].p->err();
  fl.DrainUp(500ms);
  fl.ExpectEachOnce();
  for (int k = cutFrom; k < cutTo; ++k) {
    EXPECT_EQ(fl.upSeen.count(k), 0u) << "c-" << k << " relayed while a was cut off";
    EXPECT_EQ(fl.downSeen.count(k), 0u) << "q-" << k << " relayed while a was cut off";
  }
  EXPECT_EQ(ScrapeMetric(a.metrics, kToClient), relayedTo);
  EXPECT_EQ(ScrapeMetric(a.metrics, kFromClient), relayedFrom);
  EXPECT_GT(ScrapeMetric(a.metrics, R"(quovel_proxy_drops_total{reason="fenced"})"), 0);
  EXPECT_EQ(f.px[win].p->CountLines("etcd: claimed public address 127.0.0.51 "), 1u);
  EXPECT_EQ(f.px[lose].p->CountLines("etcd: claimed public address 127.0.0.51 "), 0u);
  // Both reached etcd all along and said so when a asked.
  if (GetParam() == Cut::kEtcdAndPeers) {
    // a asked only once it ran again, long after etcd last answered them.
    for (size_t i : {win, lose}) {
      EXPECT_EQ(ScrapeMetric(f.px[i].metrics, "quovel_proxy_etcd_vouchers_given_total"), 0)
          << f.px[i].p->err();
    }
  } else {
    EXPECT_GE(f.px[win].p->CountLines("etcd: not vouching for instance a (etcd answered") +
                  f.px[lose].p->CountLines("etcd: not vouching for instance a (etcd answered"),
              1u)
        << f.px[win].p->err() << f.px[lose].p->err();
  }
  for (Instance& x : f.px) EXPECT_EQ(x.p->Stop(SIGTERM), 0) << x.p->err();
}

INSTANTIATE_TEST_SUITE_P(Ways, ProxyEtcdCutOff,
                         ::testing::Values(Cut::kEtcdOnly, Cut::kEtcdAndPeers),
                         [](const ::testing::TestParamInfo<Cut>& i) {
                           return i.param == Cut::kEtcdOnly ? "FromEtcdOnly"
                                                            : "FromEtcdAndPeers";
                         });

}  // namespace
