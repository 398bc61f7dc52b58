// The rule that picks which source on a session's public port is the Mosh
// client (proxy/client_roaming.h), driven datagram by datagram with a clock
// of the test's own: who gets the replies, what is passed on to quovel and
// what counts as the session's activity. Also the endpoint identity.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "proxy/client_endpoint.h"
#include "proxy/client_roaming.h"
#include "proxy/mosh_nonce.h"
#include "tests/support/mosh_datagram.h"
#include "tests/support/udp_conns.h"

namespace {

using namespace std::chrono_literals;
using quovel::proxy::ClientEndpoint;
using quovel::proxy::ClientRoaming;
using quovel::test::MoshDatagram;
using quovel::test::ResolveUDP;
using Move = ClientRoaming::Move;
using Clock = ClientRoaming::Clock;

// A datagram as a test step sends it.
struct Datagram {
  std::string bytes;
};
// From the client toward the server, with sequence number `seq`.
Datagram M(uint64_t seq, size_t size = 64) { return {MoshDatagram(seq, false, size)}; }
// With the direction bit of the server's datagrams.
Datagram ToClient(uint64_t seq) { return {MoshDatagram(seq, true)}; }
// Random-looking bytes: as a nonce, a sequence number far beyond any.
Datagram Junk() { return {std::string(80, '\x5a')}; }
Datagram Short() { return {"short"}; }

struct Outcome {
  bool forward;
  bool activity;
  Move move;
};
constexpr Outcome kPass{true, true, Move::kNone};
constexpr Outcome kPassUntrusted{true, false, Move::kNone};
constexpr Outcome kDrop{false, false, Move::kNone};
constexpr Outcome Moved(Move m, bool trusted = true) { return {true, trusted, m}; }

// Sources are letters: 'a' is 127.0.0.1:5001, 'b' 127.0.0.2:5002, ...
ClientEndpoint source(char c) {
  const int i = c - 'a' + 1;
  return ClientEndpoint::UDP(
      ResolveUDP("127.0.0." + std::to_string(i) + ":" + std::to_string(5000 + i)));
}

struct Step {
  int64_t ms;    // since the start of the case
  char from;
  Datagram d;
  Outcome want;
  char current;  // the current endpoint afterwards
};

struct Case {
  const char* name;
  std::chrono::milliseconds openedBefore;  // the session opened this long before the start
  std::vector<Step> steps;
};

const char* moveName(Move m) {
  switch (m) {
    case Move::kNone: return "none";
    case Move::kFirst: return "first";
    case Move::kRoam: return "roam";
    case Move::kSilence: return "silence";
    case Move::kBack: return "back";
  }
  return "?";
}

void run(const Case& c) {
  SCOPED_TRACE(c.name);
  const Clock::time_point t0 = Clock::now();
  ClientRoaming r(t0 - c.openedBefore);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1) + " at " + std::to_string(s.ms) + " ms from " +
                 s.from);
    const auto* data = reinterpret_cast<const uint8_t*>(s.d.bytes.data());
    ClientRoaming::Verdict v =
        r.Observe(source(s.from), data, s.d.bytes.size(), t0 + std::chrono::milliseconds(s.ms));
    EXPECT_EQ(v.forward, s.want.forward);
    EXPECT_EQ(v.activity, s.want.activity);
    EXPECT_STREQ(moveName(v.move), moveName(s.want.move));
    EXPECT_TRUE(r.Current() == source(s.current));
  }
}

