// quovel-proxy's datagram side, driven by raw envelopes on a UDP socket, with
// a second socket playing the Mosh client at the session's public port.
#include <gtest/gtest.h>

#include <set>

#include "proto/readers.h"
#include "proxy/envelope.h"
#include "tests/support/in_process_proxy.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/mosh_client_socket.h"
#include "tests/support/mosh_datagram.h"
#include "tests/support/quovel_socket.h"
#include "tests/support/request_envelopes.h"
#include "tests/support/udp_conns.h"
#include "tests/support/wait_until.h"

namespace {

using namespace quovel::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quovel::proto::Request;
using quovel::proto::Response;
using quovel::proto::ErrorResponse;
using quovel::proto::GetType;
using quovel::proto::NewSessionResponse;
using quovel::proto::ProxyDataResponse;

struct Opened {
  std::string host;
  int port = 0;
  std::string token;
};

// Sends a session request and expects a NEW_SESSION answer.
Opened OpenSession(QuovelSock& q) {
  q.Send(SessionRequest());
  Response r;
  std::string raw;
  Opened o;
  if (!q.Recv(&r, 5s, &raw)) {
    ADD_FAILURE() << "no answer to the session request";
    return o;
  }
  EXPECT_LE(raw.size(), 2048u);
  EXPECT_EQ(r.magic(), 4242);
  EXPECT_EQ(GetType(r), Response::NEW_SESSION);
  NewSessionResponse ns;
  EXPECT_TRUE(ns.ParseFromString(r.message()));
  o.host = ns.client_addr().host();
  o.port = static_cast<int>(ns.client_addr().port());
  o.token = ns.session_token();
  return o;
}

// Expects an ERROR answer to a session request and returns its content.
ErrorResponse Refused(QuovelSock& q) {
  q.Send(SessionRequest());
  Response r;
  ErrorResponse er;
  if (!q.Recv(&r)) {
    ADD_FAILURE() << "no answer to the session request";
    return er;
  }
  EXPECT_EQ(r.magic(), 4242);
  EXPECT_EQ(GetType(r), Response::ERROR);
  EXPECT_TRUE(er.ParseFromString(r.message()));
  return er;
}

// The next PROXY_DATA payload quovel receives.
bool RecvData(QuovelSock& q, std::string* payload, std::chrono::milliseconds limit = 5s) {
  Response r;
  if (!q.Recv(&r, limit)) return false;
  EXPECT_EQ(r.magic(), 4242);
  EXPECT_EQ(GetType(r), Response::PROXY_DATA);
  ProxyDataResponse d;
  EXPECT_TRUE(d.ParseFromString(r.message()));
  *payload = d.message();
  return true;
}

TEST(ProxyUDP, NewSessionGivesNumericHostOpenPortAndFreshToken) {
  LogCapture logs;
  Proxy p(BaseOptions());
  ASSERT_TRUE(p.ok());
  QuovelSock q1(p.UDPTarget()), q2(p.UDPTarget());
  Opened a = OpenSession(q1), b = OpenSession(q2);

  for (const Opened& o : {a, b}) {
    EXPECT_EQ(o.host, "127.0.0.1");
    ASSERT_GT(o.port, 0);
    EXPECT_TRUE(PortInUse(o.port)) << "public port " << o.port << " is not bound";
    size_t dot = o.token.find('.');
    ASSERT_NE(dot, std::string::npos) << o.token;
    EXPECT_EQ(o.token.substr(0, dot), std::to_string(o.port));
    std::string secret = o.token.substr(dot + 1);
    EXPECT_GE(secret.size() * 4, 128u) << "fewer than 128 random bits: " << o.token;
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The log names the session by its port, never by its token.
    EXPECT_TRUE(logs.Has("session " + std::to_string(o.port) + " opened for 127.0.0.1:"));
    EXPECT_FALSE(logs.Has(secret));
  }
  EXPECT_NE(a.port, b.port);
  EXPECT_NE(a.token.substr(a.token.find('.')), b.token.substr(b.token.find('.')));
}

TEST(ProxyUDP, RepeatedRequestWithoutTrafficGetsTheSameSession) {
  Proxy p(BaseOptions());
  ASSERT_TRUE(p.ok());
  QuovelSock q(p.UDPTarget());
  Opened a = OpenSession(q);
  Opened again = OpenSession(q);  // as when the first answer was lost
  EXPECT_EQ(a.token, again.token);
  EXPECT_EQ(p.counters().sessionsOpened.load(), 1u);
  // Once quovel has spoken with the token, a request is a new session.
  std::string ka;
  q.Send(DataRequest(a.token, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return p.counters().keepalives.load() == 1; }, 10s));
  Opened b = OpenSession(q);
  EXPECT_NE(a.token, b.token);
  // The new session is the one a repeated request finds, also after the
  // first one from the same address has gone.
  EXPECT_EQ(OpenSession(q).token, b.token);
  q.Send(CloseRequest(a.token));
  ASSERT_TRUE(WaitUntil([&] { return p.counters().sessionsClosed.load() == 1; }, 10s));
  EXPECT_EQ(OpenSession(q).token, b.token);
  EXPECT_EQ(p.counters().sessionsOpened.load(), 2u);
}

