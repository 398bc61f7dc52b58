// quovel-proxy's MoshClient service with the real program: a Mosh client
// that attaches to its session over gRPC instead of sending to the public
// port. Refusals (unknown port, malformed port, another public host),
// datagrams both ways beside a session's quovel over envelopes and over a
// stream, roaming between UDP and a stream under the rule that keeps
// others' junk from taking the replies, the limits on attached streams, the
// end of the session ending them, a restart with a state directory, and the
// Mosh clients' listener of its own beside a main listener that asks for
// client certificates. quovel and the Mosh client are played by the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "proto/client.grpc.pb.h"
#include "proto/readers.h"
#include "tests/support/attach_stream.h"
#include "tests/support/file_io.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/mosh_client_socket.h"
#include "tests/support/mosh_datagram.h"
#include "tests/support/proxy_grpc_client.h"
#include "tests/support/proxy_process.h"
#include "tests/support/quovel_socket.h"
#include "tests/support/request_envelopes.h"
#include "tests/support/test_pki.h"
#include "tests/support/wait_until.h"

namespace {

using namespace quovel::test;
using namespace std::chrono_literals;
using quovel::client::MoshClient;
using quovel::proto::Quovel;
using quovel::proto::Response;
using MoshSocket = quovel::test::MoshClient;

// A scratch directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quovel-client-test-XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// quovel-proxy serving envelopes and gRPC on loopback.
struct RunningProxy {
  std::unique_ptr<ProxyProcess> p;
  int udpPort = 0;
  int grpcPort = 0;
  std::string grpcTarget() const { return "127.0.0.1:" + std::to_string(grpcPort); }
};

RunningProxy startProxy(const std::vector<std::string>& extra, int grpcPort = 0) {
  std::vector<std::string> a = {"--listen=127.0.0.1:0",
                                "--grpc-listen=127.0.0.1:" + std::to_string(grpcPort),
                                "--public-host=127.0.0.1",
                                "--session-rate=0",
                                "--max-sessions-per-source=0",
                                "--stats-interval=0",
                                "--log-level=debug"};
  a.insert(a.end(), extra.begin(), extra.end());
  RunningProxy r;
  r.p = std::make_unique<ProxyProcess>(a);
  auto u = r.p->WaitFor(R"(listening udp 127\.0\.0\.1:(\d+))");
  auto g = r.p->WaitFor(R"(listening grpcs? 127\.0\.0\.1:(\d+)\n)");
  EXPECT_FALSE(u.empty() || g.empty()) << r.p->err();
  if (u.empty() || g.empty()) return r;
  r.udpPort = std::stoi(u[1]);
  r.grpcPort = std::stoi(g[1]);
  EXPECT_FALSE(r.p->WaitFor("public host").empty()) << r.p->err();
  return r;
}

// The counter `key` of the proxy's "stopped: ..." line, after a SIGTERM;
// -1 when there is none.
long stoppedCounter(ProxyProcess& p, const std::string& key) {
  std::smatch m;
  const std::string err = p.err();
  if (!std::regex_search(err, m, std::regex("stopped: .*\\b" + key + "=(\\d+)"))) return -1;
  return std::stol(m[1]);
}

// quovel's side of one session: over envelopes or over a ProxyStream.
class QuovelSide {
 public:
  virtual ~QuovelSide() = default;
  int port = 0;
  std::string token;
  // The next datagram from the Mosh client.
  bool Recv(std::string* d, std::chrono::milliseconds limit = 5s) { return recv(d, limit); }
  // One datagram for the Mosh client.
  virtual void Send(const std::string& d) = 0;

