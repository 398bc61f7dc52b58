// A fleet of quovel-proxy instances on etcd behind one name, as real
// processes: a ProxyStream, a CloseSession or an Attach that reaches an
// instance other than the session's owner is carried over the peer link
// (--peer-listen) to the owner, datagrams flow both ways through it, and
// the caller sees the owner's answer; the peer link's mutual TLS refuses
// an instance whose certificate another CA signed (its forwarded calls
// answer UNAVAILABLE); and while the owner is killed and another instance
// claims its public address, a stream re-opened there is asked to retry
// (UNAVAILABLE), never told that the session is gone, until it is served
// there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/client.grpc.pb.h"
#include "tests/support/attach_stream.h"
#include "tests/support/etcd_cluster.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/mosh_client_socket.h"
#include "tests/support/mosh_datagram.h"
#include "tests/support/proxy_grpc_client.h"
#include "tests/support/proxy_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace {

using namespace quovel::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Instances on public addresses 127.0.0.27, .28, ... (ids a, b, ...), with
// their gRPC and peer listeners on 127.0.0.1, a 2 s lease and one range of
// public ports, in one etcd.
struct PeerFleet {
  struct Member {
    std::unique_ptr<ProxyProcess> p;
    std::string host, grpc, peer;
    std::unique_ptr<quovel::proto::Quovel::Stub> quovel;
    std::unique_ptr<quovel::client::MoshClient::Stub> client;
  };
  std::unique_ptr<EtcdCluster> etcd;
  int low = 0;
  std::vector<Member> m;

  bool Start() {
    EtcdClusterOptions o;
    std::string err = EtcdCluster::Start(o, &etcd);
    EXPECT_EQ(err, "");
    low = FreePortRange(8);
    EXPECT_GT(low, 0);
    return etcd && low > 0;
  }
  // Starts the next instance with `extra` options; false when it did not
  // come up.
  bool Add(const std::vector<std::string>& extra = {}) {
    const size_t i = m.size();
    Member x;
    x.host = "127.0.0." + std::to_string(27 + i);
    std::vector<std::string> args = {
        "--grpc-listen=127.0.0.1:0",
        "--public-host=" + x.host,
        "--etcd=" + etcd->Endpoints(),
        "--etcd-lease-ttl=2s",
        std::string("--instance-id=") + char('a' + i),
        "--public-ports=" + std::to_string(low) + "-" + std::to_string(low + 7),
        "--peer-listen=127.0.0.1:" + std::to_string(FreePort(SOCK_STREAM)),
        "--session-rate=0",
        "--max-sessions-per-source=0",
        "--log-level=debug"};
    args.insert(args.end(), extra.begin(), extra.end());
    x.p = std::make_unique<ProxyProcess>(args);
    auto g = x.p->WaitFor(R"(listening grpc (127\.0\.0\.1:\d+))", 20s);
    auto pl = x.p->WaitFor(R"(listening peer grpcs? (127\.0\.0\.1:\d+))");
    // The slot claimer (which also learns the owners and peer addresses)
    // starts last.
    auto up = x.p->WaitFor(R"(public host 127\.0\.0\.)");
    if (g.empty() || pl.empty() || up.empty()) {
      ADD_FAILURE() << x.p->err();
      return false;
    }
    x.grpc = g[1];
    x.peer = pl[1];
    x.quovel = quovel::proto::Quovel::NewStub(PlainChannel(x.grpc));
    x.client = quovel::client::MoshClient::NewStub(PlainChannel(x.grpc));
    m.push_back(std::move(x));
    return true;
  }
};

// A session opened at `target`, asked again after each refusal with a
// retry hint, as quovel asks (at most 5 times).
::testing::AssertionResult opened(const std::string& target, GrpcSession* s) {
  grpc::Status st;
  for (int i = 0; i < 5; ++i) {
    std::string retry;
    st = OpenGrpcSession(target, s, &retry);
    if (st.ok()) return ::testing::AssertionSuccess();
    if (retry.empty()) break;
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(retry.c_str())));
  }
  return ::testing::AssertionFailure() << "refused: " << st.error_code() << " "
                                       << st.error_message();
}