TEST(ProxyUDP, DataFlowsBothWaysAndFollowsTheRoamingClient) {
  LogCapture logs;
  Proxy p(BaseOptions());
  ASSERT_TRUE(p.ok());
  QuovelSock q(p.UDPTarget());
  Opened s = OpenSession(q);
  MoshClient mosh;

  mosh.SendTo(s.port, "hello from mosh");
  std::string got;
  ASSERT_TRUE(RecvData(q, &got));
  EXPECT_EQ(got, "hello from mosh");

  std::string back = "hello from mosh-server";
  q.Send(DataRequest(s.token, &back));
  quovel::net::UDPAddr from;
  ASSERT_TRUE(mosh.Recv(&got, 5s, &from));
  EXPECT_EQ(got, back);
  EXPECT_EQ(from.Port(), s.port) << "answer must come from the public port";

  // Keepalives (no message, or an empty datagram) only refresh the session.
  std::string empty;
  q.Send(DataRequest(s.token, nullptr));
  q.Send(DataRequest(s.token, &empty));
  EXPECT_FALSE(mosh.Recv(&got, 300ms)) << "keepalive reached the Mosh client";
  EXPECT_TRUE(WaitUntil([&] { return p.counters().keepalives.load() == 2; }, 10s));

  // Binary payloads pass unchanged.
  std::string bin("\x00\xff\x92\x21\n", 5);
  mosh.SendTo(s.port, bin);
  ASSERT_TRUE(RecvData(q, &got));
  EXPECT_EQ(got, bin);

  // The Mosh client moves to another address, its next datagram going on
  // with its sequence numbers: datagrams follow it.
  const std::string before = MoshDatagram(7) + "from the old address";
  mosh.SendTo(s.port, before);
  ASSERT_TRUE(RecvData(q, &got));
  EXPECT_EQ(got, before);
  MoshClient moved;
  const std::string after = MoshDatagram(8, false, 8) + "from the new address";
  moved.SendTo(s.port, after);
  ASSERT_TRUE(RecvData(q, &got));
  EXPECT_EQ(got, after);
  std::string more = "to the new address";
  q.Send(DataRequest(s.token, &more));
  ASSERT_TRUE(moved.Recv(&got));
  EXPECT_EQ(got, more);
  EXPECT_FALSE(mosh.Recv(&got, 300ms)) << "datagram went to the old address";

  EXPECT_FALSE(logs.Has(s.token.substr(s.token.find('.') + 1)));
}

TEST(ProxyUDP, LargestCarriedDatagramFills2048BytesAndLargerIsDropped) {
  Proxy p(BaseOptions());
  ASSERT_TRUE(p.ok());
  QuovelSock q(p.UDPTarget());
  Opened s = OpenSession(q);
  MoshClient mosh;

  std::string big(2037, 'x');
  big[0] = 'a';
  big.back() = 'z';
  mosh.SendTo(s.port, big);
  std::string raw;
  ASSERT_TRUE(q.RecvRaw(&raw));
  EXPECT_EQ(raw.size(), 2048u);
  Response r;
  ASSERT_TRUE(quovel::proto::ParseResponse(raw, &r));
  ProxyDataResponse d;
  ASSERT_TRUE(d.ParseFromString(r.message()));
  EXPECT_EQ(d.message(), big);

  mosh.SendTo(s.port, std::string(2038, 'y'));
  mosh.SendTo(s.port, "after");
  std::string got;
  ASSERT_TRUE(RecvData(q, &got));
  EXPECT_EQ(got, "after") << "an oversize datagram was carried";
  EXPECT_EQ(p.counters().dropTooBig.load(), 1u);

  // quovel may send a full 2048-byte datagram (its envelope is longer).
  std::string full(2048, 'f');
  q.Send(DataRequest(s.token, &full));
  ASSERT_TRUE(mosh.Recv(&got));
  EXPECT_EQ(got, full);
}

