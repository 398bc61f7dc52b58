// quovel-proxy with its sessions in etcd (--etcd), as real processes
// against real etcd members started by the test: records hold token hashes
// only; a stop (SIGTERM, or SIGKILL and a quick start) keeps the sessions
// and a drain deletes them; with etcd out of reach, open sessions go on and
// new ones are refused with UNAVAILABLE and a retry hint until etcd is back
// (also for the real quovel, which waits and asks again); a 3-member etcd
// losing the member the proxy talks to changes nothing for users; relaying
// writes nothing to etcd; two instances on their own public addresses keep
// their own sessions apart; a killed instance's sessions go on through the
// one survivor that claims its address, over datagrams and over gRPC
// streams re-opened at that address. And the limit of proxies without etcd: a
// stream re-opened to another proxy finds no session.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proto/readers.h"
#include "proxy/etcd_client.h"
#include "proxy/etcd_endpoints.h"
#include "proxy/token_hash.h"
#include "tests/support/etcd_cluster.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/metric_sample.h"
#include "tests/support/mosh_client_socket.h"
#include "tests/support/proxy_grpc_client.h"
#include "tests/support/proxy_process.h"
#include "tests/support/quovel_socket.h"
#include "tests/support/request_envelopes.h"
#include "tests/support/run_program.h"
#include "tests/support/wait_until.h"

