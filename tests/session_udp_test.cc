// Opening and closing a session over datagrams, against a fake proxy server
// driven by the test.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <future>
#include <thread>

#include "helper/envelope.h"
#include "helper/helper.h"
#include "net/udp_conn.h"
#include "proto/envelope_codec.h"
#include "tests/support/fake_udp_peer.h"
#include "tests/support/hex.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_usage.h"
#include "tests/support/request_envelopes.h"
#include "tests/support/response_envelopes.h"

namespace {

using namespace quovel::test;
using namespace std::chrono_literals;
using quovel::Err;
using quovel::helper::Helper;
using Clock = std::chrono::steady_clock;

std::string encode(const google::protobuf::MessageLite& m) {
  std::string s;
  // EXPECT and not ASSERT: ASSERT's bare return does not compile in a function that returns a
  // value. On a failure the test is marked failed and the caller still gets the string.
  EXPECT_TRUE(m.SerializeToString(&s));
  return s;
}

// Runs Start in the background against `peer`.
std::future<Err> startAsync(Helper& h) {
  // launch::async forces a real thread. A deferred start would not run until get(), so the peer
  // would wait for a request that nobody had sent. The lambda holds `h` by reference, so the
  // Helper must outlive the future; declaring the future after it ensures that, because the
  // future's destructor waits for Start to return.
  return std::async(std::launch::async, [&h] { return h.Start(); });
}

TEST(SessionUDP, OpensTheSession) {
  FakeUDPPeer peer;
  // The server may be named with or without the scheme. Both forms must reach the same peer
  // address and send the same request bytes.
  for (std::string prefix : {"", "udp://"}) {
    Helper h;
    h.Server = prefix + peer.addr();
    auto result = startAsync(h);
    auto req = peer.Recv(5s);
    ASSERT_TRUE(req);
    EXPECT_EQ(Hex(req->bytes), Hex(quovel::proto::codec::kSessionRequest));
    peer.Send(SessionAnswer("203.0.113.7", 60001, "60001.secret"));
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    Err e = result.get();
    ASSERT_FALSE(e) << e.Text();
    EXPECT_FALSE(h.useGRPC);
    ASSERT_TRUE(h.serverConn);
    EXPECT_EQ(h.serverConn->RemoteAddr().String(), peer.addr());
    ASSERT_TRUE(h.resp);
    EXPECT_EQ(h.resp->client_addr().host(), "203.0.113.7");
    EXPECT_EQ(h.resp->client_addr().port(), 60001u);
    EXPECT_EQ(h.SessionToken, "60001.secret");
    // The answer's read timeout is cleared for the relay that follows.
    timeval tv{1, 1};
    // `tv` starts at 1 s and 1 us, so the zeros expected below can only have been written by
    // getsockopt. Zero means that a receive blocks without limit.
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(h.serverConn->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
    // Nothing more was sent.
    EXPECT_FALSE(peer.Recv(100ms));
    h.serverConn->Close().Ignore();
  }
}

TEST(SessionUDP, AnswerWithoutTokenLeavesTheTokenEmpty) {
  FakeUDPPeer peer;
  Helper h;
  h.Server = peer.addr();
  auto result = startAsync(h);
  ASSERT_TRUE(peer.Recv(5s));
  peer.Send(SessionAnswer("198.51.100.1", 7000, std::nullopt));
  // An Err converts to true when it holds an error, so ASSERT_FALSE here means that Start
  // succeeded even though the answer had no token.
  ASSERT_FALSE(result.get());
  EXPECT_EQ(h.SessionToken, "");
  ASSERT_TRUE(h.serverConn);
  // With no token the close sends nothing.
  EXPECT_FALSE(h.CloseSession());
  EXPECT_FALSE(peer.Recv(100ms));
}

// One row of the table below: the peer's only answer and the state Start must leave behind. The
// two flags default to false, so a row spells them out only where it differs.
struct FailCase {
  const char* name;
  std::string answer;
  std::string want;       // the whole message
  bool wrapped = false;   // the error keeps a cause
  bool respSet = false;
};

// Each answer must end Start at once, with no retry. The magic is checked before the payload: the
// "no magic" row carries a good session answer and is still refused. A missing type reads as type
// 0, an error response, which is why both "no type" rows report an error from the server.
TEST(SessionUDP, AnswersThatEndTheAttempt) {
  const std::string decodeText = quovel::helper::envelope::kDecodeErrorText;
  // The undecodable rows are cut short: a length byte promises more than follows. In "1a 05 0a 03
  // 61" the field claims 5 bytes and only 3 are there. Of the two nested failures, the
  // ErrorResponse one keeps a cause, while the NewSessionResponse one leaves `resp` set.
  const FailCase cases[] = {
      {"not a Response", Unhex("1a 05 0a 03 61"), "Unparseable response from server: " + decodeText},
      {"magic 4243", RawResponse(4243, 1, std::nullopt), "Got invalid packet from server."},
      {"no magic", RawResponse(std::nullopt, 1, SessionAnswer("h", 1, "t")), "Got invalid packet from server."},
      {"ErrorResponse undecodable", RawResponse(4242, 0, Unhex("0a 05 61")),
       "Unparseable ErrorResponse from server: " + decodeText, true},
      {"INVALID_ARGUMENT", ErrorAnswer(2, std::nullopt, "bad request"), "Got an error from the server: bad request"},
      {"no type, no message", Unhex("08 92 21"), "Got an error from the server: "},
      {"no type, with text", RawResponse(4242, std::nullopt, encode([] {
                                            quovel::proto::ErrorResponse er;
                                            er.set_message("go away");
                                            return er;
                                          }())),
       "Got an error from the server: go away"},
      {"NewSessionResponse undecodable", RawResponse(4242, 1, Unhex("0a 09 0a")),
       "Unparseable NewSessionResponse from server: " + decodeText, false, true},
      {"PROXY_DATA", RawResponse(4242, 2, std::nullopt), "Got unexpected response type from server: PROXY_DATA"},
      {"CLOSE_SESSION", RawResponse(4242, 3, std::nullopt),
       "Got unexpected response type from server: CLOSE_SESSION"},
      {"type 7", RawResponse(4242, 7, std::nullopt), "Got unexpected response type from server: 7"},
  };
  FakeUDPPeer peer;
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted after the peer has opened its socket, and compared while `h` is still alive. Equal
    // counts therefore show that Start itself closed what it opened, not the Helper's destructor.
    int fdsBefore = CountOpenFds();
    Helper h;
    h.Server = peer.addr();
    auto result = startAsync(h);
    ASSERT_TRUE(peer.Recv(5s));
    peer.Send(c.answer);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    Err e = result.get();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), c.want);
    EXPECT_EQ(static_cast<bool>(e.Cause()), c.wrapped);
    EXPECT_EQ(static_cast<bool>(h.resp), c.respSet);
    EXPECT_FALSE(h.serverConn) << "the failure cleanup clears the socket";
    EXPECT_EQ(CountOpenFds(), fdsBefore) << "descriptor leaked";
    // No second attempt.
    EXPECT_FALSE(peer.Recv(300ms));
  }
}