TEST(ProxyUDP, CloseEnvelopeEndsTheSessionAndFreesThePort) {
  LogCapture logs;
  Proxy p(BaseOptions());
  ASSERT_TRUE(p.ok());
  QuovelSock q(p.UDPTarget());
  Opened s = OpenSession(q);
  ASSERT_TRUE(PortInUse(s.port));
  q.Send(CloseRequest(s.token));
  q.Send(CloseRequest(s.token));  // quovel sends it twice
  EXPECT_TRUE(WaitUntil([&] { return !PortInUse(s.port); }, 10s)) << "port not freed";
  EXPECT_TRUE(logs.WaitFor("session " + std::to_string(s.port) + " closed (close envelope)"));
  EXPECT_EQ(p.counters().sessionsClosed.load(), 1u);
  EXPECT_EQ(p.server().manager().SessionCount(), 0u);
  // The token is dead now.
  std::string data = "late";
  q.Send(DataRequest(s.token, &data));
  EXPECT_TRUE(WaitUntil([&] { return p.counters().dropUnknownToken.load() == 2; }, 10s));
}

TEST(ProxyUDP, GracePeriodRefusesWithRetryHintThenServes) {
  auto o = BaseOptions();
  o.grace = 2s;
  Proxy p(o);
  ASSERT_TRUE(p.ok());
  QuovelSock q(p.UDPTarget());
  ErrorResponse er = Refused(q);
  EXPECT_EQ(er.code(), ErrorResponse::UNAVAILABLE);
  EXPECT_GE(er.retry_after_seconds(), 1u);
  EXPECT_LE(er.retry_after_seconds(), 2u);
  EXPECT_FALSE(er.message().empty());
  EXPECT_EQ(p.server().manager().SessionCount(), 0u);
  std::this_thread::sleep_for(std::chrono::seconds(er.retry_after_seconds()) + 100ms);
  Opened s = OpenSession(q);
  EXPECT_GT(s.port, 0);
}

TEST(ProxyUDP, JunkIsDroppedAndCountedAndTheProxyStillServes) {
  Proxy p(BaseOptions());
  ASSERT_TRUE(p.ok());
  QuovelSock q(p.UDPTarget());
  Opened s = OpenSession(q);
  MoshClient mosh;
  mosh.SendTo(s.port, "hi");  // the proxy learns the client's address
  std::string got;
  ASSERT_TRUE(RecvData(q, &got));

  auto& c = p.counters();
  std::string payload = "must not arrive";
  Request wrongMagic = DataRequest(s.token, &payload);
  wrongMagic.set_magic(4243);
  Request noMagic = DataRequest(s.token, &payload);
  noMagic.clear_magic();
  Request unknownToken = DataRequest(std::to_string(s.port) + ".00000000000000000000000000000000",
                                     &payload);
  Request noToken = DataRequest("", &payload);
  std::string oversize = SessionRequest().SerializeAsString() + std::string(5000, '\0');
  // A NEW_SESSION request whose type number has no name must not open anything.
  std::string type7("\x08\x92\x21\x10\x07\x1a\x00", 7);
  std::string badInner = DataRequest(s.token, nullptr).SerializeAsString() +
                         std::string("\x1a\x03\x0a\x05\x61", 5);

  struct Case {
    const char* name;
    std::string bytes;
    std::atomic<uint64_t>* counter;
  } cases[] = {
      {"garbage", std::string("\xff\xff\xff\xff\xff", 5), &c.dropGarbage},
      {"truncated field", std::string("\x08\x92\x21\x1a\x05\x0a", 6), &c.dropGarbage},
      {"wrong magic", wrongMagic.SerializeAsString(), &c.dropMagic},
      {"no magic", noMagic.SerializeAsString(), &c.dropMagic},
      {"unknown token", unknownToken.SerializeAsString(), &c.dropUnknownToken},
      {"no token", noToken.SerializeAsString(), &c.dropUnknownToken},
      {"oversize", oversize, &c.dropOversize},
      {"unnamed type", type7, &c.dropBadType},
      {"undecodable ProxyDataRequest", badInner, &c.dropGarbage},
  };
  for (auto& tc : cases) {
    uint64_t before = tc.counter->load();
    q.SendRaw(tc.bytes);
    EXPECT_TRUE(WaitUntil([&] { return tc.counter->load() == before + 1; }, 10s)) << tc.name;
  }
  EXPECT_FALSE(mosh.Recv(&got, 300ms)) << "a dropped envelope reached the Mosh client";
  Response r;
  EXPECT_FALSE(q.Recv(&r, 200ms)) << "the proxy answered junk";
  EXPECT_EQ(p.counters().sessionsOpened.load(), 1u);

  // Still serving: the session and new sessions.
  std::string ok = "still here";
  q.Send(DataRequest(s.token, &ok));
  ASSERT_TRUE(mosh.Recv(&got));
  EXPECT_EQ(got, ok);
  QuovelSock q2(p.UDPTarget());
  EXPECT_GT(OpenSession(q2).port, 0);
}

