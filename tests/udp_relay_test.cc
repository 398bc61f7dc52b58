// The datagram-mode relay between a fake mosh-server and a fake proxy
// server: what each direction sends, what ends it, and what it passes over.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "helper/envelope.h"
#include "helper/helper.h"
#include "net/udp_conn.h"
#include "tests/support/fake_udp_peer.h"
#include "tests/support/heap_count.h"
#include "tests/support/hex.h"
#include "tests/support/log_capture.h"
#include "tests/support/response_envelopes.h"
#include "tests/support/udp_conns.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using quovel::net::UDPAddr;
using quovel::net::UDPConn;
using Clock = std::chrono::steady_clock;
using quovel::test::AsInet;
using quovel::test::DialUDP;
using quovel::test::FakeUDPPeer;
using quovel::test::Hex;
using quovel::test::RawResponse;
using quovel::test::Unhex;

// Waits until `flag` is set.
bool waitFor(const std::atomic<bool>& flag, std::chrono::milliseconds timeout) {
  return quovel::test::WaitUntil([&] { return flag.load(); }, timeout, 5ms);
}

// The payload of a data envelope from the relay (checked to be one).
std::string payloadOf(const std::string& envelope, std::string* token = nullptr) {
  quovel::proto::Request r;
  // Two parses are needed: the message field of the outer Request holds the bytes of a second,
  // serialized message, and the datagram from mosh-server is inside that one.
  EXPECT_TRUE(r.ParseFromString(envelope));
  EXPECT_EQ(r.magic(), 4242);
  EXPECT_EQ(r.type(), quovel::proto::Request::PROXY_DATA);
  EXPECT_TRUE(r.has_message());
  quovel::proto::ProxyDataRequest inner;
  EXPECT_TRUE(inner.ParseFromString(r.message()));
  EXPECT_TRUE(inner.has_message());
  if (token) *token = r.session_token();
  return inner.message();
}

// Both relay tasks between a fake proxy server and a fake mosh-server.
struct RelayRig {
  // The proxy fake is the peer of serverConn and the mosh fake the peer of localSocket. Each task
  // reads one of the two connections and writes to the other, so both tasks share both sockets.
  FakeUDPPeer proxy;
  std::unique_ptr<FakeUDPPeer> mosh;
  int moshPort = 0;
  std::shared_ptr<UDPConn> serverConn;
  std::shared_ptr<UDPConn> localSocket;
  std::thread protoTask, rawTask;
  // Set when a task's function has returned, so that a test can see one direction end while the
  // other still runs, without joining a thread.
  std::atomic<bool> protoDone{false}, rawDone{false};

  // With moshListening false, the local socket points at a port that nothing
  // listens on yet (mosh-server before it has started); Listen() opens it.
  explicit RelayRig(std::vector<std::string> tokenOpt, bool moshListening = true,
                    bool countAllocs = false) {
    if (moshListening) {
      mosh = std::make_unique<FakeUDPPeer>();
      moshPort = mosh->port();
    } else {
      // The probe finds a free port and gives it up at the end of this block; datagrams sent there
      // are then refused until Listen() takes the same port.
      FakeUDPPeer probe;
      moshPort = probe.port();
    }
    serverConn = DialUDP(proxy.port());
    localSocket = DialUDP(moshPort);
    protoTask = std::thread([this, countAllocs] {
      // Called inside the task because the setting belongs to the calling thread; the test's own
      // thread allocates too and must stay out of the count.
      quovel::test::CountHeapOnThisThread(countAllocs);
      quovel::helper::handleProtoSocket(serverConn, localSocket);
      protoDone = true;
    });
    // tokenOpt is captured by value, since the constructor's parameter may be gone while the task
    // still uses it.
    rawTask = std::thread([this, countAllocs, tokenOpt] {
      quovel::test::CountHeapOnThisThread(countAllocs);
      quovel::helper::handleRawSocket(localSocket, serverConn, tokenOpt);
      rawDone = true;
    });
  }
  ~RelayRig() { Stop(); }

  void Listen() { mosh = std::make_unique<FakeUDPPeer>(moshPort); }
  // What RunMoshServer does on its way out.
  void Stop() {
    // Both sockets are closed before the joins, because a task blocked in a read returns only when
    // its socket closes. The destructor calls Stop() again after a test has done so: the second
    // Close reports an error, which is ignored, and the threads are no longer joinable.
    if (localSocket) localSocket->Close().Ignore();
    if (serverConn) serverConn->Close().Ignore();
    if (protoTask.joinable()) protoTask.join();
    if (rawTask.joinable()) rawTask.join();
  }
  // Sent to the relay's own local address, so the fake need not have heard from the relay first.
  // The socket is connected and accepts datagrams from its peer's address alone, so they have to
  // come from this fake.
  void FromMosh(std::string_view bytes) { mosh->SendTo(bytes, AsInet(localSocket->LocalAddr())); }
  void FromProxy(std::string_view bytes) { proxy.SendTo(bytes, AsInet(serverConn->LocalAddr())); }
  std::string proxyAddr() const { return proxy.addr(); }
};