namespace {

using namespace quovel::test;
using namespace std::chrono_literals;
using quovel::proto::ErrorResponse;
using quovel::proto::Response;

std::unique_ptr<EtcdCluster> startEtcd(int members = 1) {
  EtcdClusterOptions o;
  o.members = members;
  std::unique_ptr<EtcdCluster> c;
  std::string err = EtcdCluster::Start(o, &c);
  EXPECT_EQ(err, "");
  return c;
}

std::unique_ptr<quovel::proxy::EtcdClient> etcdClient(const std::string& endpoints) {
  quovel::proxy::EtcdClientOptions o;
  EXPECT_FALSE(quovel::proxy::ParseEtcdEndpoints(endpoints, &o.endpoints));
  std::unique_ptr<quovel::proxy::EtcdClient> c;
  EXPECT_FALSE(quovel::proxy::EtcdClient::Create(o, &c));
  return c;
}

// Every key and value under the prefix, and the store's revision.
struct EtcdDump {
  std::vector<std::pair<std::string, std::string>> kvs;
  int64_t revision = 0;
  std::string all;  // keys and values, concatenated
  size_t count(const std::string& keyPrefix) const {
    size_t n = 0;
    for (auto& kv : kvs) n += kv.first.rfind(keyPrefix, 0) == 0;
    return n;
  }
  std::string value(const std::string& key) const {
    for (auto& kv : kvs) {
      if (kv.first == key) return kv.second;
    }
    return "";
  }
};

EtcdDump dump(quovel::proxy::EtcdClient& c, const std::string& prefix = "/quovel/") {
  EtcdDump d;
  quovel::proxy::EtcdRangeResult r;
  quovel::Err e = c.RangePrefix(prefix, &r, quovel::proxy::EtcdDeadlineIn(5s));
  EXPECT_FALSE(e) << e.Text();
  d.revision = r.revision;
  for (auto& kv : r.kvs) {
    d.all += kv.key + "\n" + kv.value + "\n";
    d.kvs.emplace_back(kv.key, kv.value);
  }
  return d;
}

// The proxy's arguments: envelopes and gRPC on 127.0.0.1, public ports on
// `publicHost`, sessions in etcd.
// `again` restarts on the envelope and gRPC addresses of an earlier run
// (quovel's datagram socket takes answers from its proxy's address only).
struct Proxy;
std::vector<std::string> proxyArgs(const std::string& endpoints, const std::string& publicHost,
                                   const std::vector<std::string>& extra = {},
                                   const Proxy* again = nullptr);

struct Proxy {
  std::unique_ptr<ProxyProcess> p;
  std::string udp, grpc, metrics;  // HOST:PORT
};

std::vector<std::string> proxyArgs(const std::string& endpoints, const std::string& publicHost,
                                   const std::vector<std::string>& extra, const Proxy* again) {
  std::vector<std::string> a = {"--listen=" + (again ? again->udp : "127.0.0.1:0"),
                                "--grpc-listen=" + (again ? again->grpc : "127.0.0.1:0"),
                                "--public-host=" + publicHost, "--etcd=" + endpoints,
                                "--session-rate=0",           "--max-sessions-per-source=0",
                                "--metrics-listen=127.0.0.1:0", "--log-level=debug"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

Proxy startProxy(const std::vector<std::string>& args) {
  Proxy x;
  x.p = std::make_unique<ProxyProcess>(args);
  auto u = x.p->WaitFor(R"(listening udp (127\.\d+\.\d+\.\d+:\d+))", 20s);
  auto g = x.p->WaitFor(R"(listening grpc (127\.\d+\.\d+\.\d+:\d+))");
  auto m = x.p->WaitFor(R"(listening metrics (127\.0\.0\.1:\d+))");
  EXPECT_FALSE(u.empty() || g.empty() || m.empty()) << x.p->err();
  if (!u.empty()) x.udp = u[1];
  if (!g.empty()) x.grpc = g[1];
  if (!m.empty()) x.metrics = m[1];
  return x;
}

using Sess = GrpcSession;

// A session over the datagram transport; ERROR answers go to *refused.
Sess openUDP(QuovelSock& q, ErrorResponse* refused = nullptr,
             std::chrono::milliseconds limit = 5s) {
  Sess s;
  q.Send(SessionRequest());
  Response r;
  if (!q.Recv(&r, limit)) {
    ADD_FAILURE() << "no answer to the session request";
    return s;
  }
  if (quovel::proto::GetType(r) == Response::ERROR) {
    ErrorResponse er;
    EXPECT_TRUE(er.ParseFromString(r.message()));
    if (refused) {
      *refused = er;
    } else {
      ADD_FAILURE() << "refused: " << er.message();
    }
    return s;
  }
  quovel::proto::NewSessionResponse ns;
  EXPECT_EQ(quovel::proto::GetType(r), Response::NEW_SESSION);
  EXPECT_TRUE(ns.ParseFromString(r.message()));
  s.token = ns.session_token();
  s.port = static_cast<int>(ns.client_addr().port());
  return s;
}

// A session over the datagram transport, asked again after each refusal
// that says when to retry, as quovel asks (at most `tries` times).
Sess openUDPAsQuovel(QuovelSock& q, int tries = 5) {
  ErrorResponse er;
  for (int i = 0; i < tries; ++i) {
    er.Clear();
    Sess s = openUDP(q, &er);
    if (s.port > 0) return s;
    if (er.retry_after_seconds() == 0) {
      ADD_FAILURE() << "refused: " << er.message();
      return s;
    }
    std::this_thread::sleep_for(std::chrono::seconds(er.retry_after_seconds()));
  }
  ADD_FAILURE() << "still refused after " << tries << " tries: " << er.message();
  return {};
}

// A datagram each way through a udp session whose public port is on `host`.
::testing::AssertionResult relays(QuovelSock& q, MoshClient& c, const std::string& host,
                                  const Sess& s, const std::string& tag,
                                  std::chrono::milliseconds limit = 5s) {
  c.SendTo(host, s.port, "up-" + tag);
  Response r;
  if (!q.Recv(&r, limit)) return ::testing::AssertionFailure() << tag << ": nothing reached quovel";
  quovel::proto::ProxyDataResponse d;
  if (quovel::proto::GetType(r) != Response::PROXY_DATA || !d.ParseFromString(r.message()) ||
      d.message() != "up-" + tag) {
    return ::testing::AssertionFailure() << tag << ": quovel got something else";
  }
  const std::string down = "down-" + tag;
  q.Send(DataRequest(s.token, &down));
  std::string got;
  if (!c.Recv(&got, limit)) {
    return ::testing::AssertionFailure() << tag << ": nothing reached the client";
  }
  if (got != down) return ::testing::AssertionFailure() << tag << ": client got " << got;
  return ::testing::AssertionSuccess();
}

// A gRPC stream with the session's token is accepted (headers come).
bool streamAccepted(const std::string& target, const Sess& s) {
  auto stub = quovel::proto::Quovel::NewStub(PlainChannel(target));
  TestStream st(stub.get(), &s.token);
  auto h = st.WaitHeaders(10s);
  st.Cancel();
  st.WaitDone(5s);
  return h.has_value() && *h;
}

std::string hexHash(const std::string& token) {
  quovel::proxy::TokenHash h = quovel::proxy::HashToken(token);
  static const char* k = "0123456789abcdef";
  std::string s;
  for (uint8_t b : h) {
    s += k[b >> 4];
    s += k[b & 15];
  }
  return s;
}

// Records hold the token's hash and never the token; a stop keeps the
// sessions (SIGTERM: the lease is revoked, so the next start takes the
// public address at once; SIGKILL: the next start takes it over from its
// dead earlier run without waiting for the lease), and they relay at once
// after the start; SIGUSR2 deletes them.
TEST(ProxyEtcd, SessionsAreKeptAsHashesAcrossRestartsAndADrainDeletesThem) {
  auto etcd = startEtcd();
  ASSERT_TRUE(etcd);
  auto ec = etcdClient(etcd->Endpoints());
  const std::string host = "127.0.0.2";
  Proxy x = startProxy(proxyArgs(etcd->Endpoints(), host, {"--instance-id=alpha"}));
  ASSERT_FALSE(x.udp.empty());
  QuovelSock q(x.udp);
  MoshClient client;
  Sess u = openUDP(q);
  Sess g;
  ASSERT_TRUE(OpenGrpcSession(x.grpc, &g).ok());
  ASSERT_GT(u.port, 0);
  ASSERT_GT(g.port, 0);
  ASSERT_TRUE(relays(q, client, host, u, "first"));

  // The answers went out after the records were written.
  EtcdDump d = dump(*ec);
  EXPECT_EQ(d.count("/quovel/sessions/"), 2u) << d.all;
  EXPECT_EQ(d.value("/quovel/slots/" + host), "alpha") << d.all;
  EXPECT_NE(d.value("/quovel/members/alpha").find("slot=" + host), std::string::npos) << d.all;
  for (const Sess* s : {&u, &g}) {
    const std::string rec = d.value("/quovel/sessions/" + std::to_string(s->port));
    EXPECT_NE(rec.find("slot=" + host + " "), std::string::npos) << rec;
    EXPECT_NE(rec.find("sha256=" + hexHash(s->token) + " "), std::string::npos) << rec;
    EXPECT_EQ(d.all.find(s->token), std::string::npos) << "token in etcd";
    EXPECT_EQ(d.all.find(s->token.substr(s->token.find('.') + 1)), std::string::npos)
        << "secret in etcd";
    EXPECT_LT(rec.size(), 300u) << rec;
  }
  EXPECT_NE(d.value("/quovel/sessions/" + std::to_string(u.port)).find(" via=udp "),
            std::string::npos);
  EXPECT_NE(d.value("/quovel/sessions/" + std::to_string(g.port)).find(" via=grpc "),
            std::string::npos);

  // SIGTERM: kept, the lease revoked (member and slot gone at once).
  EXPECT_EQ(x.p->Stop(SIGTERM), 0) << x.p->err();
  EXPECT_NE(x.p->err().find("kept 2 sessions in etcd /quovel/ (public address " + host +
                            ") for the next start"),
            std::string::npos)
      << x.p->err();
  d = dump(*ec);
  EXPECT_EQ(d.count("/quovel/sessions/"), 2u) << d.all;
  EXPECT_EQ(d.count("/quovel/slots/"), 0u) << d.all;
  EXPECT_EQ(d.count("/quovel/members/"), 0u) << d.all;

  auto restartedWithin = [&](const char* what) {
    const auto t0 = std::chrono::steady_clock::now();
    x = startProxy(proxyArgs(etcd->Endpoints(), host, {"--instance-id=alpha"}, &x));
    EXPECT_FALSE(x.p->WaitFor(R"(restored 2 sessions, dropped 0)").empty()) << x.p->err();
    EXPECT_TRUE(relays(q, client, host, u, what)) << x.p->err();
    EXPECT_TRUE(streamAccepted(x.grpc, g)) << x.p->err();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 3s) << what << ": " << x.p->err();
  };
  restartedWithin("after SIGTERM");

  // SIGKILL and a start at once: the old lease is alive for seconds yet.
  EXPECT_EQ(x.p->Stop(SIGKILL), -1);
  EXPECT_EQ(dump(*ec).value("/quovel/slots/" + host), "alpha");
  restartedWithin("after SIGKILL");
  EXPECT_NE(x.p->err().find("this machine's earlier run"), std::string::npos) << x.p->err();

  // SIGUSR2: every session ends, quovel is told, the records go.
  EXPECT_EQ(x.p->Stop(SIGUSR2), 0) << x.p->err();
  Response r;
  ASSERT_TRUE(q.Recv(&r, 5s));
  EXPECT_EQ(quovel::proto::GetType(r), Response::CLOSE_SESSION);
  d = dump(*ec);
  EXPECT_EQ(d.count("/quovel/"), 0u) << d.all;
}

// etcd stopped: the open session relays, new ones are refused with
// UNAVAILABLE and a retry hint over both transports (and counted); the real
// quovel waits and asks again and gets its session once etcd is back, as do
// the others, and the session kept relaying throughout is still kept.
TEST(ProxyEtcd, WithEtcdOutOfReachOpenSessionsGoOnAndNewOnesAreAskedToRetry) {
  auto etcd = startEtcd();
  ASSERT_TRUE(etcd);
  const std::string host = "127.0.0.1";
  // (etcd renews every lease when it starts again, so the proxy's lease
  // outlives the break however long it is.)
  Proxy x = startProxy(proxyArgs(etcd->Endpoints(), host, {"--etcd-lease-ttl=2s"}));
  ASSERT_FALSE(x.udp.empty());
  QuovelSock q(x.udp);
  MoshClient client;
  Sess s = openUDP(q);
  ASSERT_GT(s.port, 0);
  EXPECT_EQ(ScrapeMetric(x.metrics, "quovel_proxy_etcd_reachable"), 1);

  etcd->member(0).Stop();
  EXPECT_TRUE(relays(q, client, host, s, "etcd stopped"));
  // The first request may wait for its write to fail (2 s); after that
  // every request is refused at once.
  QuovelSock q2(x.udp);
  ErrorResponse er;
  Sess none = openUDP(q2, &er, 6s);
  EXPECT_EQ(none.port, 0);
  EXPECT_EQ(er.code(), ErrorResponse::UNAVAILABLE) << er.message();
  EXPECT_GE(er.retry_after_seconds(), 1u);
  const auto t0 = std::chrono::steady_clock::now();
  none = openUDP(q2, &er);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(er.code(), ErrorResponse::UNAVAILABLE) << er.message();
  EXPECT_NE(er.message().find("etcd"), std::string::npos) << er.message();
  Sess gs;
  std::string retry;
  grpc::Status st = OpenGrpcSession(x.grpc, &gs, &retry);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  EXPECT_GE(std::atoi(retry.c_str()), 1) << "retry-after \"" << retry << "\"";
  EXPECT_TRUE(relays(q, client, host, s, "still"));
  EXPECT_EQ(ScrapeMetric(x.metrics, "quovel_proxy_etcd_reachable"), 0);
  EXPECT_GE(ScrapeMetric(x.metrics, R"(quovel_proxy_sessions_refused_total{reason="etcd"})"), 3);

  // The real quovel, with a stand-in mosh-server that prints its connect
  // line and is gone (so quovel closes the session and exits).
  const std::string dir = etcd->dir() + "/bin";
  std::filesystem::create_directories(dir);
  {
    std::ofstream f(dir + "/mosh-server");
    f << "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -p ] && port=$2; shift; done\n"
         "printf 'MOSH CONNECT %s AAAAAAAAAAAAAAAAAAAAAA\\n' \"$port\"\n"
         "echo \"[mosh-server detached, pid = $$]\" >&2\n";
  }
  ::chmod((dir + "/mosh-server").c_str(), 0755);
  ProgramResult quovel;
  std::thread t([&] {
    quovel = RunProgram("/usr/bin/env",
                        {"PATH=" + dir + ":" + std::getenv("PATH"), QUOVEL_BIN,
                         "-server=udp://" + x.udp, "-detach=false"},
                        60);
  });
  // Three refusals so far (two datagram requests, one gRPC call); the
  // fourth is quovel's, which then waits and asks again.
  EXPECT_FALSE(
      x.p->WaitFor(R"((refused: proxy server cannot record sessions now[\s\S]*){4})", 10s).empty())
      << x.p->err();
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(etcd->Restart(0), "");
  t.join();
  EXPECT_TRUE(quovel.exited);
  EXPECT_EQ(quovel.status, 0) << quovel.err;
  EXPECT_NE(quovel.err.find("retrying in 2s"), std::string::npos) << quovel.err;
  EXPECT_NE(quovel.out.find("MOSH CONNECT "), std::string::npos) << quovel.err;

  // Everyone else gets sessions again.
  Sess again = openUDP(q2);
  EXPECT_GT(again.port, 0);
  EXPECT_TRUE(OpenGrpcSession(x.grpc, &gs).ok());
  EXPECT_TRUE(WaitUntil([&] { return ScrapeMetric(x.metrics, "quovel_proxy_etcd_reachable") == 1; }, 5s));
  EXPECT_EQ(x.p->Stop(SIGTERM), 0) << x.p->err();
  // The first session, the one after etcd came back and the gRPC one; the
  // real quovel closed its own.
  EXPECT_NE(x.p->err().find("kept 3 sessions in etcd"), std::string::npos) << x.p->err();
}

// A proxy cut off from etcd for longer than its lease (here: stopped with
// SIGSTOP while etcd runs): etcd ends the lease, and with it the member
// record and the claim on the public address, but keeps the sessions. Once
// the proxy runs again it takes a new lease, registers and claims its
// address again; its session relays and new ones open.
TEST(ProxyEtcd, ALeaseThatExpiredIsReplacedAndTheAddressClaimedAgain) {
  auto etcd = startEtcd();
  ASSERT_TRUE(etcd);
  auto ec = etcdClient(etcd->Endpoints());
  const std::string host = "127.0.0.1";
  Proxy x = startProxy(proxyArgs(etcd->Endpoints(), host, {"--etcd-lease-ttl=2s"}));
  ASSERT_FALSE(x.udp.empty());
  QuovelSock q(x.udp);
  MoshClient client;
  Sess s = openUDP(q);
  ASSERT_GT(s.port, 0);
  ASSERT_EQ(::kill(x.p->pid(), SIGSTOP), 0);
  EXPECT_TRUE(WaitUntil([&] { return dump(*ec).count("/quovel/slots/") == 0; }, 6s, 100ms));
  EtcdDump d = dump(*ec);
  EXPECT_EQ(d.count("/quovel/members/"), 0u) << d.all;
  EXPECT_EQ(d.count("/quovel/sessions/"), 1u) << d.all;
  ASSERT_EQ(::kill(x.p->pid(), SIGCONT), 0);
  EXPECT_FALSE(x.p->WaitFor("etcd: lease [0-9a-f]+ no longer exists in etcd").empty())
      << x.p->err();
  EXPECT_FALSE(x.p->WaitFor("etcd: new lease [0-9a-f]+ granted; registering again").empty())
      << x.p->err();
  EXPECT_FALSE(x.p->WaitFor("etcd: public address 127.0.0.1 is this instance's again").empty())
      << x.p->err();
  EXPECT_TRUE(relays(q, client, host, s, "after the new lease"));
  QuovelSock q2(x.udp);
  EXPECT_GT(openUDP(q2).port, 0);
  d = dump(*ec);
  EXPECT_EQ(d.count("/quovel/slots/"), 1u) << d.all;
  EXPECT_EQ(d.count("/quovel/members/"), 1u) << d.all;
  EXPECT_EQ(d.count("/quovel/sessions/"), 2u) << d.all;
  EXPECT_EQ(x.p->Stop(SIGTERM), 0) << x.p->err();
  EXPECT_NE(x.p->err().find("kept 2 sessions in etcd"), std::string::npos) << x.p->err();
}

// A cluster of three loses the member the proxy talks to. Sessions relay
// on (nothing per datagram goes to etcd), the proxy goes on through another
// member and keeps its lease. A follower's loss goes unnoticed: every
// request is answered with a session at once. The leader's loss leaves etcd
// without a leader until the others elect one (about a second, longer on a
// busy machine), and etcd writes nothing meanwhile: requests in that time
// are refused with a retry hint, and quovel, retrying as told, gets its
// session once the new leader is there; none is refused after that.
enum class LostMember { kFollower, kLeader };

class ProxyEtcdClusterLoss : public ::testing::TestWithParam<LostMember> {};

TEST_P(ProxyEtcdClusterLoss, SessionsGoOnThroughAnotherMember) {
  const bool leader = GetParam() == LostMember::kLeader;
  auto etcd = startEtcd(3);
  ASSERT_TRUE(etcd);
  // The member to lose: the leader, or one that is not. The proxy talks to
  // the first endpoint of its list.
  size_t lost = etcd->size();
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (size_t i = 0; i < etcd->size(); ++i) {
          if (etcd->member(i).IsLeader()) lost = leader ? i : (i + 1) % etcd->size();
        }
        return lost < etcd->size();
      },
      10s))
      << "no member says it leads";
  std::string endpoints = etcd->member(lost).Endpoint();
  for (size_t i = 0; i < etcd->size(); ++i) {
    if (i != lost) endpoints += "," + etcd->member(i).Endpoint();
  }
  const std::string host = "127.0.0.1";
  Proxy x = startProxy(proxyArgs(endpoints, host));
  ASSERT_FALSE(x.udp.empty());
  auto used = x.p->WaitFor(R"(through (127\.0\.0\.1:\d+)\))");
  ASSERT_FALSE(used.empty()) << x.p->err();
  ASSERT_EQ("http://" + used[1], etcd->member(lost).Endpoint());
  QuovelSock q(x.udp);
  MoshClient client;
  Sess s = openUDP(q);
  ASSERT_GT(s.port, 0);
  int opened = 1;

  etcd->member(lost).Kill();
  EXPECT_TRUE(relays(q, client, host, s, "member killed"));
  // After the leader's loss: session requests as quovel makes them, each
  // refusal followed by the wait it names, until one is answered.
  if (leader) {
    const auto t0 = std::chrono::steady_clock::now();
    int refusals = 0;
    for (;;) {
      QuovelSock qi(x.udp);
      ErrorResponse refused;
      Sess n = openUDP(qi, &refused);
      if (n.port > 0) break;
      ++refusals;
      ASSERT_GT(refused.retry_after_seconds(), 0u) << refused.message();
      ASSERT_LT(std::chrono::steady_clock::now() - t0, 20s)
          << "refused for 20 s after the leader was lost\n"
          << x.p->err();
      std::this_thread::sleep_for(std::chrono::seconds(refused.retry_after_seconds()));
    }
    ++opened;
    std::printf("answered %.1f s after the leader was lost, %d refusal(s) before\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                refusals);
  }
  // Every request answered with a session, none refused, each within the
  // time quovel waits for an answer.
  const double refusedBefore =
      ScrapeMetric(x.metrics, R"(quovel_proxy_sessions_refused_total{reason="etcd"})");
  if (!leader) {
    EXPECT_EQ(refusedBefore, 0);
  }
  for (int i = 0; i < 5; ++i) {
    QuovelSock qi(x.udp);
    const auto t0 = std::chrono::steady_clock::now();
    Sess n = openUDP(qi);
    EXPECT_GT(n.port, 0) << i << "\n" << x.p->err();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << i;
    Sess g;
    grpc::Status st = OpenGrpcSession(x.grpc, &g);
    EXPECT_TRUE(st.ok()) << st.error_message();
    opened += (n.port > 0) + st.ok();
  }
  EXPECT_TRUE(relays(q, client, host, s, "still"));
  // The lease went on too: more than a TTL later, nothing was refused.
  std::this_thread::sleep_for(6s);
  QuovelSock late(x.udp);
  EXPECT_GT(openUDP(late).port, 0);
  ++opened;
  EXPECT_EQ(ScrapeMetric(x.metrics, R"(quovel_proxy_sessions_refused_total{reason="etcd"})"),
            refusedBefore);
  EXPECT_EQ(x.p->Stop(SIGTERM), 0) << x.p->err();
  EXPECT_NE(x.p->err().find("kept " + std::to_string(opened) + " sessions in etcd"),
            std::string::npos)
      << x.p->err();
}

