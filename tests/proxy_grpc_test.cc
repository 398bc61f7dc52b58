// quovel-proxy's gRPC side with a real gRPC client: sessions, streams,
// takeover, close, grace period, health and TLS.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include <grpcpp/generic/generic_stub.h>

#include "proto/health.grpc.pb.h"
#include "proto/readers.h"
#include "proxy/read_file.h"
#include "tests/support/in_process_proxy.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/mosh_client_socket.h"
#include "tests/support/proxy_grpc_client.h"
#include "tests/support/quovel_socket.h"
#include "tests/support/request_envelopes.h"
#include "tests/support/wait_until.h"

namespace {

using namespace quovel::test;
using namespace std::chrono_literals;
using quovel::proto::Response;
using quovel::proto::CloseSessionRequest;
using quovel::proto::CloseSessionResponse;
using quovel::proto::NewSessionRequest;
using quovel::proto::NewSessionResponse;
using quovel::proto::Quovel;

// Runs an in-process proxy and checks it from both ends: gRPC calls on one side, loopback UDP
// sockets in the Mosh client's place on the other. A unary call opens a session and returns a
// public port and a token; datagrams sent to that port must come out of the stream that carries
// the token, and stream messages must arrive back at the socket. Tests on the fixture share its
// default options, while the grace, limit, shared-table and TLS tests build a proxy with options
// of their own. Statuses, trailers, counters and log lines are then compared with what the traffic
// should have caused.
grpc::Status NewSession(Quovel::Stub* stub, NewSessionResponse* resp,
                        std::string* retryAfter = nullptr) {
  grpc::ClientContext ctx;
  // With a deadline, a proxy that never answers fails the call with DEADLINE_EXCEEDED instead of
  // hanging the test run.
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::Status s = stub->NewSession(&ctx, NewSessionRequest(), resp);
  if (retryAfter) {
    // Trailing metadata may be read only once the call has finished, which the blocking call above
    // guarantees. The values are not null-terminated, so the length is passed along. Without the
    // trailer the caller's string stays as it was, so callers pass an empty one and test it with
    // empty().
    auto& t = ctx.GetServerTrailingMetadata();
    auto it = t.find("retry-after");
    if (it != t.end()) retryAfter->assign(it->second.data(), it->second.size());
  }
  return s;
}

// Drops the response message, as callers judge by the status alone: OK for a live session,
// NOT_FOUND for a token that is unknown or already closed.
grpc::Status CloseSession(Quovel::Stub* stub, const std::string& token) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 3s);
  CloseSessionRequest req;
  req.set_session_token(token);
  CloseSessionResponse resp;
  return stub->CloseSession(&ctx, req, &resp);
}

// Builds a new proxy for each test, so exact counter values can be compared. Members are destroyed
// in reverse order: the stub and channel go before the proxy they talk to, and the log capture
// outlives the proxy and so also sees what it logs while stopping.
class ProxyGRPC : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_ = std::make_unique<Proxy>(GRPCOnlyOptions());
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may use proxy_ without
    // checking it again.
    ASSERT_TRUE(proxy_->ok());
    channel_ = PlainChannel(proxy_->GRPCTarget());
    stub_ = Quovel::NewStub(channel_);
  }
  // Returns the token and stores the public port in *port. It has to use EXPECT, because ASSERT
  // needs a function that returns void; after a failed call it therefore still returns, normally
  // with port 0 and an empty token.
  std::string Open(int* port) {
    NewSessionResponse r;
    grpc::Status s = NewSession(stub_.get(), &r);
    EXPECT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(r.client_addr().host(), "127.0.0.1");
    *port = static_cast<int>(r.client_addr().port());
    return r.session_token();
  }

  LogCapture logs_;
  std::unique_ptr<Proxy> proxy_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Quovel::Stub> stub_;
};