TEST(Relay, CarriesDatagramsBothWays) {
  quovel::test::LogCapture log;
  RelayRig rig({"60001.tok"});

  rig.FromMosh("abc");
  auto d = rig.proxy.Recv(5s);
  ASSERT_TRUE(d);
  // The payload lies in a message within a message, so the outer length is two more than the inner
  // one: 05 around 03 for "abc", and below 02 around 00 for the empty datagram.
  EXPECT_EQ(Hex(d->bytes), "08 92 21 10 01 1a 05 0a 03 61 62 63 22 09 " + Hex("60001.tok"));

  // An empty datagram is carried like the others, with a payload that is present and has length
  // zero; it does not end the relay.
  rig.FromMosh("");
  d = rig.proxy.Recv(5s);
  ASSERT_TRUE(d);
  EXPECT_EQ(Hex(d->bytes), "08 92 21 10 01 1a 02 0a 00 22 09 " + Hex("60001.tok"));

  // The four forms without a payload all reach mosh-server as an empty datagram. The largest
  // payload is 2037 bytes: with 11 bytes of envelope around it, it just fills a buffer of 2048.
  // The small row after it shows that nothing of the large one is left behind.
  struct Case {
    const char* name;
    std::string envelope;
    std::string want;
  } cases[] = {
      {"data", quovel::test::DataResponse("xyz"), "xyz"},
      {"keepalive without message", Unhex("08 92 21 10 02"), ""},
      {"keepalive with empty message", Unhex("08 92 21 10 02 1a 00"), ""},
      {"inner without message", Unhex("08 92 21 10 02 1a 02 12 00"), ""},
      {"inner with empty message", Unhex("08 92 21 10 02 1a 02 0a 00"), ""},
      {"largest payload that fits", quovel::test::DataResponse(std::string(2037, 'q')), std::string(2037, 'q')},
      {"after the large one", quovel::test::DataResponse("small"), "small"},
  };
  for (const Case& c : cases) {
    rig.FromProxy(c.envelope);
    auto m = rig.mosh->Recv(5s);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->bytes, c.want) << c.name;
  }
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_FALSE(rig.protoDone);
  EXPECT_FALSE(rig.rawDone);
}

TEST(Relay, NoTokenMeansNoTokenField) {
  quovel::test::LogCapture log;
  // An empty token counts as none: the envelope ends after the payload in both cases.
  for (std::vector<std::string> tokenOpt : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    RelayRig rig(tokenOpt);
    rig.FromMosh("abc");
    auto d = rig.proxy.Recv(5s);
    ASSERT_TRUE(d);
    EXPECT_EQ(Hex(d->bytes), "08 92 21 10 01 1a 05 0a 03 61 62 63");
  }
  // Only the first token is used.
  RelayRig rig({"a", "b"});
  rig.FromMosh("x");
  auto d = rig.proxy.Recv(5s);
  ASSERT_TRUE(d);
  std::string token;
  EXPECT_EQ(payloadOf(d->bytes, &token), "x");
  EXPECT_EQ(token, "a");
}

TEST(Relay, LongDatagramFromMoshIsCut) {
  quovel::test::LogCapture log;
  RelayRig rig({"t"});
  std::string big(3000, '\0');
  // The pattern repeats every 251 bytes, which does not divide 2048, so bytes taken from a wrong
  // offset at the cut would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  rig.FromMosh(big);
  auto d = rig.proxy.Recv(5s);
  ASSERT_TRUE(d);
  // The limit of 2048 is on what is read from mosh-server. The envelope sent on is longer than
  // that and still arrives whole.
  EXPECT_EQ(payloadOf(d->bytes), big.substr(0, 2048));
}

