// quovel-client's relay between a datagram socket on loopback (where
// mosh-client sends) and the proxy's attach service, against a small
// MoshClient server in the test that echoes, refuses or breaks streams on
// demand: datagrams both ways with the session's metadata, a new stream
// after a break, the one-line failures at the start, giving up on a proxy
// that keeps refusing, and auto mode's fall-back from UDP to the stream.
#include <grpcpp/grpcpp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/quovel-client/relay.h"
#include "helper/grpc_channel.h"
#include "proto/client.grpc.pb.h"
#include "proto/wire.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/test_certificates.h"
#include "tests/support/udp_conns.h"
#include "tests/support/wait_until.h"

namespace {

using namespace quovel::client;
using namespace std::chrono_literals;

// Echoes each datagram back as "echo:" + datagram while `refuse` is off;
// with it on, ends every new stream with NOT_FOUND before its headers.
class EchoService final : public MoshClient::Service {
 public:
  // One call serves one stream and lasts until Read fails, either because the client ended the
  // stream or because BreakAll cancelled it. The metadata is noted before the refusal check, so a
  // refused attach is recorded too.
  grpc::Status Attach(grpc::ServerContext* ctx,
                      grpc::ServerReaderWriter<ServerDatagram, ClientDatagram>* rw) override {
    auto md = ctx->client_metadata();
    auto port = md.find(quovel::proto::kPublicPortMetadata);
    auto host = md.find(quovel::proto::kPublicHostMetadata);
    {
      std::lock_guard<std::mutex> l(mu_);
      // gRPC hands out metadata values as pointer and length without a closing NUL, so the string
      // is built from both.
      if (port != md.end()) lastPort_ = std::string(port->second.data(), port->second.size());
      if (host != md.end()) lastHost_ = std::string(host->second.data(), host->second.size());
    }
    if (refuse) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no session on that port");
    // Sent at once and not with the first echo, so the client learns that the stream was accepted
    // before it has sent any datagram.
    rw->SendInitialMetadata();
    {
      std::lock_guard<std::mutex> l(mu_);
      // From here BreakAll can reach the stream. The pointer is good only while this handler runs,
      // so it is erased below before returning.
      open_.insert(ctx);
    }
    ++accepted;
    ClientDatagram in;
    while (rw->Read(&in)) {
      ServerDatagram out;
      out.set_datagram("echo:" + in.datagram());
      rw->Write(out);
    }
    std::lock_guard<std::mutex> l(mu_);
    open_.erase(ctx);
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream ended by the test");
  }

  // Ends every open stream.
  void BreakAll() {
    // Holding the lock keeps every context in the set alive: a handler whose Read fails must take
    // the same lock to erase itself before it can return. The set is thus not changed during the
    // loop either.
    std::lock_guard<std::mutex> l(mu_);
    for (auto* c : open_) c->TryCancel();
  }
  // Returns a copy made under the lock, because handler threads write the field.
  std::string LastPort() {
    std::lock_guard<std::mutex> l(mu_);
    return lastPort_;
  }
  std::string LastHost() {
    std::lock_guard<std::mutex> l(mu_);
    return lastHost_;
  }

  // Looked at only when a stream starts, so streams already open go on echoing. A test that wants
  // the relay refused sets this first and then calls BreakAll. Atomic because the test's thread
  // writes it while handlers read it.
  std::atomic<bool> refuse{false};
  std::atomic<int> accepted{0};