TEST(SessionUDP, ResolveAndDialFailures) {
  struct Case {
    std::string server;
    std::string wantPrefix;
  } cases[] = {
      {"127.0.0.1", "Could not resolve 127.0.0.1: "},
      {"udp://127.0.0.1", "Could not resolve 127.0.0.1: "},
      {"[::1:5000", "Could not resolve [::1:5000: "},
      {"udp://", "Could not resolve : "},
      // Ports above 65535 are not taken modulo 65536.
      {"127.0.0.1:93016", "Could not resolve 127.0.0.1:93016: "},
      {"udp://127.0.0.1:65536", "Could not resolve 127.0.0.1:65536: "},
      {"127.0.0.1:domain", "Could not resolve 127.0.0.1:domain: "},
      // A broadcast address cannot be connected without permission.
      {"255.255.255.255:9", "Could not dial 255.255.255.255:9: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    int fdsBefore = CountOpenFds();
    Helper h;
    h.Server = c.server;
    Err e = h.Start();
    ASSERT_TRUE(e);
    // rfind with position 0 can match only at the start, so this is a starts-with test. The rest
    // of the text comes from the cause and is checked only for being there.
    EXPECT_EQ(e.Text().rfind(c.wantPrefix, 0), 0u) << e.Text();
    EXPECT_GT(e.Text().size(), c.wantPrefix.size()) << "the cause's text follows";
    EXPECT_FALSE(e.Cause()) << "not wrapped";
    EXPECT_FALSE(h.serverConn);
    EXPECT_EQ(CountOpenFds(), fdsBefore);
  }
}

// With a token already set, Start fills `resp` without asking the server: the port is the number
// before the token's dot, 4711 here, and the host is the peer's. No background thread is needed,
// since no answer is awaited.
TEST(SessionUDP, PresetTokenSendsNothing) {
  FakeUDPPeer peer;
  Helper h;
  h.Server = peer.addr();
  h.SessionToken = "4711.abc";
  ASSERT_FALSE(h.Start());
  ASSERT_TRUE(h.serverConn);
  EXPECT_EQ(h.serverConn->RemoteAddr().String(), peer.addr());
  ASSERT_TRUE(h.resp);
  EXPECT_EQ(h.resp->client_addr().host(), "127.0.0.1");
  EXPECT_EQ(h.resp->client_addr().port(), 4711u);
  EXPECT_FALSE(peer.Recv(300ms));

  // The resolve step still runs and can fail.
  Helper bad;
  bad.Server = "udp://nowhere";
  bad.SessionToken = "1.x";
  Err e = bad.Start();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("Could not resolve nowhere: ", 0), 0u) << e.Text();
}