 protected:
  virtual bool recv(std::string* d, std::chrono::milliseconds limit) = 0;
};

class EnvelopeSide : public QuovelSide {
 public:
  explicit EnvelopeSide(int udpPort) : q_("127.0.0.1:" + std::to_string(udpPort)) {
    q_.Send(SessionRequest());
    Response r;
    quovel::proto::NewSessionResponse ns;
    if (!q_.Recv(&r) || quovel::proto::GetType(r) != Response::NEW_SESSION ||
        !ns.ParseFromString(r.message())) {
      ADD_FAILURE() << "no session over envelopes";
      return;
    }
    token = ns.session_token();
    port = static_cast<int>(ns.client_addr().port());
  }
  bool recv(std::string* d, std::chrono::milliseconds limit) override {
    std::string raw;
    while (q_.RecvRaw(&raw, limit)) {
      Response r;
      quovel::proto::ProxyDataResponse data;
      if (!r.ParseFromString(raw) || quovel::proto::GetType(r) != Response::PROXY_DATA ||
          !data.ParseFromString(r.message())) {
        continue;  // not a datagram of the client
      }
      *d = data.message();
      return true;
    }
    return false;
  }
  void Send(const std::string& d) override { q_.Send(DataRequest(token, &d)); }
  QuovelSock& sock() { return q_; }

 private:
  QuovelSock q_;
};

class StreamSide : public QuovelSide {
 public:
  explicit StreamSide(const std::string& target)
      : stub_(Quovel::NewStub(PlainChannel(target))) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    quovel::proto::NewSessionResponse ns;
    grpc::Status s = stub_->NewSession(&ctx, quovel::proto::NewSessionRequest(), &ns);
    if (!s.ok()) {
      ADD_FAILURE() << "no session over gRPC: " << s.error_message();
      return;
    }
    token = ns.session_token();
    port = static_cast<int>(ns.client_addr().port());
    stream_ = std::make_unique<TestStream>(stub_.get(), &token);
    EXPECT_EQ(stream_->WaitHeaders(), std::optional<bool>(true));
  }
  bool recv(std::string* d, std::chrono::milliseconds limit) override {
    std::optional<std::string> m;
    if (!stream_->WaitMessage(&m, limit) || !m) return false;
    *d = *m;
    return true;
  }
  void Send(const std::string& d) override { EXPECT_TRUE(stream_->Send(&d)); }
  Quovel::Stub* stub() { return stub_.get(); }

 private:
  std::unique_ptr<Quovel::Stub> stub_;
  std::unique_ptr<TestStream> stream_;
};

std::unique_ptr<MoshClient::Stub> clientStub(const std::string& target) {
  return MoshClient::NewStub(PlainChannel(target));
}

::testing::AssertionResult isStatus(const std::optional<grpc::Status>& s, grpc::StatusCode want) {
  if (!s) return ::testing::AssertionFailure() << "the stream did not end";
  if (s->error_code() != want) {
    return ::testing::AssertionFailure()
           << "status " << s->error_code() << " (" << s->error_message() << "), want " << want;
  }
  return ::testing::AssertionSuccess();
}

// A datagram from the client reaches quovel and quovel's reply reaches the
// attached stream.
::testing::AssertionResult relaysOverStream(QuovelSide& q, AttachStream& a, uint64_t seq,
                                            const std::string& tag) {
  const std::string up = MoshDatagram(seq);
  if (!a.Send(up)) return ::testing::AssertionFailure() << tag << ": the stream took no datagram";
  std::string got;
  if (!q.Recv(&got)) return ::testing::AssertionFailure() << tag << ": nothing reached quovel";
  if (got != up) return ::testing::AssertionFailure() << tag << ": quovel got something else";
  const std::string down = MoshDatagram(seq, true, 100);
  q.Send(down);
  if (!a.Recv(&got)) return ::testing::AssertionFailure() << tag << ": nothing came back";
  if (got != down) return ::testing::AssertionFailure() << tag << ": the stream got something else";
  return ::testing::AssertionSuccess();
}