INSTANTIATE_TEST_SUITE_P(Members, ProxyEtcdClusterLoss,
                         ::testing::Values(LostMember::kFollower, LostMember::kLeader),
                         [](const auto& info) {
                           return info.param == LostMember::kLeader ? "Leader" : "Follower";
                         });

// What a fleet writes to etcd: a record per session opened, nothing per
// relayed datagram, and for a session with traffic at most one write of its
// last activity per half idle timeout. Prints the storage per session.
TEST(ProxyEtcd, RelayingWritesNothingToEtcd) {
  auto etcd = startEtcd();
  ASSERT_TRUE(etcd);
  auto ec = etcdClient(etcd->Endpoints());
  const std::string host = "127.0.0.1";
  // Idle timeout 10 min: the last activity is written every 5 min, so not
  // during this test.
  Proxy x = startProxy(proxyArgs(etcd->Endpoints(), host));
  ASSERT_FALSE(x.udp.empty());
  const int64_t before = dump(*ec).revision;
  constexpr int kSessions = 20;
  std::vector<std::unique_ptr<QuovelSock>> qs;
  std::vector<Sess> ss;
  for (int i = 0; i < kSessions; ++i) {
    qs.push_back(std::make_unique<QuovelSock>(x.udp));
    ss.push_back(openUDP(*qs.back()));
    ASSERT_GT(ss.back().port, 0);
  }
  const int64_t opened = dump(*ec).revision;
  // One revision per transaction, and no more transactions than sessions.
  EXPECT_GE(opened - before, 1);
  EXPECT_LE(opened - before, kSessions);
  MoshClient client;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < kSessions; ++i) {
      ASSERT_TRUE(relays(*qs[i], client, host, ss[i], std::to_string(round)));
    }
  }
  std::this_thread::sleep_for(2s);  // the tick, more than once
  EtcdDump d = dump(*ec);
  EXPECT_EQ(d.revision, opened) << "written while relaying 400 datagrams";
  size_t bytes = 0;
  for (auto& [k, v] : d.kvs) {
    if (k.rfind("/quovel/sessions/", 0) == 0) bytes += k.size() + v.size();
  }
  std::cout << "session key and record: " << bytes / kSessions << " bytes on average\n";
  EXPECT_LT(bytes / kSessions, 300u);
  EXPECT_EQ(x.p->Stop(SIGTERM), 0) << x.p->err();
}