 private:
  std::mutex mu_;
  std::set<grpc::ServerContext*> open_;
  std::string lastPort_, lastHost_;
};

// Runs the echo service on a loopback port chosen by the system, and builds relays whose channel
// leads to it.
class ClientRelayTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer(grpc::InsecureServerCredentials()); }
  void TearDown() override {
    // Relays that started are never stopped and may still hold a stream open. The deadline makes
    // gRPC cancel such streams after two seconds; without it Shutdown would wait for their
    // handlers to return.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 2s);
  }

  void startServer(std::shared_ptr<grpc::ServerCredentials> creds) {
    grpc::ServerBuilder b;
    // BuildAndStart fills in port_, so a channel made before a restart of the server points to the
    // old port.
    b.AddListeningPort("127.0.0.1:0", creds, &port_);
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_);
    ASSERT_GT(port_, 0);
  }

  // gRPC connects lazily, so a channel with the wrong security settings is still created without
  // error, and the failure shows up only when a relay uses it.
  std::shared_ptr<grpc::Channel> channel(bool tls, const std::string& roots = "") {
    quovel::helper::TLSClientConfig cfg;
    cfg.rootCertsPEM = roots;
    cfg.serverName = quovel::test::kTestServerName;
    quovel::helper::ChannelSettings s;
    EXPECT_FALSE(quovel::helper::buildChannelSettings(tls, false, &cfg, &s));
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), s.creds, s.args);
  }

  RelayOptions options(Transport t = Transport::kGrpc) {
    RelayOptions o;
    o.transport = t;
    o.host = "127.0.0.1";
    // In stream mode nothing has to listen on this port: the relay only passes the number on as
    // metadata. The proxy's address is likewise just text for the error messages, as the
    // connection goes through `channel`.
    o.port = 60123;
    o.proxy = "grpc://proxy.test";
    o.channel = channel(false);
    o.acceptLimit = 10s;
    o.backoffBase = 50ms;
    return o;
  }

  // The relay's threads run for the rest of the process, as in the program.
  // A relay that failed to start has no threads and no open stream, so it
  // goes at once (null is returned).
  static Relay* startRelay(RelayOptions o, quovel::Err* err) {
    auto r = std::make_unique<Relay>(std::move(o));
    *err = r->Start();
    if (*err) return nullptr;
    return r.release();
  }

  // Sends `text` from `mosh` every 100 ms until `want` comes back (at most
  // `limit`); true when it did.
  static bool exchange(const std::shared_ptr<quovel::net::UDPConn>& mosh, const std::string& text,
                       const std::string& want, std::chrono::milliseconds limit = 15s) {
    // The read timeout sets the pace of the resends: when nothing more arrives for 100 ms, Read
    // returns an error, the inner loop ends and the next attempt writes again.
    EXPECT_FALSE(mosh->SetReadTimeout(100ms));
    return quovel::test::WaitUntil(
        [&] {
          // Sent anew on each attempt, because a datagram may be lost, or dropped while the relay
          // has no stream.
          EXPECT_FALSE(mosh->Write(text.data(), text.size()));
          char buf[2048];
          size_t n = 0;
          // Err is true on failure, so this goes on while reads succeed. Replies other than `want`
          // are skipped: after "one" was sent twice, a second "echo:one" may still arrive while
          // "echo:after-2" is awaited.
          while (!mosh->Read(buf, sizeof buf, &n)) {
            if (std::string(buf, n) == want) return true;
          }
          return false;
        },
        limit, 1ms);
  }

  // Declared before server_ and so destroyed after it, as the server keeps a plain pointer to the
  // service.
  EchoService service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

TEST_F(ClientRelayTest, RelaysBothWaysAndAttachesAgainAfterABreak) {
  quovel::Err err;
  Relay* relay = startRelay(options(), &err);
  ASSERT_FALSE(err) << err.Text();
  // Checked before any datagram is sent, so the stream must already have been opened by Start.
  EXPECT_EQ(service_.LastPort(), "60123");
  EXPECT_EQ(service_.LastHost(), "127.0.0.1");
  auto mosh = quovel::test::DialUDP(relay->LocalPort());
  ASSERT_TRUE(exchange(mosh, "one", "echo:one"));
  EXPECT_EQ(relay->Attaches(), 1);

  // `round` is also the number of attaches expected: the start made the first, so the break in
  // round 2 leads to the second. The text differs per round, so a late echo from an earlier stream
  // can't pass for a new one.
  for (int round = 2; round <= 3; ++round) {
    service_.BreakAll();
    ASSERT_TRUE(quovel::test::WaitUntil([&] { return relay->Attaches() == round; }, 15000ms, 10ms))
        << "no new stream after break " << round - 1;
    const std::string text = "after-" + std::to_string(round);
    ASSERT_TRUE(exchange(mosh, text, "echo:" + text));
  }
  EXPECT_FALSE(relay->GaveUp().HasBeenNotified());
}

TEST_F(ClientRelayTest, FailuresAtTheStartAreOneLine) {
  struct Case {
    const char* name;
    std::function<void(RelayOptions*)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"no such session", [&](RelayOptions*) { service_.refuse = true; },
       "the proxy grpc://proxy.test has no session on port 60123"},
      {"nothing listening",
       [&](RelayOptions* o) {
         quovel::helper::ChannelSettings s;
         ASSERT_FALSE(quovel::helper::buildChannelSettings(false, false, nullptr, &s));
         // A port number on which no server is started, so the connection attempt itself fails.
         const int dead = quovel::test::FreePort(SOCK_STREAM);
         o->channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(dead), s.creds,
                                                s.args);
       },
       "cannot reach the proxy grpc://proxy.test"},
      {"TLS to a proxy without it", [&](RelayOptions* o) { o->channel = channel(true); },
       "TLS with the proxy grpc://proxy.test failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case turns refusal on and the service is shared by all rows, so it has to be reset
    // before `setup` runs.
    service_.refuse = false;
    RelayOptions o = options();
    c.setup(&o);
    quovel::Err err;
    startRelay(o, &err);
    ASSERT_TRUE(err);
    // Each expected text is only the beginning of the message; what follows is left open, except
    // that it may hold no line break.
    EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << err.Text();
    EXPECT_EQ(err.Text().find('\n'), std::string::npos) << err.Text();
  }
}