// A client at 'a' that has sent 1, 2, 3 by 200 ms.
std::vector<Step> clientAtA() {
  return {
      {0, 'a', M(1), Moved(Move::kFirst), 'a'},
      {100, 'a', M(2), kPass, 'a'},
      {200, 'a', M(3), kPass, 'a'},
  };
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ProxyRoaming, WhoGetsTheReplies) {
  const Case cases[] = {
      {"the first client", 0ms,
       {{0, 'a', M(1), Moved(Move::kFirst), 'a'}, {50, 'a', M(2), kPass, 'a'}}},
      {"other sources while the client sends: dropped, never activity", 0ms,
       clientAtA() + std::vector<Step>{
                         {300, 'b', Junk(), kDrop, 'a'},
                         {300, 'c', M(3), kDrop, 'a'},      // its last number again
                         {300, 'd', M(2), kDrop, 'a'},      // an old one
                         {300, 'e', M(0), kDrop, 'a'},
                         {400, 'a', M(4), kPass, 'a'},
                         {6000, 'b', Junk(), kDrop, 'a'},   // a still heard from 5.6 s ago
                         {6900, 'c', M(2), kDrop, 'a'},
                     }},
      {"a number far ahead of the window", 0ms,
       clientAtA() + std::vector<Step>{
                         // At 300 ms the window is 256 + 64 * 0.1 s beyond 3.
                         {300, 'b', M(3 + 263), kDrop, 'a'},
                         {300, 'b', M(uint64_t{1} << 40), kDrop, 'a'},
                         {300, 'b', M(3 + 262), Moved(Move::kRoam), 'b'},
                     }},
      {"the direction bit of the server's datagrams", 0ms,
       clientAtA() + std::vector<Step>{{300, 'b', ToClient(4), kDrop, 'a'},
                                       {400, 'a', ToClient(4), kPass, 'a'}}},
      {"too short to be a Mosh datagram", 0ms,
       clientAtA() + std::vector<Step>{{300, 'b', Short(), kDrop, 'a'},
                                       {300, 'b', M(4, 8), kDrop, 'a'},
                                       {300, 'b', M(4, 23), kDrop, 'a'},
                                       {300, 'b', M(4, 24), Moved(Move::kRoam), 'b'}}},
      {"a roam: the next numbers from a new address move the replies at once", 0ms,
       clientAtA() + std::vector<Step>{
                         {500, 'b', M(5), Moved(Move::kRoam), 'b'},  // 4 was lost
                         {600, 'b', M(6), kPass, 'b'},
                         {700, 'c', M(6), kDrop, 'b'},
                         {800, 'c', M(7), Moved(Move::kRoam), 'c'},
                     }},
      {"a roam after a long outage: the window grows with the time", 0ms,
       clientAtA() + std::vector<Step>{
                         // 256 + 64 * 59.8 s = 4083 beyond 3.
                         {60000, 'b', M(3 + 4000), Moved(Move::kRoam), 'b'},
                     }},
      {"a late datagram from the old address moves nothing back", 0ms,
       clientAtA() + std::vector<Step>{
                         {300, 'b', M(5), Moved(Move::kRoam), 'b'},
                         {400, 'a', M(4), kPassUntrusted, 'b'},  // sent before 5, overtaken
                         {450, 'a', M(3), kDrop, 'b'},           // and an older one again
                         {500, 'b', M(6), kPass, 'b'},
                     }},
      {"the current endpoint silent for 7 s: the next sender takes it, untrusted", 0ms,
       clientAtA() + std::vector<Step>{
                         {7199, 'b', Junk(), kDrop, 'a'},
                         {7200, 'b', Junk(), Moved(Move::kSilence, false), 'b'},
                         {7300, 'b', Junk(), kPassUntrusted, 'b'},
                         {7300, 'b', M(1u << 20), kPassUntrusted, 'b'},
                         {7400, 'c', Junk(), kDrop, 'b'},
                     }},
      {"junk that took over by silence loses to the client's next datagram", 0ms,
       clientAtA() + std::vector<Step>{
                         {9000, 'b', Junk(), Moved(Move::kSilence, false), 'b'},
                         {9100, 'a', M(4), Moved(Move::kRoam), 'a'},
                         {9200, 'b', Junk(), kDrop, 'a'},
                     }},
      {"... also when the client comes back from a new address", 0ms,
       clientAtA() + std::vector<Step>{
                         {9000, 'b', Junk(), Moved(Move::kSilence, false), 'b'},
                         {9500, 'c', M(7), Moved(Move::kRoam), 'c'},
                         {9600, 'b', Junk(), kDrop, 'c'},
                     }},
      {"a session restored without its client: the first sender, then the client", 3600s,
       {
           {0, 'j', Junk(), Moved(Move::kFirst, false), 'j'},
           {10, 'j', Junk(), kPassUntrusted, 'j'},
           // An hour's worth of numbers: 256 + 64 * 3600 s = 230,656 at most.
           {20, 'a', M(231000), kDrop, 'j'},
           {30, 'a', M(5000), Moved(Move::kRoam), 'a'},
           {40, 'j', Junk(), kDrop, 'a'},
           {50, 'a', M(5001), kPass, 'a'},
       }},
      {"a new session whose port was hit before its client came", 0ms,
       {
           {0, 'j', M(0), Moved(Move::kFirst, false), 'j'},
           {500, 'j', M(1000), kPassUntrusted, 'j'},
           {600, 'a', M(1), Moved(Move::kRoam), 'a'},
           {700, 'j', M(2000), kDrop, 'a'},
       }},
      {"the old address sends on while the new one does: the replies go back", 0ms,
       clientAtA() + std::vector<Step>{
                         // A source guesses a number ahead of the client's.
                         {300, 'x', M(50), Moved(Move::kRoam), 'x'},
                         {400, 'x', M(51), kPass, 'x'},
                         // The client's next: below the guess, within 1 s of
                         // the move: taken for a late one.
                         {500, 'a', M(4), kPassUntrusted, 'x'},
                         // Its next, later: it still sends.
                         {3500, 'a', M(5), Moved(Move::kBack), 'a'},
                         // Moves by sequence number are off now.
                         {3600, 'x', M(52), kDrop, 'a'},
                         {3700, 'y', M(6), kDrop, 'a'},
                         {3800, 'a', M(6), kPass, 'a'},
                     }},
      {"... also when its numbers go on from the new ones within 7 s", 0ms,
       clientAtA() + std::vector<Step>{
                         {300, 'x', M(4), Moved(Move::kRoam), 'x'},
                         {2000, 'a', M(5), Moved(Move::kBack), 'a'},
                         {2100, 'x', M(6), kDrop, 'a'},
                     }},
      {"the old address back long after a roam is an ordinary roam", 0ms,
       clientAtA() + std::vector<Step>{
                         {300, 'b', M(4), Moved(Move::kRoam), 'b'},
                         {3300, 'b', M(5), kPass, 'b'},
                         {6300, 'b', M(6), kPass, 'b'},
                         {9000, 'a', M(7), Moved(Move::kRoam), 'a'},
                         // Straight back within 7 s, as a source that
                         // guessed low would flip: a claim.
                         {9100, 'b', M(8), Moved(Move::kBack), 'b'},
                     }},
      {"while contested the client still moves after 7 s of silence", 0ms,
       clientAtA() + std::vector<Step>{
                         {300, 'x', M(4), Moved(Move::kRoam), 'x'},
                         {2000, 'a', M(5), Moved(Move::kBack), 'a'},
                         {3000, 'c', M(6), kDrop, 'a'},  // the client at a new address
                         {9100, 'c', M(9), Moved(Move::kSilence), 'c'},
                         {9200, 'c', M(10), kPass, 'c'},
                     }},
  };
  for (const Case& c : cases) run(c);
}