// The last activity of a busy session is written about every half idle
// timeout, not more often, and a session restored after a kill counts its
// idle time from it.
TEST(ProxyEtcd, LastActivityIsWrittenEveryHalfIdleTimeout) {
  auto etcd = startEtcd();
  ASSERT_TRUE(etcd);
  auto ec = etcdClient(etcd->Endpoints());
  const std::string host = "127.0.0.1";
  Proxy x = startProxy(proxyArgs(etcd->Endpoints(), host, {"--idle-timeout=4s"}));
  ASSERT_FALSE(x.udp.empty());
  QuovelSock q(x.udp);
  Sess s = openUDP(q);
  ASSERT_GT(s.port, 0);
  const int64_t opened = dump(*ec).revision;
  // Keepalives every 200 ms for 5 s: 25 envelopes, two or three writes.
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < t0 + 5s) {
    q.Send(DataRequest(s.token, nullptr));
    std::this_thread::sleep_for(200ms);
  }
  const int64_t writes = dump(*ec).revision - opened;
  EXPECT_GE(writes, 1);
  EXPECT_LE(writes, 4);
  EXPECT_EQ(x.p->Stop(SIGKILL), -1);
  x = startProxy(proxyArgs(etcd->Endpoints(), host, {"--idle-timeout=4s"}, &x));
  EXPECT_FALSE(x.p->WaitFor(R"(restored 1 session, dropped 0)").empty()) << x.p->err();
  // Idle from its last write on: expired within the idle timeout plus the
  // slack of one write interval.
  EXPECT_FALSE(x.p->WaitFor("session " + std::to_string(s.port) + R"( closed \(expired after)",
                            8s)
                   .empty())
      << x.p->err();
  EXPECT_TRUE(WaitUntil([&] { return dump(*ec).count("/quovel/sessions/") == 0; }, 5s));
  EXPECT_EQ(x.p->Stop(SIGTERM), 0) << x.p->err();
}