TEST(SessionUDP, UnavailableWithoutWaitRetriesAfterOneSecond) {
  LogCapture log;
  FakeUDPPeer peer;
  Helper h;
  h.Server = peer.addr();
  auto result = startAsync(h);
  auto first = peer.Recv(5s);
  ASSERT_TRUE(first);
  peer.Send(ErrorAnswer(1, std::nullopt, "starting"));
  auto second = peer.Recv(5s);
  ASSERT_TRUE(second) << "the request was not sent again";
  // Measured between arrivals at the peer, so it includes the time the test took to reply. The
  // bounds leave 100 ms of slack below the 1 s wait and more above it for a busy machine.
  auto gap = second->at - first->at;
  EXPECT_GE(gap, 900ms);
  EXPECT_LT(gap, 2500ms);
  EXPECT_EQ(second->bytes, quovel::proto::codec::kSessionRequest);
  peer.Send(SessionAnswer("192.0.2.1", 5, "5.t"));
  Err e = result.get();
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(h.SessionToken, "5.t");
  // The notice goes out as it stands, without the diagnostics' prefix.
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Proxy server is in startup grace period; retrying in 1s...\n");
}

// The counterpart of the INVALID_ARGUMENT row above, which names no wait and ends the attempt.
// Here the answer names 2 s, and the lower bound of 1900 ms rules out the 1 s used when no wait is
// given.
TEST(SessionUDP, AnyErrorWithRetryAfterIsRetried) {
  LogCapture log;
  FakeUDPPeer peer;
  Helper h;
  h.Server = peer.addr();
  auto result = startAsync(h);
  auto first = peer.Recv(5s);
  ASSERT_TRUE(first);
  peer.Send(ErrorAnswer(3, 2, "later"));  // NOT_FOUND, but a named wait
  auto second = peer.Recv(6s);
  ASSERT_TRUE(second);
  auto gap = second->at - first->at;
  EXPECT_GE(gap, 1900ms);
  EXPECT_LT(gap, 3500ms);
  peer.Send(SessionAnswer("192.0.2.1", 5, "5.t"));
  ASSERT_FALSE(result.get());
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Proxy server is in startup grace period; retrying in 2s...\n");
}