TEST(Relay, EnvelopesThatEndTheProxyDirection) {
  const std::string decodeText = quovel::helper::envelope::kDecodeErrorText;
  // %A stands for the proxy's address, known only once a rig exists. A missing type reads as
  // ERROR, and a number without a name is printed as it is. In the row cut by the buffer, 2038
  // bytes and 11 of envelope make 2049; the last byte is lost, the stated length runs past the end
  // and decoding fails.
  struct Case {
    const char* name;
    std::string envelope;
    std::string want;  // the diagnostic after "from 127.0.0.1:P"; empty: none
  } cases[] = {
      {"CLOSE_SESSION", Unhex("08 92 21 10 03"), ""},
      {"magic 4243", RawResponse(4243, 2, std::nullopt), "Got invalid packet from %A"},
      {"magic 4241", quovel::test::DataResponse("abc").replace(1, 2, Unhex("91 21")), "Got invalid packet from %A"},
      {"no magic", Unhex("10 02 1a 05 0a 03 61 62 63"), "Got invalid packet from %A"},
      {"ERROR", Unhex("08 92 21 10 00"), "Got unexpected response type from %A: ERROR"},
      {"no type", Unhex("08 92 21"), "Got unexpected response type from %A: ERROR"},
      {"NEW_SESSION", Unhex("08 92 21 10 01"), "Got unexpected response type from %A: NEW_SESSION"},
      {"type 7", Unhex("08 92 21 10 07"), "Got unexpected response type from %A: 7"},
      {"not an encoding", Unhex("1a 05 0a 03 61"), "Could not unmarshal packet from %A: " + decodeText},
      {"cut by the buffer", quovel::test::DataResponse(std::string(2038, 'c')),
       "Could not unmarshal packet from %A: " + decodeText},
      {"inner not a ProxyDataResponse", Unhex("08 92 21 10 02 1a 02 0a 05"),
       "Could not unmarshal ProxyDataResponse from %A: " + decodeText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quovel::test::LogCapture log;
    // A fresh rig for each case, as every one of them ends the proxy direction for good.
    RelayRig rig({"tok"});
    std::string want = c.want;
    if (auto at = want.find("%A"); at != std::string::npos) want.replace(at, 2, rig.proxyAddr());

    rig.FromProxy(c.envelope);
    // Waiting for the end first means that the diagnostic, if there is one, is already in the log
    // when it is read.
    ASSERT_TRUE(waitFor(rig.protoDone, 5s)) << "the proxy direction did not end";
    std::vector<std::string> msgs = log.Messages();
    if (want.empty()) {
      EXPECT_TRUE(msgs.empty());
    } else {
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_EQ(msgs[0], want);
    }
    // Nothing more reaches mosh-server ...
    rig.FromProxy(quovel::test::DataResponse("after"));
    EXPECT_FALSE(rig.mosh->Recv(200ms));
    // ... while traffic toward the proxy goes on.
    rig.FromMosh("still");
    auto d = rig.proxy.Recv(5s);
    ASSERT_TRUE(d);
    EXPECT_EQ(payloadOf(d->bytes), "still");
    EXPECT_FALSE(rig.rawDone);
  }
}

TEST(Relay, PassesOverRefusalsBeforeMoshServerListens) {
  quovel::test::LogCapture log;
  RelayRig rig({"tok"}, /*moshListening=*/false);
  // Writes to the local socket are refused, and the refusals show on the
  // next read and write of that socket.
  for (int i = 0; i < 3; ++i) {
    rig.FromProxy(quovel::test::DataResponse("early"));
    // Gives the refusal time to come back, so that the next write or the waiting read meets it.
    std::this_thread::sleep_for(50ms);
  }
  rig.Listen();
  rig.FromMosh("hello");
  auto d = rig.proxy.Recv(5s);
  ASSERT_TRUE(d) << "the mosh-server direction stopped";
  EXPECT_EQ(payloadOf(d->bytes), "hello");
  rig.FromProxy(quovel::test::DataResponse("late"));
  auto m = rig.mosh->Recv(5s);
  ASSERT_TRUE(m) << "the proxy direction stopped";
  EXPECT_EQ(m->bytes, "late");
  // Refusals are passed over silently; a log line here would mean that one was treated as an
  // error.
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_FALSE(rig.protoDone);
  EXPECT_FALSE(rig.rawDone);
}

TEST(Relay, ClosingTheSocketsEndsBothTasks) {
  quovel::test::LogCapture log;
  RelayRig rig({"tok"});
  rig.FromMosh("x");
  ASSERT_TRUE(rig.proxy.Recv(5s));
  std::this_thread::sleep_for(50ms);  // both tasks are blocked in a read
  rig.Stop();
  EXPECT_TRUE(rig.protoDone);
  EXPECT_TRUE(rig.rawDone);
  std::vector<std::string> msgs = log.Messages();
  // One line from each task. Which comes first is not fixed, so both are held to the same checks.
  ASSERT_EQ(msgs.size(), 2u);
  for (const std::string& m : msgs) {
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(m.rfind("socket read error: ", 0), 0u) << m;
    EXPECT_NE(m.find("use of closed network connection"), std::string::npos) << m;
  }
}

TEST(Relay, FatalWriteErrors) {
  {
    SCOPED_TRACE("toward the proxy");
    quovel::test::LogCapture log;
    RelayRig rig({"tok"});
    // Only the sending half is shut down. serverConn can still receive, which keeps the proxy
    // direction alive for the check at the end of this block.
    ASSERT_EQ(::shutdown(rig.serverConn->fd(), SHUT_WR), 0);  // sends fail: broken pipe
    rig.FromMosh("x");
    ASSERT_TRUE(waitFor(rig.rawDone, 5s));
    std::vector<std::string> msgs = log.Messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].rfind("socket write error: ", 0), 0u) << msgs[0];
    EXPECT_NE(msgs[0].find("broken pipe"), std::string::npos) << msgs[0];
    // The other direction still runs.
    rig.FromProxy(quovel::test::DataResponse("in"));
    auto m = rig.mosh->Recv(5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->bytes, "in");
  }
  {
    SCOPED_TRACE("toward mosh-server");
    quovel::test::LogCapture log;
    RelayRig rig({"tok"});
    // The same for the other socket: writes toward mosh-server fail, while the task that reads
    // from it stays blocked and unharmed.
    ASSERT_EQ(::shutdown(rig.localSocket->fd(), SHUT_WR), 0);
    // A keepalive that cannot be written is reported, and the task goes on.
    rig.FromProxy(Unhex("08 92 21 10 02"));
    ASSERT_TRUE(log.WaitFor("write error on keepalive: ", 5s));
    // The log line comes before the task would end, so a wrong exit needs a moment to show in
    // protoDone.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(rig.protoDone);
    // A payload that cannot be written ends it.
    rig.FromProxy(quovel::test::DataResponse("x"));
    ASSERT_TRUE(waitFor(rig.protoDone, 5s));
    std::vector<std::string> msgs = log.Messages();
    // One line for the keepalive and one for the payload, in the order they were sent, since a
    // single task wrote both.
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].rfind("write error on keepalive: ", 0), 0u) << msgs[0];
    EXPECT_EQ(msgs[1].rfind("socket write error: ", 0), 0u) << msgs[1];
    EXPECT_FALSE(rig.rawDone);
  }
}