// Two instances, each on its own public address, with an overlapping port
// range: their sessions take different ports (a token names its session by
// the port alone), each keeps its own across a restart of both, and a
// drain of one leaves the other's alone.
TEST(ProxyEtcd, TwoInstancesKeepTheirOwnSessions) {
  auto etcd = startEtcd();
  ASSERT_TRUE(etcd);
  auto ec = etcdClient(etcd->Endpoints());
  const int low = FreePortRange(4);
  ASSERT_GT(low, 0);
  const std::vector<std::string> range = {"--public-ports=" + std::to_string(low) + "-" +
                                          std::to_string(low + 3)};
  const std::string hosts[2] = {"127.0.0.2", "127.0.0.3"};
  Proxy px[2];
  for (int i = 0; i < 2; ++i) {
    px[i] = startProxy(proxyArgs(etcd->Endpoints(), hosts[i], range));
    ASSERT_FALSE(px[i].udp.empty());
  }
  std::vector<std::unique_ptr<QuovelSock>> qs[2];
  std::vector<Sess> ss[2];
  std::set<int> ports;
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < 2; ++i) {
      qs[i].push_back(std::make_unique<QuovelSock>(px[i].udp));
      // Right after the other instance's open, its port may not yet be
      // known here: etcd then refuses the record and quovel asks again.
      ss[i].push_back(openUDPAsQuovel(*qs[i].back()));
      ASSERT_GT(ss[i].back().port, 0);
      ports.insert(ss[i].back().port);
    }
  }
  EXPECT_EQ(ports.size(), 4u) << "a public port given out twice";
  // The range is full across the fleet. (A request right after the other
  // instance's open may find its port before the watch says it is taken:
  // etcd then refuses the record, and quovel is asked to retry.)
  QuovelSock extra(px[0].udp);
  ErrorResponse er;
  EXPECT_TRUE(WaitUntil(
      [&] {
        EXPECT_EQ(openUDP(extra, &er).port, 0);
        return er.message().find("is full") != std::string::npos;
      },
      5s, 100ms))
      << er.message();

  for (int i = 0; i < 2; ++i) EXPECT_EQ(px[i].p->Stop(SIGTERM), 0) << px[i].p->err();
  MoshClient client;
  for (int i = 0; i < 2; ++i) {
    px[i] = startProxy(proxyArgs(etcd->Endpoints(), hosts[i], range, &px[i]));
    EXPECT_FALSE(px[i].p->WaitFor(R"(restored 2 sessions, dropped 0)").empty()) << px[i].p->err();
    for (size_t k = 0; k < ss[i].size(); ++k) {
      EXPECT_TRUE(relays(*qs[i][k], client, hosts[i], ss[i][k], "after " + std::to_string(k)));
    }
  }
  EXPECT_EQ(px[0].p->Stop(SIGUSR2), 0) << px[0].p->err();
  EtcdDump d = dump(*ec);
  EXPECT_EQ(d.count("/quovel/sessions/"), 2u) << d.all;
  for (const Sess& s : ss[1]) {
    EXPECT_NE(d.value("/quovel/sessions/" + std::to_string(s.port)).find("slot=127.0.0.3 "),
              std::string::npos)
        << d.all;
  }
  EXPECT_EQ(px[1].p->Stop(SIGTERM), 0) << px[1].p->err();
}

// A fleet whose instances each listen on a loopback address of their own
// (their public address, with one envelope port for all, and with
// `grpcPort` their gRPC listener there too, else on 127.0.0.1), with a
// short lease and ids a..; public ports from one range.
struct Fleet {
  std::unique_ptr<EtcdCluster> etcd;
  std::unique_ptr<quovel::proxy::EtcdClient> ec;
  int envelopePort = 0;
  int grpcPort = 0;
  std::vector<std::string> hosts;
  std::vector<Proxy> px;
  std::string leaseTtl = "2s";
  int peerPort = 0;  // each instance's --peer-listen on its own address, when set
  std::vector<std::string> args(size_t i, int low) const {
    std::vector<std::string> a = argsWithoutPeer(i, low);
    if (peerPort) a.push_back("--peer-listen=" + hosts[i] + ":" + std::to_string(peerPort));
    return a;
  }
  std::vector<std::string> argsWithoutPeer(size_t i, int low) const {
    return {"--listen=" + hosts[i] + ":" + std::to_string(envelopePort),
            grpcPort ? "--grpc-listen=" + hosts[i] + ":" + std::to_string(grpcPort)
                     : "--grpc-listen=127.0.0.1:0",
            "--public-host=" + hosts[i],
            "--etcd=" + etcd->Endpoints(),
            "--etcd-lease-ttl=" + leaseTtl,
            std::string("--instance-id=") + char('a' + i),
            "--public-ports=" + std::to_string(low) + "-" + std::to_string(low + 7),
            "--session-rate=0",
            "--max-sessions-per-source=0",
            "--metrics-listen=127.0.0.1:0",
            "--log-level=debug"};
  }
};

// Instances on 127.0.0.`firstHost`, .`firstHost`+1, ...; `f` may come with
// a lease TTL and a peer port set.
Fleet startFleet(size_t n, bool grpcOnHosts = false, int firstHost = 21, Fleet f = {}) {
  f.etcd = startEtcd();
  if (!f.etcd) return f;
  f.ec = etcdClient(f.etcd->Endpoints());
  f.envelopePort = FreePort(SOCK_DGRAM);
  if (grpcOnHosts) f.grpcPort = FreePort(SOCK_STREAM);
  const int low = FreePortRange(8);
  EXPECT_GT(low, 0);
  for (size_t i = 0; i < n; ++i) {
    f.hosts.push_back("127.0.0." + std::to_string(firstHost + int(i)));
    f.px.push_back(startProxy(f.args(i, low)));
    EXPECT_FALSE(f.px.back().udp.empty());
  }
  return f;
}

// Numbered datagrams both ways through a udp session whose public port is
// on `host`: the client sends "c-N", quovel "q-N", one of each every
// 100 ms until both sides have received one sent since this call, or
// `limit` is over. Everything received is counted in *upSeen and
// *downSeen (by number), so that a datagram delivered twice shows.
struct Numbered {
  int next = 0;
  std::map<int, int> upSeen, downSeen;
  // The numbers sent so far.
  int Sent() const { return next; }
};

// A data envelope from quovel; a refusal the socket reports for an
// earlier one (ICMP from an address nobody listens on for a moment) does
// not count.
void sendDown(QuovelSock& q, const Sess& s, const std::string& payload) {
  const std::string bytes = DataRequest(s.token, &payload).SerializeAsString();
  (void)q.conn().Write(bytes.data(), bytes.size());
}

void drain(QuovelSock& q, MoshClient& c, Numbered* n, std::chrono::milliseconds wait) {
  Response r;
  while (q.Recv(&r, wait)) {
    quovel::proto::ProxyDataResponse d;
    if (quovel::proto::GetType(r) == Response::PROXY_DATA && d.ParseFromString(r.message()) &&
        d.message().rfind("c-", 0) == 0) {
      n->upSeen[std::atoi(d.message().c_str() + 2)]++;
    }
  }
  std::string got;
  while (c.Recv(&got, wait)) {
    if (got.rfind("q-", 0) == 0) n->downSeen[std::atoi(got.c_str() + 2)]++;
  }
}

bool flowsBothWays(QuovelSock& q, MoshClient& c, const std::string& host, const Sess& s,
                   Numbered* n, std::chrono::milliseconds limit) {
  const int first = n->next;
  const auto end = std::chrono::steady_clock::now() + limit;
  auto since = [first](const std::map<int, int>& seen) {
    return seen.lower_bound(first) != seen.end();
  };
  while (std::chrono::steady_clock::now() < end) {
    const int k = n->next++;
    c.SendTo(host, s.port, "c-" + std::to_string(k));
    sendDown(q, s, "q-" + std::to_string(k));
    drain(q, c, n, 100ms);
    if (since(n->upSeen) && since(n->downSeen)) return true;
  }
  return false;
}

// A udp session through instance i whose datagrams flow both ways.
Sess openFlowing(const Fleet& f, size_t i, QuovelSock& q, MoshClient& c, Numbered* n) {
  Sess s = openUDP(q);
  if (s.port > 0) {
    EXPECT_TRUE(flowsBothWays(q, c, f.hosts[i], s, n, 5s));
  }
  return s;
}

int claimLines(const Proxy& x, const std::string& slot) {
  return static_cast<int>(x.p->CountLines("etcd: claimed public address " + slot + " "));
}