TEST_F(ProxyGRPC, SessionStreamCarriesDataBothWays) {
  int port = 0;
  std::string token = Open(&port);
  ASSERT_GT(port, 0);
  EXPECT_TRUE(PortInUse(port));
  // The token starts with its port, then a dot: a session on port 40123 has a token of the form
  // "40123.rest".
  EXPECT_EQ(token.substr(0, token.find('.')), std::to_string(port));

  TestStream st(stub_.get(), &token);
  // quovel waits for the headers before anything is sent either way.
  ASSERT_EQ(st.WaitHeaders(), std::optional<bool>(true));
  EXPECT_TRUE(st.HeadersBeforeMessage());

  MoshClient mosh;
  // The Mosh side has to speak first: the proxy learns its address from this datagram and could
  // not deliver the reply below without it.
  mosh.SendTo(port, "from mosh");
  std::optional<std::string> got;
  ASSERT_TRUE(st.WaitMessage(&got));
  EXPECT_EQ(got, std::optional<std::string>("from mosh"));

  std::string back = "from mosh-server";
  ASSERT_TRUE(st.Send(&back));
  std::string m;
  quovel::net::UDPAddr from;
  ASSERT_TRUE(mosh.Recv(&m, 5s, &from));
  EXPECT_EQ(m, back);
  // Replies must leave from the public port the client sent to, not from some other socket of the
  // proxy.
  EXPECT_EQ(from.Port(), port);

  // Empty keepalives refresh the session and reach nobody.
  std::string empty;
  // A message with an empty payload and one with no payload field both count as keepalives, which
  // makes the 2 expected below.
  ASSERT_TRUE(st.Send(&empty));
  ASSERT_TRUE(st.Send(nullptr));
  EXPECT_FALSE(mosh.Recv(&m, 300ms));
  // A finished Send does not prove that the proxy has handled the message yet, so the counter is
  // polled rather than read once.
  EXPECT_TRUE(WaitUntil([&] { return proxy_->counters().keepalives.load() == 2; }, 10s));

  // A burst keeps its order.
  for (int i = 0; i < 50; ++i) mosh.SendTo(port, "n" + std::to_string(i));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(st.WaitMessage(&got)) << i;
    EXPECT_EQ(got, std::optional<std::string>("n" + std::to_string(i)));
  }
  // Just the part after the dot is searched for. The port part may appear in the log, as in the
  // "session <port> closed" line, but the secret part must not.
  EXPECT_FALSE(logs_.Has(token.substr(token.find('.') + 1)));
}

// A quovel that stops reading: the stream's flow-control window fills, one
// write waits, the next 256 datagrams wait behind it in order, later ones
// are dropped and counted. Once quovel reads again it gets exactly the
// datagrams that were not dropped, in the order they came, none twice.
TEST_F(ProxyGRPC, AStalledStreamQueuesInOrderAndDropsWhatDoesNotFit) {
  int port = 0;
  std::string token = Open(&port);
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);  // the window stays at its first size
  // A channel with its own arguments is needed here, as the fixture's channel was created without
  // this setting.
  auto stub = Quovel::NewStub(PlainChannel(proxy_->GRPCTarget(), args));
  grpc::ClientContext ctx;
  ctx.AddMetadata("session-token", token);
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  // The blocking API takes messages off the stream only when Read is called, so leaving Read out
  // is what stalls it. A reader that starts its next read from a callback would keep the window
  // open.
  auto stream = stub->ProxyStream(&ctx);
  // Datagrams sent before the stream is attached would not go through its queue, and number 0
  // might then not be the first one read.
  ASSERT_TRUE(WaitUntil([&] { return proxy_->counters().grpcStreamsOpen.load() == 1; }, 10s));
  // The session learns the Mosh client's address from its first datagram.
  MoshClient mosh;
  constexpr int kSent = 600;
  // With the six-digit number in front, a datagram is 996 bytes. 600 of them make about 598 kB,
  // well above a 64 kB initial HTTP/2 window plus 256 queued datagrams (about 255 kB), so some
  // must be dropped.
  const std::string pad(990, 'x');
  for (int i = 0; i < kSent; ++i) {
    char head[16];
    std::snprintf(head, sizeof head, "%06d", i);
    mosh.SendTo(port, head + pad);
    if (i % 20 == 19) std::this_thread::sleep_for(2ms);  // within the socket's buffer
  }
  // Until the proxy has passed on or dropped all it will get (the kernel
  // may drop a few at the public port when the machine is busy).
  auto& c = proxy_->counters();
  uint64_t seen = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // True once two successive checks see the same nonzero count. With counts of 0, 420, 600
        // and 600 the fourth check ends the wait; the test for zero keeps it from ending before
        // anything has arrived.
        uint64_t now = c.fromClient.load();
        bool still = now == seen && now > 0;
        seen = now;
        return still;
      },
      10s, 300ms));
  ASSERT_GT(seen, static_cast<uint64_t>(kSent) / 2);
  const uint64_t dropped = c.dropQueueFull.load();
  EXPECT_GT(dropped, 0u) << "the queue never filled";
  // fromClient includes the dropped datagrams, so the difference is what the stream still owes:
  // 600 received and 270 dropped leave 330 to read.
  const uint64_t kept = c.fromClient.load() - dropped;

  std::vector<int> got;
  // The loop tests the size before it calls Read, so it never asks for a message beyond the
  // expected ones, which would block until the 60 s deadline.
  quovel::proto::ProxyDataResponse m;
  while (got.size() < kept && stream->Read(&m)) got.push_back(std::atoi(m.message().substr(0, 6).c_str()));
  ASSERT_EQ(got.size(), kept);
  EXPECT_EQ(got.front(), 0);
  // Strictly rising numbers rule out both reordering and duplicates, while still allowing the gaps
  // that drops leave.
  for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << "datagram " << i;
  // Flow control let a window's worth through before the queue began.
  EXPECT_GT(kept, 256u + 1);
  EXPECT_EQ(c.dropQueueFull.load(), dropped);
  ctx.TryCancel();
}