TEST(ProxyUDP, ATokenOfAnotherSessionCannotDriveOrCloseIt) {
  Proxy p(BaseOptions());
  ASSERT_TRUE(p.ok());
  QuovelSock qa(p.UDPTarget()), qb(p.UDPTarget());
  Opened a = OpenSession(qa), b = OpenSession(qb);
  MoshClient moshA;
  moshA.SendTo(a.port, "a");
  std::string got;
  ASSERT_TRUE(RecvData(qa, &got));

  // A's port with B's secret, and B's own token, both sent by B.
  std::string mixed = std::to_string(a.port) + b.token.substr(b.token.find('.'));
  std::string evil = "injected";
  qb.Send(DataRequest(mixed, &evil));
  qb.Send(CloseRequest(mixed));
  EXPECT_TRUE(WaitUntil([&] { return p.counters().dropUnknownToken.load() == 2; }, 10s));
  EXPECT_FALSE(moshA.Recv(&got, 300ms)) << "a foreign token drove session A";
  EXPECT_TRUE(PortInUse(a.port));

  // B's token closes B only.
  qb.Send(CloseRequest(b.token));
  EXPECT_TRUE(WaitUntil([&] { return !PortInUse(b.port); }, 10s));
  EXPECT_TRUE(PortInUse(a.port));
  std::string fine = "for A";
  qa.Send(DataRequest(a.token, &fine));
  ASSERT_TRUE(moshA.Recv(&got));
  EXPECT_EQ(got, fine);
}

// A quovel whose session this proxy does not know (lost in a restart that
// kept no state) goes on sending data and keepalive envelopes: once its
// token has kept coming for the window, it is told that the session is
// over, at most once a second; before that, nothing comes back. A live
// session beside it hears nothing, and close envelopes with an unknown
// token are never answered.
TEST(ProxyUDP, AnUnknownTokenThatKeepsComingIsToldTheSessionIsOver) {
  LogCapture logs;
  quovel::proxy::Options o = BaseOptions();
  o.lostSessionWindow = 1s;
  Proxy p(o);
  ASSERT_TRUE(p.ok());
  QuovelSock live(p.UDPTarget()), lost(p.UDPTarget()), closing(p.UDPTarget());
  Opened s = OpenSession(live);
  const std::string lostToken = "60999.0123456789abcdef0123456789abcdef";
  const std::string payload = "from a lost session";

  const auto start = Clock::now();
  std::vector<Clock::duration> told;  // when CLOSE_SESSION came, from the start
  for (auto now = start; now - start < 2500ms; now = Clock::now()) {
    lost.Send(DataRequest(lostToken, &payload));
    lost.Send(DataRequest(lostToken, nullptr));  // keepalive
    closing.Send(CloseRequest("60998.0123456789abcdef0123456789abcdef"));
    live.Send(DataRequest(s.token, nullptr));
    std::string raw;
    while (lost.RecvRaw(&raw, 100ms)) {
      EXPECT_EQ(raw, std::string("\x08\x92\x21\x10\x03", 5)) << "not CLOSE_SESSION";
      told.push_back(Clock::now() - start);
    }
  }
  ASSERT_FALSE(told.empty()) << "the lost session was never told";
  EXPECT_GE(told[0], 1s) << "told before the window had passed";
  EXPECT_LT(told[0], 1500ms);
  EXPECT_LE(told.size(), 2u) << "more than one CLOSE_SESSION a second";
  std::string raw;
  EXPECT_FALSE(live.RecvRaw(&raw, 100ms)) << "the live session heard something";
  EXPECT_FALSE(closing.RecvRaw(&raw, 100ms)) << "a close envelope was answered";
  EXPECT_EQ(p.counters().lostSessionsTold.load(), 1u);
  EXPECT_TRUE(logs.WaitFor("quovel at " + lost.conn().LocalAddr().String() +
                           " has sent for session 60999, which this proxy does not know, for 1s; "
                           "told it the session is over"));
  EXPECT_EQ(p.server().manager().SessionCount(), 1u);
}