::testing::AssertionResult ended(const std::optional<grpc::Status>& s, grpc::StatusCode want) {
  if (!s) return ::testing::AssertionFailure() << "the call did not end";
  if (s->error_code() != want) {
    return ::testing::AssertionFailure()
           << "status " << s->error_code() << " (" << s->error_message() << "), want " << want;
  }
  return ::testing::AssertionSuccess();
}

// A ProxyStream with `token` that was accepted (its headers came), opened
// again after each refusal within `limit`, as quovel does; the codes of the
// refusals go to *refusals. Null when none was accepted.
std::unique_ptr<TestStream> acceptedStream(quovel::proto::Quovel::Stub* stub,
                                           const std::string& token,
                                           std::chrono::milliseconds limit,
                                           std::vector<grpc::StatusCode>* refusals) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto st = std::make_unique<TestStream>(stub, &token);
    auto h = st->WaitHeaders(10s);
    if (h && *h) return st;
    auto done = st->WaitDone(5s);
    refusals->push_back(done ? done->error_code() : grpc::StatusCode::DEADLINE_EXCEEDED);
    std::this_thread::sleep_for(200ms);
  }
  return nullptr;
}

// The status of a ProxyStream with `token` that is refused (or, when it is
// accepted, OK).
grpc::Status streamAnswer(quovel::proto::Quovel::Stub* stub, const std::string& token) {
  TestStream st(stub, &token);
  auto h = st.WaitHeaders(10s);
  if (h && *h) return grpc::Status::OK;
  auto done = st.WaitDone(10s);
  return done ? *done : grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no end");
}

// One datagram each way between a Mosh client, which sends with `send` and
// receives with `recv`, and quovel's stream `q` (sequence number `seq`).
template <typename Send, typename Recv>
::testing::AssertionResult bothWays(TestStream& q, uint64_t seq, Send send, Recv recv) {
  const std::string up = MoshDatagram(seq);
  if (!send(up)) return ::testing::AssertionFailure() << "the client could not send";
  std::optional<std::string> got;
  if (!q.WaitMessage(&got, 5s)) return ::testing::AssertionFailure() << "nothing reached quovel";
  if (got != up) return ::testing::AssertionFailure() << "quovel got something else";
  const std::string down = MoshDatagram(seq, true, 100);
  if (!q.Send(&down)) return ::testing::AssertionFailure() << "the stream took no datagram";
  std::string back;
  if (!recv(&back)) return ::testing::AssertionFailure() << "nothing reached the client";
  if (back != down) return ::testing::AssertionFailure() << "the client got something else";
  return ::testing::AssertionSuccess();
}

// ... for the Mosh client `c` at the session's public port host:port,
::testing::AssertionResult relays(TestStream& q, MoshClient& c, const std::string& host, int port,
                                  uint64_t seq) {
  return bothWays(
      q, seq,
      [&](const std::string& d) {
        c.SendTo(host, port, d);
        return true;
      },
      [&](std::string* back) { return c.Recv(back, 5s); });
}

// ... and for a Mosh client attached as `at`.
::testing::AssertionResult attachedRelays(AttachStream& at, TestStream& q, uint64_t seq) {
  return bothWays(
      q, seq, [&](const std::string& d) { return at.Send(d); },
      [&](std::string* back) { return at.Recv(back, 5s); });
}

grpc::Status closeAt(quovel::proto::Quovel::Stub* stub, const std::string& token) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 15s);
  quovel::proto::CloseSessionRequest req;
  req.set_session_token(token);
  quovel::proto::CloseSessionResponse resp;
  return stub->CloseSession(&ctx, req, &resp);
}