TEST_F(ProxyGRPC, UnknownOrMissingTokenEndsTheStreamWithoutHeaders) {
  int port = 0;
  std::string real = Open(&port);
  // Has the port of a live session and a well-formed but wrong secret, so a proxy that looked at
  // the port alone would let it in.
  std::string forged = std::to_string(port) + ".0123456789abcdef0123456789abcdef";
  std::string garbage = "not-a-token";
  struct Case {
    const char* name;
    const std::string* token;
  } cases[] = {{"forged", &forged}, {"garbage", &garbage}, {"missing", nullptr}};
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestStream st(stub_.get(), tc.token);
    // False means the stream ended without headers; nullopt would mean that nothing had happened
    // before the time limit. Comparing with an explicit optional keeps the two apart.
    EXPECT_EQ(st.WaitHeaders(), std::optional<bool>(false));
    auto status = st.WaitDone(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->ok());
  }
  EXPECT_EQ(proxy_->counters().streamsRefused.load(), 3u);
  // The real session is untouched.
  TestStream ok(stub_.get(), &real);
  EXPECT_EQ(ok.WaitHeaders(), std::optional<bool>(true));
}

TEST_F(ProxyGRPC, ASecondStreamWithTheSameTokenTakesOver) {
  int port = 0;
  std::string token = Open(&port);
  MoshClient mosh;
  TestStream first(stub_.get(), &token);
  ASSERT_EQ(first.WaitHeaders(), std::optional<bool>(true));
  mosh.SendTo(port, "one");
  std::optional<std::string> got;
  ASSERT_TRUE(first.WaitMessage(&got));

  TestStream second(stub_.get(), &token);
  ASSERT_EQ(second.WaitHeaders(), std::optional<bool>(true));
  // The old stream has to be seen ending, and with an error status, before "two" is sent, so that
  // datagram can only belong to the new stream.
  auto old = first.WaitDone(10s);
  ASSERT_TRUE(old.has_value()) << "the old stream was not ended";
  EXPECT_FALSE(old->ok());

  mosh.SendTo(port, "two");
  ASSERT_TRUE(second.WaitMessage(&got));
  EXPECT_EQ(got, std::optional<std::string>("two"));
  std::string back = "back";
  ASSERT_TRUE(second.Send(&back));
  std::string m;
  ASSERT_TRUE(mosh.Recv(&m));
  EXPECT_EQ(m, back);

  // A stream that breaks (cancelled by quovel) leaves the session open for
  // the next one.
  second.Cancel();
  ASSERT_TRUE(second.WaitDone(10s).has_value());
  TestStream third(stub_.get(), &token);
  ASSERT_EQ(third.WaitHeaders(), std::optional<bool>(true));
  mosh.SendTo(port, "three");
  ASSERT_TRUE(third.WaitMessage(&got));
  EXPECT_EQ(got, std::optional<std::string>("three"));
}