// kill -9 of the instance a session runs through: once its lease is gone
// etcd lets exactly one of the two others claim its public address, and
// that one binds the session's public port and the envelope port on that
// address: the session goes on both ways within 10 s. The winner's
// writes for it are guarded by the claimed address: a drain deletes it.
TEST(ProxyEtcdClaim, AKilledInstancesSessionGoesOnThroughExactlyOneSurvivor) {
  Fleet f = startFleet(3);
  ASSERT_TRUE(f.etcd);
  QuovelSock q(f.px[0].udp);
  MoshClient client;
  Numbered n;
  Sess s = openFlowing(f, 0, q, client, &n);
  ASSERT_GT(s.port, 0);

  f.px[0].p->Stop(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(flowsBothWays(q, client, f.hosts[0], s, &n, 10s))
      << f.px[1].p->err() << f.px[2].p->err();
  std::cerr << "relaying again "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - killed)
                   .count()
            << " ms after kill -9\n";
  for (auto& [k, times] : n.upSeen) EXPECT_EQ(times, 1) << "c-" << k;
  for (auto& [k, times] : n.downSeen) EXPECT_EQ(times, 1) << "q-" << k;

  // Exactly one claimed: etcd, both logs and both metrics agree.
  EtcdDump d = dump(*f.ec);
  const std::string holder = d.value("/quovel/slots/" + f.hosts[0]);
  ASSERT_TRUE(holder == "b" || holder == "c") << d.all;
  const size_t win = holder == "b" ? 1 : 2, lose = 3 - win;
  EXPECT_EQ(claimLines(f.px[win], f.hosts[0]), 1) << f.px[win].p->err();
  EXPECT_EQ(claimLines(f.px[lose], f.hosts[0]), 0) << f.px[lose].p->err();
  EXPECT_EQ(ScrapeMetric(f.px[win].metrics, "quovel_proxy_etcd_slots_claimed_total"), 1);
  EXPECT_EQ(ScrapeMetric(f.px[win].metrics, "quovel_proxy_etcd_sessions_claimed_total"), 1);
  EXPECT_EQ(ScrapeMetric(f.px[lose].metrics, "quovel_proxy_etcd_slots_claimed_total"), 0);
  EXPECT_NE(d.value("/quovel/sessions/" + std::to_string(s.port)).find("slot=" + f.hosts[0] + " "),
            std::string::npos)
      << d.all;

  EXPECT_EQ(f.px[win].p->Stop(SIGUSR2), 0) << f.px[win].p->err();
  d = dump(*f.ec);
  EXPECT_EQ(d.count("/quovel/sessions/"), 0u) << d.all;
  EXPECT_EQ(f.px[lose].p->Stop(SIGTERM), 0) << f.px[lose].p->err();
}

// An instance cut off from etcd (SIGSTOP) for longer than its lease: the
// other one claims its public address. Datagrams that reach the stopped
// one meanwhile wait in its sockets; once it runs again its fence has
// passed, so it relays none of them (drops them), gives up the address and
// its ports, and the claimer binds them and serves the session: no
// numbered datagram arrives twice, none sent during the stop arrives, and
// the stopped one's relay counters do not move.
TEST(ProxyEtcdClaim, AnInstanceCutOffStopsRelayingAndTheClaimerServes) {
  Fleet f = startFleet(2);
  ASSERT_TRUE(f.etcd);
  QuovelSock q(f.px[0].udp);
  MoshClient client;
  Numbered n;
  Sess s = openFlowing(f, 0, q, client, &n);
  ASSERT_GT(s.port, 0);
  drain(q, client, &n, 300ms);
  const std::string toClient = R"(quovel_proxy_datagrams_total{direction="to_client"})";
  const std::string fromClient = R"(quovel_proxy_datagrams_total{direction="from_client"})";
  const double relayedTo = ScrapeMetric(f.px[0].metrics, toClient);
  const double relayedFrom = ScrapeMetric(f.px[0].metrics, fromClient);
  ASSERT_GT(relayedTo, 0);

  ::kill(f.px[0].p->pid(), SIGSTOP);
  EXPECT_TRUE(WaitUntil(
      [&] { return dump(*f.ec).value("/quovel/slots/" + f.hosts[0]) == "b"; }, 20s, 200ms))
      << f.px[1].p->err();
  EXPECT_FALSE(f.px[1].p->WaitFor("etcd: claimed public address 127\\.0\\.0\\.21 ", 10s).empty());
  // Into the stopped instance's sockets.
  const int stoppedFrom = n.next;
  for (int i = 0; i < 10; ++i) {
    const int k = n.next++;
    client.SendTo(f.hosts[0], s.port, "c-" + std::to_string(k));
    sendDown(q, s, "q-" + std::to_string(k));
  }
  const int stoppedTo = n.next;
  ::kill(f.px[0].p->pid(), SIGCONT);
  EXPECT_FALSE(f.px[0].p->WaitFor("public address 127\\.0\\.0\\.21 is no longer this instance's", 20s)
                   .empty())
      << f.px[0].p->err();
  EXPECT_TRUE(flowsBothWays(q, client, f.hosts[0], s, &n, 20s))
      << f.px[0].p->err() << f.px[1].p->err();
  drain(q, client, &n, 500ms);
  for (auto& [k, times] : n.upSeen) EXPECT_EQ(times, 1) << "c-" << k;
  for (auto& [k, times] : n.downSeen) EXPECT_EQ(times, 1) << "q-" << k;
  for (int k = stoppedFrom; k < stoppedTo; ++k) {
    EXPECT_EQ(n.upSeen.count(k), 0u) << "c-" << k << " relayed after the lease was gone";
    EXPECT_EQ(n.downSeen.count(k), 0u) << "q-" << k << " relayed after the lease was gone";
  }
  EXPECT_EQ(ScrapeMetric(f.px[0].metrics, toClient), relayedTo);
  EXPECT_EQ(ScrapeMetric(f.px[0].metrics, fromClient), relayedFrom);
  EXPECT_GT(ScrapeMetric(f.px[0].metrics, R"(quovel_proxy_drops_total{reason="fenced"})"), 0);
  EXPECT_EQ(ScrapeMetric(f.px[1].metrics, "quovel_proxy_etcd_sessions_claimed_total"), 1);
  EXPECT_EQ(f.px[1].p->Stop(SIGTERM), 0) << f.px[1].p->err();
  EXPECT_EQ(f.px[0].p->Stop(SIGTERM), 0) << f.px[0].p->err();
}