TEST(ProxyClient, AttachRefusals) {
  RunningProxy px = startProxy({});
  ASSERT_TRUE(px.p);
  EnvelopeSide q(px.udpPort);
  ASSERT_GT(q.port, 0);
  auto stub = clientStub(px.grpcTarget());
  const std::string port = std::to_string(q.port);
  int unused = FreePort(SOCK_DGRAM);
  struct Case {
    const char* name;
    std::optional<std::string> port;
    std::optional<std::string> host;
    grpc::StatusCode want;  // OK: attached
  } cases[] = {
      {"no session on the port", std::to_string(unused), std::nullopt, grpc::StatusCode::NOT_FOUND},
      {"no public-port", std::nullopt, std::nullopt, grpc::StatusCode::INVALID_ARGUMENT},
      {"empty", "", std::nullopt, grpc::StatusCode::INVALID_ARGUMENT},
      {"not decimal", "0x10", std::nullopt, grpc::StatusCode::INVALID_ARGUMENT},
      {"signed", "+" + port, std::nullopt, grpc::StatusCode::INVALID_ARGUMENT},
      {"zero", "0", std::nullopt, grpc::StatusCode::INVALID_ARGUMENT},
      {"above 65535", "65536", std::nullopt, grpc::StatusCode::INVALID_ARGUMENT},
      {"trailing text", port + " ", std::nullopt, grpc::StatusCode::INVALID_ARGUMENT},
      {"another public host", port, "127.0.0.2", grpc::StatusCode::NOT_FOUND},
      {"a name for the public host", port, "localhost", grpc::StatusCode::NOT_FOUND},
      {"this public host", port, "127.0.0.1", grpc::StatusCode::OK},
      {"no public host", port, std::nullopt, grpc::StatusCode::OK},
  };
  int refusedInvalid = 0, refusedNotFound = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttachStream a(stub.get(), c.port ? &*c.port : nullptr, c.host ? &*c.host : nullptr);
    if (c.want == grpc::StatusCode::OK) {
      ASSERT_EQ(a.WaitHeaders(), std::optional<bool>(true));
      EXPECT_TRUE(relaysOverStream(q, a, 1 + static_cast<uint64_t>(&c - cases), c.name));
      continue;
    }
    // Trailers only: no headers, no message.
    EXPECT_TRUE(isStatus(a.WaitDone(10s), c.want));
    EXPECT_EQ(a.WaitHeaders(), std::optional<bool>(false));
    std::string got;
    EXPECT_FALSE(a.Recv(&got, 0ms));
    (c.want == grpc::StatusCode::NOT_FOUND ? refusedNotFound : refusedInvalid)++;
  }
  EXPECT_EQ(px.p->Stop(SIGTERM), 0);
  EXPECT_EQ(stoppedCounter(*px.p, "client_refused_invalid"), refusedInvalid) << px.p->err();
  EXPECT_EQ(stoppedCounter(*px.p, "client_refused_not_found"), refusedNotFound) << px.p->err();
  EXPECT_EQ(stoppedCounter(*px.p, "client_attaches"), 2) << px.p->err();
}

// Both kinds of session: the attached stream is the Mosh client, in
// order, both ways, and the bytes are counted on the stream's counters.
TEST(ProxyClient, DatagramsRoundTripBesideEitherQuovelSide) {
  RunningProxy px = startProxy({});
  ASSERT_TRUE(px.p);
  auto stub = clientStub(px.grpcTarget());
  for (bool overGRPC : {false, true}) {
    SCOPED_TRACE(overGRPC ? "session over gRPC" : "session over envelopes");
    std::unique_ptr<QuovelSide> q;
    if (overGRPC) {
      q = std::make_unique<StreamSide>(px.grpcTarget());
    } else {
      q = std::make_unique<EnvelopeSide>(px.udpPort);
    }
    ASSERT_GT(q->port, 0);
    AttachStream a(stub.get(), q->port);
    ASSERT_EQ(a.WaitHeaders(), std::optional<bool>(true));
    ASSERT_TRUE(relaysOverStream(*q, a, 1, "first"));
    // A burst both ways keeps its order.
    for (uint64_t i = 2; i < 40; ++i) ASSERT_TRUE(a.Send(MoshDatagram(i, false, 500)));
    for (uint64_t i = 2; i < 40; ++i) {
      std::string got;
      ASSERT_TRUE(q->Recv(&got)) << i;
      EXPECT_EQ(MoshSequence(got), i);
    }
    for (uint64_t i = 0; i < 40; ++i) q->Send(MoshDatagram(i, true, 1200));
    for (uint64_t i = 0; i < 40; ++i) {
      std::string got;
      ASSERT_TRUE(a.Recv(&got)) << i;
      EXPECT_EQ(got, MoshDatagram(i, true, 1200));
    }
  }
  EXPECT_EQ(px.p->Stop(SIGTERM), 0);
  EXPECT_EQ(stoppedCounter(*px.p, "from_client_stream"), 2 * 39) << px.p->err();
  EXPECT_EQ(stoppedCounter(*px.p, "to_client_stream"), 2 * 41) << px.p->err();
  EXPECT_EQ(stoppedCounter(*px.p, "from_client"), 0) << px.p->err();
}