TEST(ProxyUDP, LimitsRefuseWithAClearError) {
  struct Case {
    const char* name;
    int maxSessions;
    int perSource;
    double rate;
    double burst;
    const char* expect;  // part of the ErrorResponse message
  } cases[] = {
      {"max sessions", 2, 0, 0, 0, "full"},
      {"per source", 0, 2, 0, 0, "too many sessions from 127.0.0.1"},
      {"rate", 0, 0, 0.01, 2, "too many session requests"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto o = BaseOptions();
    o.maxSessions = tc.maxSessions;
    o.maxSessionsPerSource = tc.perSource;
    o.sessionRate = tc.rate;
    o.sessionBurst = tc.burst;
    Proxy p(o);
    ASSERT_TRUE(p.ok());
    QuovelSock q1(p.UDPTarget()), q2(p.UDPTarget()), q3(p.UDPTarget());
    OpenSession(q1);
    OpenSession(q2);
    ErrorResponse er = Refused(q3);
    EXPECT_NE(er.message().find(tc.expect), std::string::npos) << er.message();
    // Not the grace-period answer: quovel must not keep retrying.
    EXPECT_NE(er.code(), ErrorResponse::UNAVAILABLE);
    EXPECT_EQ(er.retry_after_seconds(), 0u);
    EXPECT_EQ(p.server().manager().SessionCount(), 2u);
  }
}

TEST(ProxyUDP, ClosingASessionMakesRoomUnderTheCap) {
  LogCapture logs;
  auto o = BaseOptions();
  o.maxSessions = 1;
  Proxy p(o);
  ASSERT_TRUE(p.ok());
  QuovelSock q1(p.UDPTarget()), q2(p.UDPTarget());
  Opened a = OpenSession(q1);
  // Refusals anyone can cause at will: counted each, logged once per 10 s.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Refused(q2).message(), "proxy server is full (1 session)");
  }
  EXPECT_EQ(p.counters().refusedLimit.load(), 5u);
  EXPECT_EQ(logs.Containing("refused: proxy server is full (1 session)").size(), 1u);
  q1.Send(CloseRequest(a.token));
  ASSERT_TRUE(WaitUntil([&] { return p.server().manager().SessionCount() == 0; }, 10s));
  EXPECT_GT(OpenSession(q2).port, 0);
}

// --idle-timeout 0: no session expires, however long it is idle.
TEST(ProxyUDP, IdleTimeoutZeroNeverExpires) {
  auto o = BaseOptions();
  o.idleTimeout = 0s;
  Proxy p(o);
  ASSERT_TRUE(p.ok());
  QuovelSock q(p.UDPTarget());
  Opened s = OpenSession(q);
  p.server().manager().ExpireIdle(std::chrono::steady_clock::now() + 24h * 365);
  EXPECT_EQ(p.server().manager().SessionCount(), 1u);
  EXPECT_TRUE(PortInUse(s.port));
  EXPECT_EQ(p.counters().sessionsExpired.load(), 0u);
}