// Once the old address has won back the replies, claims of the client's
// numbers from elsewhere keep moves by sequence number off; 60 s after the
// last one they are on again.
TEST(ProxyRoaming, AContestEndsSixtySecondsAfterTheLastClaim) {
  std::vector<Step> steps = clientAtA() + std::vector<Step>{
                                              {300, 'x', M(4), Moved(Move::kRoam), 'x'},
                                              {2000, 'a', M(5), Moved(Move::kBack), 'a'},
                                          };
  // The client's heartbeat every 3 s, and a claim at 29 s.
  uint64_t seq = 5;
  for (int64_t ms = 5000; ms <= 95000; ms += 3000) {
    steps.push_back({ms, 'a', M(++seq), kPass, 'a'});
    if (ms == 29000) steps.push_back({29001, 'y', M(seq + 1), kDrop, 'a'});
  }
  const Clock::time_point t0 = Clock::now();
  ClientRoaming r(t0);
  bool claimed = false;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.ms) + " ms");
    ClientRoaming::Verdict v =
        r.Observe(source(s.from), reinterpret_cast<const uint8_t*>(s.d.bytes.data()),
                  s.d.bytes.size(), t0 + std::chrono::milliseconds(s.ms));
    EXPECT_EQ(v.forward, s.want.forward);
    EXPECT_STREQ(moveName(v.move), moveName(s.want.move));
    if (s.ms == 2000) {
      EXPECT_TRUE(r.Contested(t0 + 61999ms));
      EXPECT_FALSE(r.Contested(t0 + 62000ms));
    }
    if (s.ms == 29001) {
      claimed = true;
      EXPECT_TRUE(r.Contested(t0 + 89000ms));
      EXPECT_FALSE(r.Contested(t0 + 89001ms));
    }
  }
  EXPECT_TRUE(claimed);
  ClientRoaming::Verdict v = r.Observe(source('b'), reinterpret_cast<const uint8_t*>(M(seq + 1).bytes.data()),
                                       64, t0 + 95100ms);
  EXPECT_STREQ(moveName(v.move), "roam");
}