TEST_F(ProxyGRPC, CloseSessionEndsStreamAndFreesPort) {
  int port = 0;
  std::string token = Open(&port);
  TestStream st(stub_.get(), &token);
  ASSERT_EQ(st.WaitHeaders(), std::optional<bool>(true));
  // A second session serves as a control: closing the first must leave this port in use.
  int otherPort = 0;
  std::string other = Open(&otherPort);

  EXPECT_EQ(CloseSession(stub_.get(), "bogus").error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(PortInUse(port));
  grpc::Status s = CloseSession(stub_.get(), token);
  EXPECT_TRUE(s.ok()) << s.error_message();
  // The port is polled because the reply to CloseSession may arrive before the socket's release
  // can be observed.
  EXPECT_TRUE(WaitUntil([&] { return !PortInUse(port); }, 10s));
  EXPECT_TRUE(st.WaitDone(10s).has_value());
  EXPECT_TRUE(logs_.WaitFor("session " + std::to_string(port) + " closed (CloseSession)"));
  EXPECT_EQ(CloseSession(stub_.get(), token).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(PortInUse(otherPort));
  // The token no longer opens a stream.
  TestStream late(stub_.get(), &token);
  EXPECT_EQ(late.WaitHeaders(), std::optional<bool>(false));
}

TEST_F(ProxyGRPC, HealthServiceSaysServing) {
  // The generic stub sends and receives raw bytes, so this checks the wire format itself, without
  // the generated health classes.
  grpc::GenericStub generic(channel_);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::ByteBuffer req;  // HealthCheckRequest{service: ""} encodes as nothing
  grpc::Slice empty("");
  req = grpc::ByteBuffer(&empty, 1);
  grpc::ByteBuffer resp;
  std::promise<grpc::Status> done;
  generic.UnaryCall(&ctx, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &req, &resp,
                    [&](grpc::Status s) { done.set_value(s); });
  // Blocks until the callback has run, which keeps the locals it and the call refer to alive long
  // enough.
  grpc::Status s = done.get_future().get();
  ASSERT_TRUE(s.ok()) << s.error_code() << " " << s.error_message();
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(resp.Dump(&slices).ok());
  std::string bytes;
  for (auto& sl : slices) bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  // 0x08 is the tag of field 1 as a varint (1 << 3 | 0), and 0x01 is SERVING. The response may
  // come in several slices, hence the joining above.
  EXPECT_EQ(bytes, std::string("\x08\x01", 2)) << "status is not SERVING";
}

TEST_F(ProxyGRPC, HealthCheckOfAnUnknownServiceIsNotFound) {
  auto health = grpc::health::v1::Health::NewStub(channel_);
  struct Case {
    std::string service;
    grpc::StatusCode code;
  };
  // The empty name stands for the server as a whole. Even the name of the service the proxy really
  // offers is answered with NOT_FOUND.
  for (const Case& c : {Case{"", grpc::StatusCode::OK}, Case{"quovel.Quovel", grpc::StatusCode::NOT_FOUND},
                        Case{"no.such.Service", grpc::StatusCode::NOT_FOUND}}) {
    // A ClientContext serves a single call, so it is created anew for each case.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(c.service);
    grpc::health::v1::HealthCheckResponse resp;
    EXPECT_EQ(health->Check(&ctx, req, &resp).error_code(), c.code) << "service \"" << c.service << "\"";
  }
}

// A Watch hears SERVING at once, NOT_SERVING when the proxy stops, and then
// ends, without holding up the stop.
TEST_F(ProxyGRPC, HealthWatchSeesTheStopAndEnds) {
  using grpc::health::v1::HealthCheckResponse;
  auto health = grpc::health::v1::Health::NewStub(channel_);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  grpc::health::v1::HealthCheckRequest req;
  auto reader = health->Watch(&ctx, req);
  HealthCheckResponse resp;
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);

  // An unknown name: SERVICE_UNKNOWN, and the call stays open until the stop.
  grpc::ClientContext uctx;
  uctx.set_deadline(std::chrono::system_clock::now() + 10s);
  req.set_service("no.such.Service");
  auto unknown = health->Watch(&uctx, req);
  ASSERT_TRUE(unknown->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVICE_UNKNOWN);

  auto t0 = std::chrono::steady_clock::now();
  // Stop runs on its own thread so that this one can read what the watches are told while the stop
  // is still in progress.
  std::thread stopper([&] { proxy_->server().Stop(); });
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::NOT_SERVING);
  EXPECT_FALSE(reader->Read(&resp));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(unknown->Read(&resp));
  EXPECT_EQ(unknown->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  // Joining first makes the measured time cover the whole Stop, not just the end of the watches.
  stopper.join();
  // The server's grace period for calls is 2 s; the watches ended before it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

TEST(ProxyGRPCGrace, NewSessionIsUnavailableWithRetryAfterThenServes) {
  auto o = GRPCOnlyOptions();
  o.grace = 2s;
  Proxy p(o);
  ASSERT_TRUE(p.ok());
  auto stub = Quovel::NewStub(PlainChannel(p.GRPCTarget()));
  NewSessionResponse r;
  std::string retryAfter;
  grpc::Status s = NewSession(stub.get(), &r, &retryAfter);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_FALSE(retryAfter.empty()) << "no retry-after trailer";
  // The trailer holds whole seconds. With a grace of 2 s it may say 1 or 2, and waiting that long
  // plus 100 ms must be enough for the next call to succeed.
  int secs = std::stoi(retryAfter);
  EXPECT_GE(secs, 1);
  EXPECT_LE(secs, 2);
  std::this_thread::sleep_for(std::chrono::seconds(secs) + 100ms);
  s = NewSession(stub.get(), &r);
  EXPECT_TRUE(s.ok()) << s.error_message();
  EXPECT_FALSE(r.session_token().empty());
}

TEST(ProxyGRPCLimits, RefusalIsResourceExhaustedWithoutRetryAfter) {
  auto o = GRPCOnlyOptions();
  o.maxSessions = 1;
  Proxy p(o);
  ASSERT_TRUE(p.ok());
  auto stub = Quovel::NewStub(PlainChannel(p.GRPCTarget()));
  NewSessionResponse r;
  // Takes the single place there is, so the next call meets the limit.
  ASSERT_TRUE(NewSession(stub.get(), &r).ok());
  std::string retryAfter;
  grpc::Status s = NewSession(stub.get(), &r, &retryAfter);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_NE(s.error_message().find("full"), std::string::npos) << s.error_message();
  EXPECT_TRUE(retryAfter.empty());
}

TEST(ProxyGRPCLimits, AFullPortRangeIsResourceExhaustedAndClosingFreesAPort) {
  // Both ends of the range count: with low = 40000 the proxy may use 40000 and 40001, two sessions
  // in all.
  const int low = FreePortRange(2);
  ASSERT_GT(low, 0);
  auto o = GRPCOnlyOptions();
  o.publicPortLow = low;
  o.publicPortHigh = low + 1;
  Proxy p(o);
  ASSERT_TRUE(p.ok());
  auto stub = Quovel::NewStub(PlainChannel(p.GRPCTarget()));
  NewSessionResponse a, b, r;
  ASSERT_TRUE(NewSession(stub.get(), &a).ok());
  ASSERT_TRUE(NewSession(stub.get(), &b).ok());
  for (auto* x : {&a, &b}) {
    EXPECT_GE(x->client_addr().port(), static_cast<uint32_t>(low));
    EXPECT_LE(x->client_addr().port(), static_cast<uint32_t>(low + 1));
  }
  EXPECT_NE(a.client_addr().port(), b.client_addr().port());
  std::string retryAfter;
  grpc::Status s = NewSession(stub.get(), &r, &retryAfter);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  std::string full = "public port range " + std::to_string(low) + "-" + std::to_string(low + 1) +
                     " is full";
  EXPECT_NE(s.error_message().find(full), std::string::npos) << s.error_message();
  EXPECT_TRUE(retryAfter.empty());
  EXPECT_EQ(p.counters().refusedPorts.load(), 1u);

  ASSERT_TRUE(CloseSession(stub.get(), a.session_token()).ok());
  s = NewSession(stub.get(), &r);
  ASSERT_TRUE(s.ok()) << s.error_message();
  // The other port is still held by b, so the new session must get a's port back. Nothing waits in
  // between: the port has to be available again by the time CloseSession returns.
  EXPECT_EQ(r.client_addr().port(), a.client_addr().port());
}

TEST(ProxyGRPCShared, BothFrontEndsShareOneSessionTable) {
  auto o = GRPCOnlyOptions();
  o.listen = "127.0.0.1:0";
  // One session over gRPC and one over UDP fill the table together. With a limit counted per front
  // end, the last NewSession would still succeed.
  o.maxSessions = 2;
  Proxy p(o);
  ASSERT_TRUE(p.ok());
  auto stub = Quovel::NewStub(PlainChannel(p.GRPCTarget()));
  NewSessionResponse r;
  ASSERT_TRUE(NewSession(stub.get(), &r).ok());
  QuovelSock q(p.UDPTarget());
  q.Send(SessionRequest());
  Response resp;
  ASSERT_TRUE(q.Recv(&resp));
  EXPECT_EQ(quovel::proto::GetType(resp), Response::NEW_SESSION);
  EXPECT_EQ(p.server().manager().SessionCount(), 2u);
  EXPECT_EQ(NewSession(stub.get(), &r).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST(ProxyGRPCTLS, SelfSignedCertificateTrustedAsRoot) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a string
  // literal.
  char dirTemplate[] = "/tmp/quovel-proxy-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  // -nodes leaves the key without a passphrase, so it can be loaded unattended. The alternative
  // names cover both the address and localhost, since a TLS client checks the host it dialled
  // against them.
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
      "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -days 2 -keyout " +
      dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl failed";

  auto o = GRPCOnlyOptions();
  o.tlsCert = dir + "/cert.pem";
  o.tlsKey = dir + "/key.pem";
  {
    // The inner scope ends the proxy and its clients before the directory with the certificate and
    // key is removed.
    Proxy p(o);
    ASSERT_TRUE(p.ok());
    std::string cert;
    // ReadFile returns an error value that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(quovel::proxy::ReadFile(o.tlsCert, &cert));
    grpc::SslCredentialsOptions so;
    // A self-signed certificate is its own issuer, so giving it to the client as the root is
    // enough for verification.
    so.pem_root_certs = cert;
    auto channel = grpc::CreateChannel(p.GRPCTarget(), grpc::SslCredentials(so));
    auto stub = Quovel::NewStub(channel);
    NewSessionResponse r;
    grpc::Status s = NewSession(stub.get(), &r);
    ASSERT_TRUE(s.ok()) << s.error_code() << " " << s.error_message();
    std::string token = r.session_token();
    TestStream st(stub.get(), &token);
    EXPECT_EQ(st.WaitHeaders(), std::optional<bool>(true));
    MoshClient mosh;
    mosh.SendTo(static_cast<int>(r.client_addr().port()), "over tls");
    std::optional<std::string> got;
    ASSERT_TRUE(st.WaitMessage(&got));
    EXPECT_EQ(got, std::optional<std::string>("over tls"));

    // A plaintext client cannot talk to the TLS port.
    auto plain = Quovel::NewStub(PlainChannel(p.GRPCTarget()));
    EXPECT_FALSE(NewSession(plain.get(), &r).ok());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