TEST(ProxyUDP, IdleSessionsExpireAndFreeTheirPort) {
  LogCapture logs;
  auto o = BaseOptions();
  o.idleTimeout = 1s;
  Proxy p(o);
  ASSERT_TRUE(p.ok());
  QuovelSock q(p.UDPTarget());
  Opened s = OpenSession(q);

  // Keepalives hold it open past the idle timeout.
  for (int i = 0; i < 8; ++i) {
    q.Send(DataRequest(s.token, nullptr));
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(PortInUse(s.port)) << "expired despite keepalives";

  // Then silence: the session ends, quovel hears CLOSE_SESSION.
  Response r;
  ASSERT_TRUE(q.Recv(&r, 5s));
  EXPECT_EQ(r.magic(), 4242);
  EXPECT_EQ(GetType(r), Response::CLOSE_SESSION);
  EXPECT_TRUE(WaitUntil([&] { return !PortInUse(s.port); }, 10s));
  EXPECT_TRUE(logs.WaitFor("session " + std::to_string(s.port) + " closed (expired after"));
  // Counted right after the close (quovel may hear of it first).
  EXPECT_TRUE(WaitUntil([&] { return p.counters().sessionsExpired.load() == 1u; }, 5s))
      << p.counters().sessionsExpired.load();
}

// ---- sources other than the Mosh client ----

// Datagrams that other sources send to a session's public port while its
// Mosh client sends: none reaches quovel, none draws the replies, each is
// counted; a source that goes on with the client's sequence numbers is the
// client at a new address (roaming), moved to at once; a datagram from the
// old address that was overtaken on the way is passed on but moves nothing
// back.
TEST(ProxyUDPRoaming, OnlyTheClientsSequenceMovesTheReplies) {
  LogCapture logs;
  auto o = BaseOptions();
  o.debug = true;
  Proxy p(o);
  ASSERT_TRUE(p.ok());
  QuovelSock q(p.UDPTarget());
  Opened s = OpenSession(q);
  auto& c = p.counters();
  MoshClient client("127.0.0.2");
  std::string got;
  uint64_t seq = 1;
  for (; seq <= 3; ++seq) {
    client.SendTo(s.port, MoshDatagram(seq));
    ASSERT_TRUE(RecvData(q, &got));
    EXPECT_EQ(MoshSequence(got), seq);
  }
  ASSERT_TRUE(logs.WaitFor("session " + std::to_string(s.port) + ": Mosh client at 127.0.0.2:"));

  std::string random(120, '\0');
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>(i * 97 + 13);
  const struct {
    const char* name;
    std::string bytes;
  } junk[] = {
      {"random bytes", random},
      {"a sequence number far ahead", MoshDatagram(seq + (uint64_t{1} << 32))},
      {"the client's last sequence number", MoshDatagram(seq - 1)},
      {"an old sequence number", MoshDatagram(1)},
      {"sequence number 0", MoshDatagram(0)},
      {"the server's direction", MoshDatagram(seq, true)},
      {"a nonce without the rest", MoshDatagram(seq, false, 8)},
      {"too short for a nonce", "short"},
      {"empty", ""},
  };
  std::vector<std::unique_ptr<MoshClient>> others;
  for (const auto& j : junk) {
    others.push_back(std::make_unique<MoshClient>("127.0.0." + std::to_string(10 + others.size())));
    others.back()->SendTo(s.port, j.bytes);
  }
  const uint64_t junkCount = std::size(junk);
  EXPECT_TRUE(WaitUntil([&] { return c.dropNotClient.load() == junkCount; }, 10s))
      << c.dropNotClient.load();
  std::string raw;
  EXPECT_FALSE(q.RecvRaw(&raw, 300ms)) << "a datagram of another source reached quovel";

  std::string reply = "for the client";
  q.Send(DataRequest(s.token, &reply));
  ASSERT_TRUE(client.Recv(&got));
  EXPECT_EQ(got, reply);
  for (size_t i = 0; i < others.size(); ++i) {
    EXPECT_FALSE(others[i]->Recv(&got, i == 0 ? 300ms : 1ms)) << "a reply went to " << junk[i].name;
  }
  EXPECT_EQ(c.fromClient.load(), 3u);
  EXPECT_EQ(c.clientMovedRoam.load() + c.clientMovedSilence.load() + c.clientMovedBack.load(), 0u);

  // Roaming: the client's next datagram but one (one lost on the way)
  // comes from a new address.
  MoshClient roamed("127.0.0.3");
  roamed.SendTo(s.port, MoshDatagram(seq + 1));
  ASSERT_TRUE(RecvData(q, &got));
  EXPECT_EQ(MoshSequence(got), seq + 1);
  reply = "after the move";
  q.Send(DataRequest(s.token, &reply));
  ASSERT_TRUE(roamed.Recv(&got));
  EXPECT_EQ(got, reply);
  EXPECT_EQ(c.clientMovedRoam.load(), 1u);
  EXPECT_TRUE(logs.Has("session " + std::to_string(s.port) + ": Mosh client moved to 127.0.0.3:"));

  // The datagram the client sent from its old address before the move
  // arrives late: passed on, the replies stay.
  client.SendTo(s.port, MoshDatagram(seq));
  ASSERT_TRUE(RecvData(q, &got));
  EXPECT_EQ(MoshSequence(got), seq);
  reply = "still after the move";
  q.Send(DataRequest(s.token, &reply));
  ASSERT_TRUE(roamed.Recv(&got));
  EXPECT_EQ(got, reply);
  EXPECT_FALSE(client.Recv(&got, 300ms)) << "a reply went back to the old address";
  EXPECT_EQ(c.clientMovedRoam.load() + c.clientMovedSilence.load() + c.clientMovedBack.load(), 1u);
  EXPECT_EQ(c.dropNotClient.load(), junkCount);
}

// Only the Mosh client's datagrams (and quovel's envelopes) keep a session
// from its idle timeout: other sources sending all the time do not.
TEST(ProxyUDPRoaming, OtherSourcesDoNotKeepASessionAlive) {
  auto o = BaseOptions();
  o.idleTimeout = 1s;
  Proxy p(o);
  ASSERT_TRUE(p.ok());
  QuovelSock q(p.UDPTarget());
  Opened s = OpenSession(q);
  MoshClient client("127.0.0.2");
  client.SendTo(s.port, MoshDatagram(1));
  std::string got;
  ASSERT_TRUE(RecvData(q, &got));
  const auto quiet = std::chrono::steady_clock::now();

  // From now on the client is silent and four other sources send every
  // 50 ms, for at most 4 s.
  std::vector<std::unique_ptr<MoshClient>> others;
  for (int i = 0; i < 4; ++i) {
    others.push_back(std::make_unique<MoshClient>("127.0.0." + std::to_string(20 + i)));
  }
  bool closed = false;
  uint64_t passed = 0, n = 0;
  while (!closed && std::chrono::steady_clock::now() < quiet + 4s) {
    for (auto& other : others) other->SendTo(s.port, MoshDatagram((uint64_t{1} << 40) + n++));
    Response r;
    std::string raw;
    while (!closed && q.RecvRaw(&raw, 50ms)) {
      ASSERT_TRUE(quovel::proto::ParseResponse(raw, &r));
      if (GetType(r) == Response::CLOSE_SESSION) {
        closed = true;
      } else {
        ++passed;
      }
    }
  }
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - quiet).count();
  EXPECT_TRUE(closed) << "the session did not expire within 4 s of the client's last datagram";
  EXPECT_LT(after, 3.0);
  EXPECT_EQ(passed, 0u) << "datagrams of other sources reached quovel";
  EXPECT_TRUE(WaitUntil([&] { return p.counters().sessionsExpired.load() == 1u; }, 5s));
  EXPECT_GT(p.counters().dropNotClient.load(), 0u);
}