// Where quovel's next reply goes: to the UDP socket or to the stream
// (the other one must get nothing).
enum class At { kUDP, kStream };

::testing::AssertionResult replyGoesTo(QuovelSide& q, MoshSocket& udp, AttachStream& a, At want,
                                       uint64_t seq) {
  const std::string down = MoshDatagram(seq, true);
  q.Send(down);
  std::string got;
  bool toUDP = udp.Recv(&got, want == At::kUDP ? 5s : 300ms);
  bool toStream = a.Recv(&got, want == At::kStream ? 5s : 300ms);
  if (toUDP == (want == At::kUDP) && toStream == (want == At::kStream)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "reply " << seq << " went to udp=" << toUDP
                                       << " stream=" << toStream;
}

// A client that alternates between UDP and an attached stream with one
// unbroken run of sequence numbers, as Mosh sends them: the replies follow
// it at once, every way.
TEST(ProxyClient, RoamingBetweenUDPAndAStream) {
  RunningProxy px = startProxy({});
  ASSERT_TRUE(px.p);
  auto stub = clientStub(px.grpcTarget());
  EnvelopeSide q(px.udpPort);
  ASSERT_GT(q.port, 0);
  MoshSocket udp;
  AttachStream a(stub.get(), q.port);
  ASSERT_EQ(a.WaitHeaders(), std::optional<bool>(true));
  uint64_t seq = 0;
  std::string got;
  auto fromUDP = [&] {
    udp.SendTo(q.port, MoshDatagram(++seq));
    return q.Recv(&got) && MoshSequence(got) == seq;
  };
  auto fromStream = [&] {
    return a.Send(MoshDatagram(++seq)) && q.Recv(&got) && MoshSequence(got) == seq;
  };
  ASSERT_TRUE(fromUDP());
  ASSERT_TRUE(fromUDP());
  EXPECT_TRUE(replyGoesTo(q, udp, a, At::kUDP, 1));
  ASSERT_TRUE(fromStream());
  EXPECT_TRUE(replyGoesTo(q, udp, a, At::kStream, 2));
  ASSERT_TRUE(fromStream());
  EXPECT_TRUE(replyGoesTo(q, udp, a, At::kStream, 3));
  ASSERT_TRUE(fromUDP());
  EXPECT_TRUE(replyGoesTo(q, udp, a, At::kUDP, 4));
  ASSERT_TRUE(fromUDP());
  EXPECT_TRUE(replyGoesTo(q, udp, a, At::kUDP, 5));
  EXPECT_EQ(px.p->Stop(SIGTERM), 0);
  EXPECT_EQ(px.p->CountLines("Mosh client moved to stream from 127.0.0.1:"), 1u) << px.p->err();
}

// Senders that are not the client, over UDP or over a stream of their
// own, take nothing: neither the replies nor a place at quovel.
TEST(ProxyClient, OffPathSendersDoNotTakeTheReplies) {
  RunningProxy px = startProxy({});
  ASSERT_TRUE(px.p);
  auto stub = clientStub(px.grpcTarget());
  const std::string junk(80, '\x5a');
  for (bool clientOnStream : {false, true}) {
    SCOPED_TRACE(clientOnStream ? "client on a stream, attacker on UDP and a stream"
                                : "client on UDP, attacker on a stream");
    EnvelopeSide q(px.udpPort);
    ASSERT_GT(q.port, 0);
    MoshSocket client, attackerUDP;
    AttachStream clientStream(stub.get(), q.port);
    AttachStream attacker(stub.get(), q.port);
    ASSERT_EQ(clientStream.WaitHeaders(), std::optional<bool>(true));
    ASSERT_EQ(attacker.WaitHeaders(), std::optional<bool>(true));
    std::string got;
    for (uint64_t seq = 1; seq <= 3; ++seq) {
      if (clientOnStream) {
        ASSERT_TRUE(clientStream.Send(MoshDatagram(seq)));
      } else {
        client.SendTo(q.port, MoshDatagram(seq));
      }
      ASSERT_TRUE(q.Recv(&got));
    }
    // Junk, an old number, the last number again, one far ahead.
    for (const std::string& d : {junk, MoshDatagram(1), MoshDatagram(3), MoshDatagram(100000)}) {
      ASSERT_TRUE(attacker.Send(d));
      if (clientOnStream) attackerUDP.SendTo(q.port, d);
    }
    EXPECT_FALSE(q.Recv(&got, 500ms)) << "quovel got an attacker's datagram";
    const std::string down = MoshDatagram(9, true);
    q.Send(down);
    if (clientOnStream) {
      ASSERT_TRUE(clientStream.Recv(&got));
      EXPECT_FALSE(attackerUDP.Recv(&got, 300ms));
    } else {
      ASSERT_TRUE(client.Recv(&got));
      EXPECT_FALSE(clientStream.Recv(&got, 300ms));
    }
    EXPECT_EQ(got, down);
    EXPECT_FALSE(attacker.Recv(&got, 300ms)) << "the attacker's stream got a reply";
  }
  EXPECT_EQ(px.p->Stop(SIGTERM), 0);
  EXPECT_EQ(stoppedCounter(*px.p, "drop_not_client"), 4 + 8) << px.p->err();
}

// Four streams per session: a fifth is refused while they all passed
// something on lately, and takes the place of the one silent longest once
// one has been silent for 7 s. The client's own stream is never the one.
TEST(ProxyClient, AttachedStreamsPerSession) {
  RunningProxy px = startProxy({});
  ASSERT_TRUE(px.p);
  auto stub = clientStub(px.grpcTarget());
  EnvelopeSide q(px.udpPort);
  ASSERT_GT(q.port, 0);
  std::vector<std::unique_ptr<AttachStream>> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(std::make_unique<AttachStream>(stub.get(), q.port));
    ASSERT_EQ(streams.back()->WaitHeaders(), std::optional<bool>(true)) << i;
  }
  AttachStream fifth(stub.get(), q.port);
  EXPECT_TRUE(isStatus(fifth.WaitDone(10s), grpc::StatusCode::RESOURCE_EXHAUSTED));
  // Stream 3 is the client's and keeps sending (every 2 s, as Mosh's
  // heartbeat); the others pass nothing on.
  AttachStream& client = *streams[3];
  uint64_t seq = 0;
  std::string got;
  const auto until = std::chrono::steady_clock::now() + 7500ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(relaysOverStream(q, client, ++seq, "heartbeat"));
    std::this_thread::sleep_for(2s);
  }
  // Three new streams take the places of the three silent ones, oldest
  // first; a fourth finds every place taken by a stream that attached
  // lately, and is refused.
  std::vector<std::unique_ptr<AttachStream>> extras;
  for (int i = 0; i < 3; ++i) {
    extras.push_back(std::make_unique<AttachStream>(stub.get(), q.port));
    ASSERT_EQ(extras.back()->WaitHeaders(), std::optional<bool>(true)) << i;
    EXPECT_TRUE(isStatus(streams[i]->WaitDone(10s), grpc::StatusCode::ABORTED)) << i;
    ASSERT_TRUE(relaysOverStream(q, client, ++seq, "client"));
  }
  AttachStream refused(stub.get(), q.port);
  EXPECT_TRUE(isStatus(refused.WaitDone(10s), grpc::StatusCode::RESOURCE_EXHAUSTED));
  EXPECT_FALSE(client.WaitDone(0ms));
  ASSERT_TRUE(relaysOverStream(q, client, ++seq, "client at the end"));
  EXPECT_EQ(px.p->Stop(SIGTERM), 0);
  EXPECT_EQ(stoppedCounter(*px.p, "client_refused_session_limit"), 2) << px.p->err();
  EXPECT_EQ(stoppedCounter(*px.p, "client_replaced"), 3) << px.p->err();
}