// A session opened at a: a stream with its token at b carries datagrams
// both ways, and so does an Attach at b; a CloseSession at b closes it at
// a. Calls that reach a peer listener are never carried on, and a token
// etcd knows nothing of is NOT_FOUND as on a single proxy.
TEST(ProxyFleet, CallsAtAnotherInstanceReachTheSessionsOwner) {
  PeerFleet f;
  ASSERT_TRUE(f.Start());
  ASSERT_TRUE(f.Add());
  ASSERT_TRUE(f.Add());
  PeerFleet::Member &a = f.m[0], &b = f.m[1];
  GrpcSession s;
  ASSERT_TRUE(opened(a.grpc, &s)) << a.p->err();

  std::vector<grpc::StatusCode> refusals;
  auto q = acceptedStream(b.quovel.get(), s.token, 10s, &refusals);
  ASSERT_TRUE(q) << b.p->err();
  // Right after the open, b may not have seen the record yet.
  for (grpc::StatusCode c : refusals) EXPECT_EQ(c, grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(b.p->WaitFor(R"(stream from \S+ carried to instance a at )" + a.peer).empty())
      << b.p->err();
  EXPECT_FALSE(a.p->WaitFor("session " + std::to_string(s.port) + ": stream from").empty())
      << a.p->err();
  MoshClient client;
  uint64_t seq = 1;
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(relays(*q, client, a.host, s.port, seq++)) << k;

  // The Mosh client attaches at b, naming a's public address.
  const std::string portText = std::to_string(s.port);
  AttachStream at(b.client.get(), &portText, &a.host);
  ASSERT_EQ(at.WaitHeaders(10s), std::optional<bool>(true)) << b.p->err();
  EXPECT_TRUE(attachedRelays(at, *q, seq++));

  // A peer listener answers for its own sessions only.
  auto peerStub = quovel::proto::Quovel::NewStub(PlainChannel(b.peer));
  EXPECT_EQ(streamAnswer(peerStub.get(), s.token).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(closeAt(peerStub.get(), s.token).error_code(), grpc::StatusCode::NOT_FOUND);
  // No record of the port anywhere.
  const std::string unknown = std::to_string(s.port == f.low ? f.low + 1 : f.low) + "." +
                              std::string(32, '0');
  EXPECT_EQ(streamAnswer(b.quovel.get(), unknown).error_code(), grpc::StatusCode::NOT_FOUND);
  // A wrong secret is the owner's NOT_FOUND: asked to retry, while etcd
  // holds the port's record.
  std::string wrong = s.token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  EXPECT_EQ(streamAnswer(b.quovel.get(), wrong).error_code(), grpc::StatusCode::UNAVAILABLE);

  // Closed at b: both streams end, and the session is gone at a.
  EXPECT_TRUE(closeAt(b.quovel.get(), s.token).ok()) << b.p->err();
  auto qDone = q->WaitDone(10s);
  ASSERT_TRUE(qDone.has_value());
  EXPECT_NE(qDone->error_code(), grpc::StatusCode::OK);
  EXPECT_TRUE(at.WaitDone(10s).has_value());
  EXPECT_EQ(streamAnswer(a.quovel.get(), s.token).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_FALSE(a.p->WaitFor("session " + std::to_string(s.port) + ".*CloseSession").empty())
      << a.p->err();
  for (auto& x : f.m) EXPECT_EQ(x.p->Stop(SIGTERM), 0) << x.p->err();
  // b counted what it carried (the stream and the one with a wrong
  // secret, the attach, the close) and what it could not carry yet; a, the
  // owner, carried nothing.
  const std::string bCounts = " peer_streams_carried=2 peer_closes_carried=1 "
                              "peer_attaches_carried=1 peer_streams_unavailable=" +
                              std::to_string(refusals.size()) +
                              " peer_closes_unavailable=0 peer_attaches_unavailable=0";
  EXPECT_NE(b.p->err().find(bCounts), std::string::npos) << b.p->err();
  EXPECT_NE(a.p->err().find(" peer_streams_carried=0 peer_closes_carried=0 "
                            "peer_attaches_carried=0 "),
            std::string::npos)
      << a.p->err();
}

// With --peer-tls-*, instances whose certificates the fleet's CA signed
// carry calls to each other; one whose certificate another CA signed is
// refused by the owner's peer listener, and its caller is asked to retry.
TEST(ProxyFleet, ThePeerLinksTLSTakesOnlyTheFleetsCertificates) {
  TempDir dir;
  TestPKI pki;
  ASSERT_EQ(MakeTestPKI(dir.path(), &pki), "");
  PeerFleet f;
  ASSERT_TRUE(f.Start());
  const std::vector<std::string> fleetTLS = {"--peer-tls-cert=" + pki.peerCert,
                                             "--peer-tls-key=" + pki.peerKey,
                                             "--peer-tls-ca=" + pki.caCert};
  ASSERT_TRUE(f.Add(fleetTLS));
  ASSERT_TRUE(f.Add(fleetTLS));
  ASSERT_TRUE(f.Add({"--peer-tls-cert=" + pki.strangerPeerCert,
                     "--peer-tls-key=" + pki.strangerPeerKey, "--peer-tls-ca=" + pki.caCert}));
  PeerFleet::Member &a = f.m[0], &b = f.m[1], &c = f.m[2];
  EXPECT_FALSE(a.p->WaitFor(R"(listening peer grpcs )").empty()) << a.p->err();
  GrpcSession s;
  ASSERT_TRUE(opened(a.grpc, &s)) << a.p->err();

  std::vector<grpc::StatusCode> refusals;
  auto q = acceptedStream(b.quovel.get(), s.token, 10s, &refusals);
  ASSERT_TRUE(q) << b.p->err();
  MoshClient client;
  EXPECT_TRUE(relays(*q, client, a.host, s.port, 1));

  // A plaintext call to the peer listener gets nowhere either.
  auto plain = quovel::proto::Quovel::NewStub(PlainChannel(a.peer));
  EXPECT_EQ(streamAnswer(plain.get(), s.token).error_code(), grpc::StatusCode::UNAVAILABLE);

  // c knows the route (it carries the call) but a refuses its certificate.
  for (int k = 0; k < 3; ++k) {
    grpc::Status st = streamAnswer(c.quovel.get(), s.token);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
    EXPECT_EQ(closeAt(c.quovel.get(), s.token).error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  EXPECT_FALSE(c.p->WaitFor(R"(carried to instance a at )" + a.peer).empty()) << c.p->err();
  // The session is still there, through b.
  EXPECT_TRUE(relays(*q, client, a.host, s.port, 2));
  for (auto& x : f.m) EXPECT_EQ(x.p->Stop(SIGTERM), 0) << x.p->err();
}

// kill -9 of the owner: its stream through b ends with UNAVAILABLE; the
// stream opened again at b is asked to retry until b has claimed a's
// public address, and never told the session is gone; then b serves it
// itself, both ways, on the public port of a's address.
TEST(ProxyFleet, AStreamAtTheClaimerIsServedThereOnceItHoldsTheSlot) {
  PeerFleet f;
  ASSERT_TRUE(f.Start());
  ASSERT_TRUE(f.Add());
  ASSERT_TRUE(f.Add());
  PeerFleet::Member &a = f.m[0], &b = f.m[1];
  GrpcSession s;
  ASSERT_TRUE(opened(a.grpc, &s)) << a.p->err();
  std::vector<grpc::StatusCode> refusals;
  auto q = acceptedStream(b.quovel.get(), s.token, 10s, &refusals);
  ASSERT_TRUE(q) << b.p->err();
  MoshClient client;
  uint64_t seq = 1;
  EXPECT_TRUE(relays(*q, client, a.host, s.port, seq++));

  a.p->Stop(SIGKILL);
  EXPECT_TRUE(ended(q->WaitDone(10s), grpc::StatusCode::UNAVAILABLE));
  refusals.clear();
  q = acceptedStream(b.quovel.get(), s.token, 30s, &refusals);
  ASSERT_TRUE(q) << b.p->err();
  EXPECT_FALSE(refusals.empty()) << "served before the lease could have expired";
  for (grpc::StatusCode c : refusals) EXPECT_EQ(c, grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(b.p->CountLines("etcd: claimed public address " + a.host + " "), 1u) << b.p->err();
  // Served by b itself (a is gone): datagrams on a's address reach it.
  bool flowed = false;
  for (int k = 0; k < 10 && !flowed; ++k) flowed = relays(*q, client, a.host, s.port, seq++);
  EXPECT_TRUE(flowed) << b.p->err();
  // A Mosh client that attaches at b naming the address it knows, a's,
  // joins the session there: it kept its public address.
  const std::string portText = std::to_string(s.port);
  AttachStream at(b.client.get(), &portText, &a.host);
  ASSERT_EQ(at.WaitHeaders(10s), std::optional<bool>(true)) << b.p->err();
  EXPECT_TRUE(attachedRelays(at, *q, seq++));
  // b's own address is not the session's.
  AttachStream wrong(b.client.get(), &portText, &b.host);
  EXPECT_EQ(wrong.WaitHeaders(10s), std::optional<bool>(false));
  auto refused = wrong.WaitDone(5s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error_code(), grpc::StatusCode::NOT_FOUND) << refused->error_message();
  EXPECT_EQ(b.p->Stop(SIGTERM), 0) << b.p->err();
}

}  // namespace