// A proxy whose public ports are the `n` ports from `low` (free now).
quovel::proxy::Options RangeOptions(int low, int n) {
  auto o = BaseOptions();
  o.publicPortLow = low;
  o.publicPortHigh = low + n - 1;
  return o;
}

std::string RangeText(int low, int n) {
  return std::to_string(low) + "-" + std::to_string(low + n - 1);
}

TEST(ProxyUDPPorts, SessionsTakeTheRangeAndAFullRangeIsRefusedClearly) {
  LogCapture logs;
  const int low = FreePortRange(3);
  ASSERT_GT(low, 0);
  Proxy p(RangeOptions(low, 3));
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(logs.Has("public ports " + RangeText(low, 3) + " on 127.0.0.1"));
  QuovelSock q1(p.UDPTarget()), q2(p.UDPTarget()), q3(p.UDPTarget()), q4(p.UDPTarget());
  Opened a = OpenSession(q1), b = OpenSession(q2), c = OpenSession(q3);
  std::set<int> ports;
  for (const Opened& o : {a, b, c}) {
    EXPECT_GE(o.port, low);
    EXPECT_LE(o.port, low + 2);
    EXPECT_TRUE(PortInUse(o.port));
    ports.insert(o.port);
  }
  EXPECT_EQ(ports.size(), 3u);

  ErrorResponse er = Refused(q4);
  const std::string full = "public port range " + RangeText(low, 3) + " is full";
  EXPECT_NE(er.message().find(full), std::string::npos) << er.message();
  EXPECT_NE(er.code(), ErrorResponse::UNAVAILABLE) << "quovel would keep retrying";
  EXPECT_EQ(er.retry_after_seconds(), 0u);
  EXPECT_EQ(p.counters().refusedPorts.load(), 1u);
  EXPECT_TRUE(logs.Has("session request from 127.0.0.1:" +
                       std::to_string(q4.conn().LocalAddr().Port()) + " refused: proxy server's " +
                       full));
  EXPECT_EQ(p.server().manager().SessionCount(), 3u);
  // More of them: each counted, one line per 10 s (a full range refused
  // dozens of requests a second into the log).
  for (int i = 0; i < 20; ++i) Refused(q4);
  EXPECT_EQ(p.counters().refusedPorts.load(), 21u);
  EXPECT_EQ(logs.Containing(full).size(), 1u);

  // A closed session's port is handed out again, and it works.
  q2.Send(CloseRequest(b.token));
  ASSERT_TRUE(WaitUntil([&] { return p.server().manager().SessionCount() == 2; }, 10s));
  Opened d = OpenSession(q4);
  EXPECT_EQ(d.port, b.port);
  MoshClient mosh;
  mosh.SendTo(d.port, "on a reused port");
  std::string got;
  ASSERT_TRUE(RecvData(q4, &got));
  EXPECT_EQ(got, "on a reused port");
  EXPECT_EQ(p.counters().refusedPorts.load(), 21u);
}