TEST_F(ClientRelayTest, WrongCertificateAuthorityIsATLSFailure) {
  // Replaces the plaintext server from SetUp. No relay has attached yet, so a Shutdown without a
  // deadline has no stream to wait for.
  server_->Shutdown();
  grpc::SslServerCredentialsOptions so;
  so.pem_key_cert_pairs.push_back(
      {quovel::test::kTestServerKeyPEM, quovel::test::kTestServerCertPEM});
  // Moves port_ to the new server, so it must come before the channels below are made.
  startServer(grpc::SslServerCredentials(so));

  RelayOptions o = options();
  o.proxy = "grpcs://proxy.test";
  o.channel = channel(true, quovel::test::kTestClientCertPEM);  // trusts another certificate
  quovel::Err err;
  // The options are passed by value, so `o` can be changed and used again after this failure.
  startRelay(o, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("TLS with the proxy grpcs://proxy.test failed", 0), 0u)
      << err.Text();

  // The right one attaches.
  o.channel = channel(true, quovel::test::kTestServerCertPEM);
  Relay* relay = startRelay(o, &err);
  ASSERT_FALSE(err) << err.Text();
  auto mosh = quovel::test::DialUDP(relay->LocalPort());
  EXPECT_TRUE(exchange(mosh, "tls", "echo:tls"));
}

// The limit is 1500 ms. The first refusal lasts about 500 ms and must be survived; the second is
// never lifted and must end in giving up.
TEST_F(ClientRelayTest, GivesUpOnceTheProxyRefusesLongerThanTheLimit) {
  RelayOptions o = options();
  o.refusedLimit = 1500ms;
  quovel::Err err;
  Relay* relay = startRelay(o, &err);
  ASSERT_FALSE(err) << err.Text();
  auto mosh = quovel::test::DialUDP(relay->LocalPort());
  ASSERT_TRUE(exchange(mosh, "x", "echo:x"));

  // A short refusal (a proxy that has not yet seen its quovel again) is
  // waited out.
  service_.refuse = true;
  // Comes after `refuse` is set, or the relay could attach again before the refusal begins.
  service_.BreakAll();
  std::this_thread::sleep_for(500ms);
  service_.refuse = false;
  // An echo of "y" needs a new stream, since the old one was cancelled, so this shows that the
  // relay kept trying.
  ASSERT_TRUE(exchange(mosh, "y", "echo:y"));
  EXPECT_FALSE(relay->GaveUp().HasBeenNotified());

  service_.refuse = true;
  service_.BreakAll();
  // Waiting for the notification first means the text is read only after the relay has given up.
  // The 30 seconds are just a ceiling for slow machines.
  ASSERT_TRUE(relay->GaveUp().WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_EQ(relay->GaveUpText().rfind("the proxy grpc://proxy.test has no session on port 60123",
                                      0),
            0u)
      << relay->GaveUpText();
}

TEST_F(ClientRelayTest, AutoGoesStraightWhileUdpAnswersAndFallsBackWhenItDoesNot) {
  // A public port that answers.
  auto pub = quovel::test::ListenUDP();
  // The lambda's copy of the shared pointer keeps the socket object alive for the detached thread,
  // which runs until a read or write fails.
  std::thread([pub] {
    char buf[2048];
    size_t n = 0;
    quovel::net::UDPAddr from;
    while (!pub->ReadFrom(buf, sizeof buf, &n, &from)) {
      std::string out = "udp:" + std::string(buf, n);
      if (pub->WriteTo(out.data(), out.size(), from)) break;
    }
  }).detach();
  RelayOptions o = options(Transport::kAuto);
  o.port = pub->LocalAddr().Port();
  o.fallbackAfter = 500ms;
  quovel::Err err;
  Relay* straight = startRelay(o, &err);
  ASSERT_FALSE(err) << err.Text();
  auto mosh = quovel::test::DialUDP(straight->LocalPort());
  auto start = std::chrono::steady_clock::now();
  // Keeps up traffic for 1500 ms, three times fallbackAfter, so a relay that fell back despite the
  // answers would be caught. The prefix tells the paths apart: "udp:" comes from the public port,
  // "echo:" from the stream.
  while (std::chrono::steady_clock::now() - start < 1500ms) {
    ASSERT_TRUE(exchange(mosh, "a", "udp:a"));
  }
  EXPECT_FALSE(straight->UsingStream());

  // A public port that swallows everything.
  auto silent = quovel::test::ListenUDP();
  // The silent socket stays bound until the test ends, so datagrams to it vanish without the
  // port-unreachable error that a closed port could cause.
  o.port = silent->LocalAddr().Port();
  Relay* fallback = startRelay(o, &err);
  ASSERT_FALSE(err) << err.Text();
  auto mosh2 = quovel::test::DialUDP(fallback->LocalPort());
  // Only the attach service answers with "echo:". The repeated sends of exchange carry the test
  // past the 500 ms before the fall-back.
  ASSERT_TRUE(exchange(mosh2, "b", "echo:b"));
  EXPECT_TRUE(fallback->UsingStream());
  EXPECT_FALSE(pub->Close());
}

}  // namespace