// With peer listeners (--peer-listen), a survivor sees at once that a
// killed instance's process is gone (its peer address refuses connections
// while the machine is up) and revokes its lease: the session goes on long
// before the lease's TTL (10 s here) could have run out, and the log says
// who revoked it. A stopped instance (SIGSTOP: a machine that is gone, as
// far as the others can tell) refuses nothing: nobody revokes its lease,
// and its session goes on only once the lease has expired. Either way
// exactly one survivor claims the address and no datagram comes twice.
TEST(ProxyEtcdClaim, AKilledInstancesLeaseIsRevokedAtOnceAStoppedOnesExpires) {
  struct Case {
    int signal;
    const char* ttl;
    bool revoked;
    std::chrono::milliseconds notBefore, within;
  } cases[] = {
      // The TTL path would take 6.7 s at least (renewed every third of it).
      {SIGKILL, "10s", true, 0ms, 5s},
      // Renewed every second: the lease outlives the stop by 2 s at least.
      {SIGSTOP, "3s", false, 1500ms, 15s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal == SIGKILL ? "kill -9" : "SIGSTOP");
    Fleet cfg;
    cfg.leaseTtl = c.ttl;
    cfg.peerPort = FreePort(SOCK_STREAM);
    Fleet f = startFleet(3, false, 61, std::move(cfg));
    ASSERT_TRUE(f.etcd);
    QuovelSock q(f.px[0].udp);
    MoshClient client;
    Numbered n;
    Sess s = openFlowing(f, 0, q, client, &n);
    ASSERT_GT(s.port, 0);
    // The survivors have reached the peer listener (their watchdogs count
    // only a listener that accepted them once): give them a moment.
    std::this_thread::sleep_for(1s);

    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(f.px[0].p->pid(), c.signal), 0);
    if (c.signal == SIGSTOP) {
      // A machine that is gone takes its sockets along; the stopped
      // process still holds the address's ports here, so it ends once a
      // survivor has claimed the address (as the address would move).
      EXPECT_TRUE(WaitUntil(
          [&] { return claimLines(f.px[1], f.hosts[0]) + claimLines(f.px[2], f.hosts[0]) > 0; },
          c.within, 50ms));
      f.px[0].p->Stop(SIGKILL);
    }
    EXPECT_TRUE(flowsBothWays(q, client, f.hosts[0], s, &n, c.within))
        << f.px[1].p->err() << f.px[2].p->err();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    std::cerr << "relaying again " << took.count() << " ms after the signal\n";
    EXPECT_GE(took, c.notBefore);
    drain(q, client, &n, 300ms);
    for (auto& [k, times] : n.upSeen) EXPECT_EQ(times, 1) << "c-" << k;
    for (auto& [k, times] : n.downSeen) EXPECT_EQ(times, 1) << "q-" << k;

    const std::string line = "etcd: instance a (peer address " + f.hosts[0] + ":" +
                             std::to_string(f.peerPort) +
                             ") refuses connections, its process is gone: revoked its lease";
    const size_t revokes = f.px[1].p->CountLines(line) + f.px[2].p->CountLines(line);
    // Both survivors may see it and revoke (the second finds it gone or
    // revokes it again: the same lease either way).
    if (c.revoked) {
      EXPECT_GE(revokes, 1u) << f.px[1].p->err() << f.px[2].p->err();
    } else {
      EXPECT_EQ(revokes, 0u) << f.px[1].p->err() << f.px[2].p->err();
    }
    EXPECT_EQ(claimLines(f.px[1], f.hosts[0]) + claimLines(f.px[2], f.hosts[0]), 1)
        << f.px[1].p->err() << f.px[2].p->err();

    EXPECT_EQ(f.px[1].p->Stop(SIGTERM), 0) << f.px[1].p->err();
    EXPECT_EQ(f.px[2].p->Stop(SIGTERM), 0) << f.px[2].p->err();
  }
}

// A stop that keeps the sessions for the next start (SIGTERM) closes the
// peer listener too, but only after the lease is revoked and the address
// marked restarting: the other instance never takes it for a process that
// is gone, revokes nothing and leaves the address to the next start.
TEST(ProxyEtcdClaim, AStopThatKeepsTheSessionsIsNotTakenForACrash) {
  Fleet cfg;
  cfg.peerPort = FreePort(SOCK_STREAM);
  Fleet f = startFleet(2, false, 64, std::move(cfg));
  ASSERT_TRUE(f.etcd);
  QuovelSock q(f.px[0].udp);
  MoshClient client;
  Numbered n;
  Sess s = openFlowing(f, 0, q, client, &n);
  ASSERT_GT(s.port, 0);
  std::this_thread::sleep_for(1s);  // the other one reaches the peer listener

  EXPECT_EQ(f.px[0].p->Stop(SIGTERM), 0) << f.px[0].p->err();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(f.px[1].p->CountLines("refuses connections"), 0u) << f.px[1].p->err();
  EXPECT_EQ(claimLines(f.px[1], f.hosts[0]), 0) << f.px[1].p->err();
  EXPECT_NE(dump(*f.ec).value("/quovel/sessions/" + std::to_string(s.port)), "")
      << "the kept session's record is gone";
  EXPECT_EQ(f.px[1].p->Stop(SIGTERM), 0) << f.px[1].p->err();
}

// etcd stopped for longer than the lease and started again, with two
// instances up: neither claims the other's address (etcd renews the leases
// when it starts), and every session relays afterwards.
TEST(ProxyEtcdClaim, EtcdStoppedAndStartedLeavesEverySessionWhereItWas) {
  Fleet f = startFleet(2);
  ASSERT_TRUE(f.etcd);
  std::unique_ptr<QuovelSock> q[2];
  Sess s[2];
  MoshClient client;
  Numbered n[2];
  for (int i = 0; i < 2; ++i) {
    q[i] = std::make_unique<QuovelSock>(f.px[i].udp);
    s[i] = openFlowing(f, i, *q[i], client, &n[i]);
    ASSERT_GT(s[i].port, 0);
  }
  f.etcd->member(0).Stop();
  std::this_thread::sleep_for(4s);
  ASSERT_EQ(f.etcd->Restart(0), "");
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(flowsBothWays(*q[i], client, f.hosts[i], s[i], &n[i], 20s)) << f.px[i].p->err();
    for (auto& [k, times] : n[i].upSeen) EXPECT_EQ(times, 1) << "c-" << k;
    for (auto& [k, times] : n[i].downSeen) EXPECT_EQ(times, 1) << "q-" << k;
  }
  EtcdDump d = dump(*f.ec);
  EXPECT_EQ(d.value("/quovel/slots/" + f.hosts[0]), "a") << d.all;
  EXPECT_EQ(d.value("/quovel/slots/" + f.hosts[1]), "b") << d.all;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ScrapeMetric(f.px[i].metrics, "quovel_proxy_etcd_slots_claimed_total"), 0);
    EXPECT_EQ(f.px[i].p->Stop(SIGTERM), 0) << f.px[i].p->err();
    EXPECT_NE(f.px[i].p->err().find("kept 1 session in etcd"), std::string::npos)
        << f.px[i].p->err();
  }
}

// One datagram each way through a gRPC session whose public port is on
// `host`, over a stream opened (with its token) at `target`.
::testing::AssertionResult grpcRelays(const std::string& target, MoshClient& c,
                                      const std::string& host, const Sess& s,
                                      const std::string& tag) {
  auto stub = quovel::proto::Quovel::NewStub(PlainChannel(target));
  TestStream st(stub.get(), &s.token);
  auto cancel = [&st] {
    st.Cancel();
    st.WaitDone(5s);
  };
  if (st.WaitHeaders(5s) != std::optional<bool>(true)) {
    cancel();
    return ::testing::AssertionFailure() << tag << ": the stream was not accepted at " << target;
  }
  c.SendTo(host, s.port, "up-" + tag);
  std::optional<std::string> up;
  if (!st.WaitMessage(&up, 3s) || up != std::optional<std::string>("up-" + tag)) {
    cancel();
    return ::testing::AssertionFailure() << tag << ": nothing reached quovel";
  }
  const std::string down = "down-" + tag;
  std::string got;
  const bool sent = st.Send(&down);
  const bool back = sent && c.Recv(&got, 3s) && got == down;
  cancel();
  if (!back) return ::testing::AssertionFailure() << tag << ": nothing reached the client";
  return ::testing::AssertionSuccess();
}