TEST(ProxyUDPPorts, AFreedPortWaitsBehindTheOtherFreePorts) {
  const int low = FreePortRange(3);
  ASSERT_GT(low, 0);
  Proxy p(RangeOptions(low, 3));
  ASSERT_TRUE(p.ok());
  QuovelSock q1(p.UDPTarget()), q2(p.UDPTarget()), q3(p.UDPTarget()), q4(p.UDPTarget());
  Opened a = OpenSession(q1), b = OpenSession(q2);
  q1.Send(CloseRequest(a.token));
  ASSERT_TRUE(WaitUntil([&] { return !PortInUse(a.port); }, 10s));
  // The third port has been free longer than a's.
  Opened c = OpenSession(q3);
  EXPECT_NE(c.port, a.port) << "a just-freed port went to the next session";
  EXPECT_NE(c.port, b.port);
  Opened d = OpenSession(q4);
  EXPECT_EQ(d.port, a.port);
}

TEST(ProxyUDPPorts, APortHeldByAnotherSocketIsSkipped) {
  LogCapture logs;
  const int low = FreePortRange(3);
  ASSERT_GT(low, 0);
  const int held = low + 1;
  auto o = RangeOptions(low, 3);
  o.debug = true;
  std::shared_ptr<quovel::net::UDPConn> other;
  ASSERT_FALSE(quovel::net::UDPConn::Listen(ResolveUDP("127.0.0.1:" + std::to_string(held)), &other));
  Proxy p(o);
  ASSERT_TRUE(p.ok());
  QuovelSock q1(p.UDPTarget()), q2(p.UDPTarget()), q3(p.UDPTarget());
  Opened a = OpenSession(q1), b = OpenSession(q2);
  EXPECT_EQ((std::set<int>{a.port, b.port}), (std::set<int>{low, low + 2}));

  ErrorResponse er = Refused(q3);
  EXPECT_NE(er.message().find("is full"), std::string::npos) << er.message();
  EXPECT_TRUE(logs.Has("public port " + std::to_string(held) + " is in use; skipped"));
  EXPECT_EQ(logs.Containing("is full (1 of its ports held by other programs)").size(), 1u);

  // Once the other socket lets go, the port serves a session.
  other->Close().Ignore();
  Opened c = OpenSession(q3);
  EXPECT_EQ(c.port, held);
}

// A session that keeps its port across a restart takes it whether or not
// it is in the range; new sessions then do without it.
TEST(ProxyUDPPorts, AGivenPortCanBeTakenInsideOrOutsideTheRange) {
  LogCapture logs;
  const int low = FreePortRange(3);
  Proxy p(RangeOptions(low, 2));  // low and low + 1; low + 2 is outside
  ASSERT_TRUE(p.ok());
  auto& mgr = p.server().manager();
  std::shared_ptr<quovel::net::UDPConn> inside, outside, again;
  quovel::net::UDPAddr bind;
  ASSERT_FALSE(quovel::net::ResolveUDPAddr("127.0.0.1:0", &bind));
  ASSERT_FALSE(mgr.OpenPortAt(bind, low, &inside));
  EXPECT_EQ(inside->LocalAddr().Port(), low);
  ASSERT_FALSE(mgr.OpenPortAt(bind, low + 2, &outside));
  EXPECT_EQ(outside->LocalAddr().Port(), low + 2);
  quovel::Err e = mgr.OpenPortAt(bind, low, &again);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("already taken"), std::string::npos) << e.Text();

  QuovelSock q1(p.UDPTarget()), q2(p.UDPTarget());
  EXPECT_EQ(OpenSession(q1).port, low + 1);
  EXPECT_NE(Refused(q2).message().find("is full"), std::string::npos);
}

}  // namespace