// 64 attached streams per client host over all its sessions.
TEST(ProxyClient, AttachedStreamsPerHost) {
  RunningProxy px = startProxy({});
  ASSERT_TRUE(px.p);
  auto stub = clientStub(px.grpcTarget());
  std::vector<std::unique_ptr<EnvelopeSide>> sessions;
  std::vector<std::unique_ptr<AttachStream>> streams;
  for (int i = 0; i < 17; ++i) {
    sessions.push_back(std::make_unique<EnvelopeSide>(px.udpPort));
    ASSERT_GT(sessions.back()->port, 0);
  }
  for (int i = 0; i < 64; ++i) {
    streams.push_back(std::make_unique<AttachStream>(stub.get(), sessions[i / 4]->port));
    ASSERT_EQ(streams.back()->WaitHeaders(), std::optional<bool>(true)) << i;
  }
  AttachStream extra(stub.get(), sessions[16]->port);
  EXPECT_TRUE(isStatus(extra.WaitDone(10s), grpc::StatusCode::RESOURCE_EXHAUSTED));
  // One ends: there is room again once the proxy has seen it go.
  streams[0].reset();
  std::unique_ptr<AttachStream> again;
  int refused = 1;
  for (int i = 0; i < 100; ++i) {
    again = std::make_unique<AttachStream>(stub.get(), sessions[16]->port);
    if (again->WaitHeaders() == std::optional<bool>(true)) break;
    ++refused;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(again->WaitHeaders(), std::optional<bool>(true));
  EXPECT_TRUE(relaysOverStream(*sessions[16], *again, 1, "after room"));
  EXPECT_EQ(px.p->Stop(SIGTERM), 0);
  EXPECT_EQ(stoppedCounter(*px.p, "client_refused_source_limit"), refused) << px.p->err();
  EXPECT_EQ(stoppedCounter(*px.p, "client_attaches"), 65) << px.p->err();
}

// The session's end ends its attached streams: normally (OK) when it is
// over, UNAVAILABLE when only the proxy stops and keeps it.
TEST(ProxyClient, TheSessionsEndEndsItsStreams) {
  RunningProxy px = startProxy({});
  ASSERT_TRUE(px.p);
  auto stub = clientStub(px.grpcTarget());
  {
    EnvelopeSide q(px.udpPort);
    AttachStream a(stub.get(), q.port);
    ASSERT_EQ(a.WaitHeaders(), std::optional<bool>(true));
    q.sock().Send(CloseRequest(q.token));
    ASSERT_TRUE(isStatus(a.WaitDone(10s), grpc::StatusCode::OK));
    AttachStream late(stub.get(), q.port);
    EXPECT_TRUE(isStatus(late.WaitDone(10s), grpc::StatusCode::NOT_FOUND));
  }
  {
    StreamSide q(px.grpcTarget());
    AttachStream a(stub.get(), q.port);
    ASSERT_EQ(a.WaitHeaders(), std::optional<bool>(true));
    grpc::ClientContext ctx;
    quovel::proto::CloseSessionRequest req;
    req.set_session_token(q.token);
    quovel::proto::CloseSessionResponse resp;
    ASSERT_TRUE(q.stub()->CloseSession(&ctx, req, &resp).ok());
    EXPECT_TRUE(isStatus(a.WaitDone(10s), grpc::StatusCode::OK));
  }
  EnvelopeSide q(px.udpPort);
  AttachStream a(stub.get(), q.port);
  ASSERT_EQ(a.WaitHeaders(), std::optional<bool>(true));
  EXPECT_EQ(px.p->Stop(SIGTERM), 0);
  EXPECT_TRUE(isStatus(a.WaitDone(10s), grpc::StatusCode::OK));
}

// A proxy restart with a state directory keeps a session whose client is
// attached; the stream ends UNAVAILABLE, and the client attaches again to
// the next run on the same address.
TEST(ProxyClient, ARestartKeepsTheSessionAndTheClientAttachesAgain) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::vector<std::string> extra = {"--state-dir=" + tmp.path() + "/state"};
  RunningProxy px = startProxy(extra);
  ASSERT_TRUE(px.p);
  auto q = std::make_unique<EnvelopeSide>(px.udpPort);
  ASSERT_GT(q->port, 0);
  const int grpcPort = px.grpcPort, udpPort = px.udpPort, port = q->port;
  {
    auto stub = clientStub(px.grpcTarget());
    AttachStream a(stub.get(), port);
    ASSERT_EQ(a.WaitHeaders(), std::optional<bool>(true));
    ASSERT_TRUE(relaysOverStream(*q, a, 1, "before"));
    EXPECT_EQ(px.p->Stop(SIGTERM), 0);
    EXPECT_TRUE(isStatus(a.WaitDone(10s), grpc::StatusCode::UNAVAILABLE));
    EXPECT_NE(px.p->err().find("kept 1 session"), std::string::npos) << px.p->err();
  }
  // The same addresses (a later --listen wins over startProxy's own).
  RunningProxy next =
      startProxy({extra[0], "--listen=127.0.0.1:" + std::to_string(udpPort)}, grpcPort);
  ASSERT_TRUE(next.p);
  ASSERT_FALSE(next.p->WaitFor("restored 1 session").empty()) << next.p->err();
  auto stub = clientStub(next.grpcTarget());
  AttachStream a(stub.get(), port);
  ASSERT_EQ(a.WaitHeaders(), std::optional<bool>(true));
  // quovel's socket is the same; its token still names the session.
  EXPECT_TRUE(relaysOverStream(*q, a, 2, "after"));
  EXPECT_EQ(next.p->Stop(SIGTERM), 0);
}