// Sends `count` numbered datagrams each way, in windows small enough for the
// socket buffers, and checks that each side sees all of them in order.
void exchange(RelayRig& rig, int count, int window) {
  // The two directions run at the same time, each with its own counters, so that the relay tasks
  // are busy together.
  std::thread upstream([&] {
    int next = 0;
    // The inner loop advances sent. With count 20 and window 10, numbers 0 to 9 go out and must
    // all arrive before 10 to 19 follow, so at most one window is ever waiting in the socket
    // buffers.
    for (int sent = 0; sent < count;) {
      int end = std::min(count, sent + window);
      for (; sent < end; ++sent) rig.FromMosh("up" + std::to_string(sent));
      while (next < sent) {
        auto d = rig.proxy.Recv(5s);
        ASSERT_TRUE(d) << "lost after " << next;
        ASSERT_EQ(payloadOf(d->bytes), "up" + std::to_string(next));
        ++next;
      }
    }
  });
  int next = 0;
  for (int sent = 0; sent < count;) {
    int end = std::min(count, sent + window);
    for (; sent < end; ++sent) rig.FromProxy(quovel::test::DataResponse("down" + std::to_string(sent)));
    while (next < sent) {
      auto m = rig.mosh->Recv(5s);
      ASSERT_TRUE(m) << "lost after " << next;
      // Comparing with the next number expected catches loss, doubling and a changed order at
      // once.
      ASSERT_EQ(m->bytes, "down" + std::to_string(next));
      ++next;
    }
  }
  upstream.join();
}

TEST(Relay, KeepsTheOrderOfAThousandDatagramsEachWay) {
  quovel::test::LogCapture log;
  RelayRig rig({"tok"});
  exchange(rig, 1000, 50);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(Relay, NoHeapAllocationPerDatagram) {
  quovel::test::LogCapture log;
  RelayRig rig({"60001.token"}, true, /*countAllocs=*/true);
  exchange(rig, 20, 10);  // warm-up: buffers and messages reach their size
  // Read after the warm-up has been received in full, so what the relay needed to get going lies
  // before this mark.
  long before = quovel::test::HeapAllocations();
  exchange(rig, 500, 25);
  // Every datagram has been written by the relay; nothing allocated since.
  EXPECT_EQ(quovel::test::HeapAllocations() - before, 0);
  // Guards the check above, which would also pass if the counter never counted anything.
  EXPECT_GT(before, 0) << "the counter does see the relay threads";
}

}  // namespace