TEST(ProxyRoaming, EndpointsAreTheSameAddressAndPortOrTheSameLink) {
  const ClientEndpoint a = ClientEndpoint::UDP(ResolveUDP("127.0.0.1:5000"));
  EXPECT_FALSE(ClientEndpoint().valid());
  EXPECT_TRUE(a.valid());
  EXPECT_TRUE(a == ClientEndpoint::UDP(ResolveUDP("127.0.0.1:5000")));
  EXPECT_FALSE(a == ClientEndpoint::UDP(ResolveUDP("127.0.0.1:5001")));
  EXPECT_FALSE(a == ClientEndpoint::UDP(ResolveUDP("127.0.0.2:5000")));
  EXPECT_FALSE(a == ClientEndpoint::UDP(ResolveUDP("[::ffff:127.0.0.1]:5000")));
  EXPECT_TRUE(ClientEndpoint::UDP(ResolveUDP("[::1]:5000")) ==
              ClientEndpoint::UDP(ResolveUDP("[::1]:5000")));
  EXPECT_FALSE(ClientEndpoint::UDP(ResolveUDP("[::1]:5000")) ==
               ClientEndpoint::UDP(ResolveUDP("[::2]:5000")));
  EXPECT_TRUE(ClientEndpoint::Link(7) == ClientEndpoint::Link(7));
  EXPECT_FALSE(ClientEndpoint::Link(7) == ClientEndpoint::Link(8));
  EXPECT_FALSE(ClientEndpoint::Link(0) == ClientEndpoint());
  EXPECT_FALSE(ClientEndpoint::Link(0x0100007f) == a);
}

TEST(ProxyRoaming, NonceReading) {
  quovel::proxy::MoshNonce n;
  const std::string c = MoshDatagram(0x0123456789abcdefULL & ~(uint64_t{1} << 63), false, 24);
  ASSERT_TRUE(quovel::proxy::ReadMoshNonce(reinterpret_cast<const uint8_t*>(c.data()), c.size(), &n));
  EXPECT_FALSE(n.toClient);
  EXPECT_EQ(n.seq, 0x0123456789abcdefULL);
  const std::string s = MoshDatagram(5, true, 100);
  ASSERT_TRUE(quovel::proxy::ReadMoshNonce(reinterpret_cast<const uint8_t*>(s.data()), s.size(), &n));
  EXPECT_TRUE(n.toClient);
  EXPECT_EQ(n.seq, 5u);
  EXPECT_FALSE(quovel::proxy::ReadMoshNonce(reinterpret_cast<const uint8_t*>(s.data()), 23, &n));
}

}  // namespace