// With --tls-client-ca the main listener admits only clients with a
// certificate; --client-listen serves Mosh clients without one (and asks
// for one only with --client-tls-ca), and serves nothing of Quovel.
TEST(ProxyClient, TheMoshClientsListenerAndClientCertificates) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  TestPKI pki;
  ASSERT_EQ(MakeTestPKI(dir.path(), &pki), "");
  const std::string ca = ReadFile(pki.caCert);
  const std::string clientCert = ReadFile(pki.clientCert);
  const std::string clientKey = ReadFile(pki.clientKey);
  ASSERT_FALSE(ca.empty() || clientCert.empty() || clientKey.empty());
  auto channel = [&](int port, bool withCert) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = ca;
    if (withCert) {
      o.pem_cert_chain = clientCert;
      o.pem_private_key = clientKey;
    }
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(o));
  };
  for (bool clientCA : {false, true}) {
    SCOPED_TRACE(clientCA ? "--client-tls-ca" : "no --client-tls-ca");
    std::vector<std::string> args = {"--client-listen=127.0.0.1:0", "--tls-cert=" + pki.serverCert,
                                     "--tls-key=" + pki.serverKey, "--tls-client-ca=" + pki.caCert};
    if (clientCA) args.push_back("--client-tls-ca=" + pki.caCert);
    RunningProxy px = startProxy(args);
    ASSERT_TRUE(px.p);
    auto m = px.p->WaitFor(R"(listening grpcs 127\.0\.0\.1:(\d+) for Mosh clients)");
    ASSERT_FALSE(m.empty()) << px.p->err();
    const int clientPort = std::stoi(m[1]);
    EnvelopeSide q(px.udpPort);
    ASSERT_GT(q.port, 0);
    struct Case {
      const char* name;
      int port;
      bool withCert;
      bool served;
    } cases[] = {
        {"main listener, no certificate", px.grpcPort, false, false},
        {"main listener, certificate", px.grpcPort, true, true},
        {"Mosh clients' listener, no certificate", clientPort, false, !clientCA},
        {"Mosh clients' listener, certificate", clientPort, true, true},
    };
    uint64_t seq = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto ch = channel(c.port, c.withCert);
      auto stub = MoshClient::NewStub(ch);
      AttachStream a(stub.get(), q.port);
      if (!c.served) {
        EXPECT_TRUE(isStatus(a.WaitDone(10s), grpc::StatusCode::UNAVAILABLE));
        continue;
      }
      ASSERT_EQ(a.WaitHeaders(), std::optional<bool>(true));
      EXPECT_TRUE(relaysOverStream(q, a, ++seq, c.name));
    }
    // The Mosh clients' listener has no Quovel service.
    auto quovelStub = Quovel::NewStub(channel(clientPort, true));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    quovel::proto::NewSessionResponse ns;
    grpc::Status s = quovelStub->NewSession(&ctx, quovel::proto::NewSessionRequest(), &ns);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED) << s.error_message();
    EXPECT_EQ(px.p->Stop(SIGTERM), 0);
  }
}

}  // namespace