TEST(SessionUDP, CloseSendsTwoEnvelopesTenMillisecondsApart) {
  FakeUDPPeer peer;
  Helper h;
  h.Server = peer.addr();
  h.SessionToken = "7.tok";
  // Opening with a preset token sends nothing, so whatever the peer receives later comes from the
  // close.
  ASSERT_FALSE(h.Start());
  // Receive while the close runs, so that arrival times are the sends' times.
  auto closing = std::async(std::launch::async, [&h] {
    auto t0 = Clock::now();
    Err e = h.CloseSession();
    return std::make_pair(e, Clock::now() - t0);
  });
  auto got = peer.RecvAll(500ms);
  auto [e, took] = closing.get();
  ASSERT_FALSE(e) << e.Text();
  EXPECT_GE(took, 20ms) << "a pause of 10 ms follows each send";
  ASSERT_EQ(got.size(), 2u);
  // Field 1 is the varint 92 21, or 18 + 33 * 128 = 4242. Field 2 is 2, and field 4 holds the 5
  // bytes of "7.tok".
  for (const auto& d : got) EXPECT_EQ(Hex(d.bytes), "08 92 21 10 02 22 05 37 2e 74 6f 6b");
  auto gap = got[1].at - got[0].at;
  EXPECT_GE(gap, 9ms);
  EXPECT_LT(gap, 500ms);
  // The close leaves the socket open for whoever owns it.
  EXPECT_FALSE(h.serverConn->Write("x", 1));
}

TEST(SessionUDP, CloseGoesOnAfterATransientError) {
  int port;
  {
    FakeUDPPeer gone;
    port = gone.port();
  }
  Helper h;
  h.Server = "127.0.0.1:" + std::to_string(port);
  h.SessionToken = "1.t";
  // Connecting a datagram socket exchanges no packets, so Start succeeds although nothing listens
  // on the port.
  ASSERT_FALSE(h.Start());
  // A datagram to the closed port leaves "connection refused" pending on the
  // socket; the first close envelope's send reports it.
  // (The kernel may drop a port-unreachable answer under its rate limit:
  // send again until the error is pending, which poll shows as POLLERR.)
  bool pending = false;
  // At most 20 tries of 300 ms, about 6 s. The loop stops as soon as the error is pending, because
  // another write would report it and use it up before the close could.
  for (int attempt = 0; attempt < 20 && !pending; ++attempt) {
    ASSERT_FALSE(h.serverConn->Write("x", 1));
    // No events are requested: poll reports POLLERR regardless, and looking at it this way does
    // not clear the error.
    pollfd p{h.serverConn->fd(), 0, 0};
    pending = ::poll(&p, 1, 300) == 1 && (p.revents & POLLERR);
  }
  ASSERT_TRUE(pending) << "no refusal came back";
  // Bound only now, so that none of the "x" probes can land here and be counted among the close's
  // envelopes.
  FakeUDPPeer peer(port);  // the port listens again for the second send
  Err e = h.CloseSession();
  EXPECT_FALSE(e) << e.Text();
  auto got = peer.RecvAll(300ms);
  ASSERT_EQ(got.size(), 1u) << "the first send failed, the second went out";
  EXPECT_EQ(Hex(got[0].bytes), "08 92 21 10 02 22 03 31 2e 74");
}

TEST(SessionUDP, CloseReturnsAtOnceOnAFatalError) {
  FakeUDPPeer peer;
  Helper h;
  h.Server = peer.addr();
  h.SessionToken = "1.t";
  ASSERT_FALSE(h.Start());
  ASSERT_EQ(::shutdown(h.serverConn->fd(), SHUT_WR), 0);  // every send: broken pipe
  auto t0 = Clock::now();
  Err e = h.CloseSession();
  auto took = Clock::now() - t0;
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.HasErrno(EPIPE)) << e.Text();
  // A single pause would already take 10 ms, so staying below that shows the close returned
  // straight after the failed send.
  EXPECT_LT(took, 10ms) << "no pause and no second send after a fatal error";
  EXPECT_FALSE(peer.Recv(100ms));
}

TEST(SessionUDP, CloseSendsNothingWithoutTokenOrSocket) {
  FakeUDPPeer peer;
  Helper h;
  h.Server = peer.addr();
  h.SessionToken = "1.t";
  ASSERT_FALSE(h.Start());
  // The socket is still open, so the missing token alone must stop the send. The second Helper is
  // the reverse: it has a token but was never started, so it has no socket. Both count as success,
  // not as errors.
  h.SessionToken.clear();
  EXPECT_FALSE(h.CloseSession());
  EXPECT_FALSE(peer.Recv(100ms));

  Helper none;
  none.SessionToken = "1.t";
  EXPECT_FALSE(none.CloseSession());
}

}  // namespace