// gRPC listeners on the instances' public addresses (one port number for
// all). After kill -9 of a, its gRPC session's stream re-opens at a's
// address, now served by the claimer, and relays. When the claimer loses
// the address in turn (cut off from etcd past its lease), it stops
// listening there, and the third instance, which claimed it meanwhile,
// binds the listener once the claimer let go of it (not before: no two
// listeners share the port) and serves the stream.
TEST(ProxyEtcdClaim, AKilledInstancesGRPCStreamReopensAtItsAddress) {
  Fleet f = startFleet(3, true);
  ASSERT_TRUE(f.etcd);
  const std::string atA = f.hosts[0] + ":" + std::to_string(f.grpcPort);
  Sess s;
  grpc::Status st = OpenGrpcSession(atA, &s);
  ASSERT_TRUE(st.ok()) << st.error_message() << f.px[0].p->err();
  MoshClient client;
  ASSERT_TRUE(grpcRelays(atA, client, f.hosts[0], s, "before"));

  // Tries until a stream at a's address relays; the last try's failure.
  ::testing::AssertionResult last = ::testing::AssertionFailure() << "not tried";
  int n = 0;
  auto relaysAtA = [&](const std::string& what) {
    return WaitUntil(
        [&] {
          last = grpcRelays(atA, client, f.hosts[0], s, what + std::to_string(++n));
          return bool(last);
        },
        15s, 200ms);
  };

  f.px[0].p->Stop(SIGKILL);
  EXPECT_TRUE(relaysAtA("kill")) << last.message() << f.px[1].p->err() << f.px[2].p->err();
  const std::string holder = dump(*f.ec).value("/quovel/slots/" + f.hosts[0]);
  ASSERT_TRUE(holder == "b" || holder == "c") << holder;
  const size_t win = holder == "b" ? 1 : 2, other = 3 - win;
  EXPECT_EQ(f.px[win].p->CountLines("etcd: listening grpc " + atA + " for public address " +
                                    f.hosts[0]),
            1u)
      << f.px[win].p->err();

  // The claimer cut off from etcd: the other one claims a's address
  // (the claimer's own has no session), and binds a's gRPC port only once
  // the claimer has let go.
  ::kill(f.px[win].p->pid(), SIGSTOP);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return dump(*f.ec).value("/quovel/slots/" + f.hosts[0]) ==
               std::string(1, char('a' + other));
      },
      20s, 200ms))
      << f.px[other].p->err();
  EXPECT_FALSE(f.px[other].p->WaitFor("etcd: gRPC listener " + std::string(R"(127\.0\.0\.21:)") +
                                          std::to_string(f.grpcPort) + " of public address " +
                                          R"(127\.0\.0\.21 cannot be bound yet)",
                                      10s)
                   .empty())
      << f.px[other].p->err();
  ::kill(f.px[win].p->pid(), SIGCONT);
  const std::string stopped = R"(etcd: stopped listening for gRPC on public address 127\.0\.0\.21)";
  EXPECT_FALSE(f.px[win].p->WaitFor(stopped, 20s).empty()) << f.px[win].p->err();
  EXPECT_TRUE(relaysAtA("cut")) << last.message() << f.px[win].p->err() << f.px[other].p->err();
  EXPECT_EQ(f.px[other].p->CountLines("etcd: listening grpc " + atA + " for public address " +
                                      f.hosts[0]),
            1u)
      << f.px[other].p->err();
  EXPECT_EQ(f.px[other].p->Stop(SIGTERM), 0) << f.px[other].p->err();
  EXPECT_EQ(f.px[win].p->Stop(SIGTERM), 0) << f.px[win].p->err();
}

// The options: --etcd excludes --state-dir, the etcd options need --etcd,
// and their values are checked (exit status 2, one line).
TEST(ProxyEtcd, OptionsAreChecked) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--listen=127.0.0.1:0", "--etcd=127.0.0.1:1", "--state-dir=/tmp/x"},
       "--etcd and --state-dir exclude each other: the sessions are kept in etcd or in a state "
       "directory, not both"},
      {{"--listen=127.0.0.1:0", "--etcd-ca=/etc/ca.pem"}, "--etcd-ca needs --etcd"},
      {{"--listen=127.0.0.1:0", "--peer-listen", "127.0.0.1:7000"}, "--peer-listen needs --etcd"},
      {{"--listen=127.0.0.1:0", "--peer-tls-ca=ca.pem"}, "--peer-tls-ca needs --etcd"},
      {{"--listen=127.0.0.1:0", "--peer-revoke-remote"}, "--peer-revoke-remote needs --etcd"},
      {{"--listen=127.0.0.1:0", "--etcd=127.0.0.1:1", "--peer-tls-cert=c.pem",
        "--peer-tls-key=k.pem"},
       "--peer-tls-cert, --peer-tls-key and --peer-tls-ca go together"},
      {{"--listen=127.0.0.1:0", "--etcd=127.0.0.1:1", "--etcd-cert=c.pem"},
       "--etcd-cert and --etcd-key go together"},
      {{"--listen=127.0.0.1:0", "--etcd=ftp://127.0.0.1:1"},
       "invalid value \"ftp://127.0.0.1:1\" for --etcd: "},
      {{"--listen=127.0.0.1:0", "--etcd=127.0.0.1:1", "--instance-id=a/b"},
       "invalid value \"a/b\" for --instance-id: want 1 to 64 letters, digits, '.', '_' or '-'"},
      {{"--listen=127.0.0.1:0", "--etcd=127.0.0.1:1", "--etcd-lease-ttl=1s"},
       "invalid value \"1s\" for --etcd-lease-ttl: want whole seconds from 2s to 5m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    auto r = RunProgram(QUOVEL_PROXY_BIN, c.args);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("quovel-proxy: " + c.says, 0), 0u) << r.err;
  }
}

// Two proxies behind one name without etcd, as operators could run them
// before: a gRPC stream that re-opens after a break and reaches the other
// proxy finds no session (NOT_FOUND), and so does a close; quovel's session
// would end for good. This is the limit of a proxy on its own; a fleet on
// etcd carries such a stream to the session's owner.
TEST(SingleProxyLimit, AStreamReopenedToAnotherProxyIsNotFound) {
  ProxyProcess a({"--grpc-listen=127.0.0.1:0", "--public-host=127.0.0.1"});
  ProxyProcess b({"--grpc-listen=127.0.0.1:0", "--public-host=127.0.0.1"});
  auto ga = a.WaitFor(R"(listening grpc (127\.0\.0\.1:\d+))");
  auto gb = b.WaitFor(R"(listening grpc (127\.0\.0\.1:\d+))");
  ASSERT_FALSE(ga.empty() || gb.empty()) << a.err() << b.err();
  Sess s;
  ASSERT_TRUE(OpenGrpcSession(ga[1], &s).ok());
  EXPECT_TRUE(streamAccepted(ga[1], s)) << a.err();
  // The same token at the other proxy.
  auto stub = quovel::proto::Quovel::NewStub(PlainChannel(gb[1]));
  TestStream st(stub.get(), &s.token);
  EXPECT_EQ(st.WaitHeaders(10s), std::optional<bool>(false));
  auto done = st.WaitDone(10s);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->error_code(), grpc::StatusCode::NOT_FOUND) << done->error_message();
  grpc::ClientContext ctx;
  quovel::proto::CloseSessionRequest req;
  req.set_session_token(s.token);
  quovel::proto::CloseSessionResponse resp;
  EXPECT_EQ(stub->CloseSession(&ctx, req, &resp).error_code(), grpc::StatusCode::NOT_FOUND);
  // The session is still at the first proxy.
  EXPECT_TRUE(streamAccepted(ga[1], s)) << a.err();
}

}  // namespace
