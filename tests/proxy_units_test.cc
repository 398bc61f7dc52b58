// quovel-proxy's small pieces: options, tokens, envelope encoding, the
// request checks, the token bucket, gRPC peer parsing, the --allow networks,
// the log throttle, the public port range, paths in the state directory,
// the watch on lost sessions, the transport in an etcd session record and
// the reading of whole files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "proto/envelope_codec.h"
#include "proto/readers.h"
#include "proxy/allow_list.h"
#include "proxy/envelope.h"
#include "proxy/etcd_records.h"
#include "proxy/grpc_peer.h"
#include "proxy/limits.h"
#include "proxy/log_throttle.h"
#include "proxy/lost_sessions.h"
#include "proxy/options.h"
#include "proxy/peer_routes.h"
#include "proxy/port_range.h"
#include "proxy/read_file.h"
#include "proxy/state_dir.h"
#include "proxy/token.h"
#include "proto/wire.h"
#include "tests/support/file_io.h"

namespace {

using namespace std::chrono_literals;
using namespace quovel::proxy;
using quovel::proto::Request;
using quovel::proto::Response;

TEST(ProxyOptions, ParsesBothFormsAndRefusesBadInput) {
  Options o;
  ASSERT_FALSE(ParseOptions({"--listen=127.0.0.1:7000", "--grpc-listen", "0.0.0.0:7443",
                             "--public-host", "example.test", "--grace=5", "--idle-timeout",
                             "1h30m", "--max-sessions=7", "--max-sessions-per-source", "3",
                             "--session-rate=0.5", "-v"},
                            &o));
  EXPECT_EQ(o.listen, "127.0.0.1:7000");
  EXPECT_EQ(o.grpcListen, "0.0.0.0:7443");
  EXPECT_EQ(o.publicHost, "example.test");
  EXPECT_EQ(o.grace, 5s);
  EXPECT_EQ(o.idleTimeout, 90min);
  EXPECT_EQ(o.maxSessions, 7);
  EXPECT_EQ(o.maxSessionsPerSource, 3);
  EXPECT_DOUBLE_EQ(o.sessionRate, 0.5);
  EXPECT_TRUE(o.debug);
  // The range Mosh firewall rules already allow, unless told otherwise.
  EXPECT_EQ(o.publicPortLow, 60000);
  EXPECT_EQ(o.publicPortHigh, 61000);
  ASSERT_FALSE(ParseOptions({"--listen=:1", "--public-ports", "40000-40999"}, &o));
  EXPECT_EQ(o.publicPortLow, 40000);
  EXPECT_EQ(o.publicPortHigh, 40999);
  // Sessions are kept only when asked to; the drain is a flag.
  EXPECT_TRUE(o.stateDir.empty());
  EXPECT_FALSE(o.drainOnExit);
  ASSERT_FALSE(ParseOptions({"--listen=:1", "--state-dir", "/var/lib/q", "--drain-on-exit"}, &o));
  EXPECT_EQ(o.stateDir, "/var/lib/q");
  EXPECT_TRUE(o.drainOnExit);

  Options h;
  ASSERT_FALSE(ParseOptions({"-h"}, &h));
  EXPECT_TRUE(h.help);
  // A bind address: with or without a port (which the public ports ignore).
  for (const char* bind : {"127.0.0.1", "::1", "[::1]", "0.0.0.0:0", "[::]:5000", "host.test"}) {
    Options b;
    EXPECT_FALSE(ParseOptions({"--listen=:1", std::string("--public-bind=") + bind}, &b)) << bind;
    EXPECT_EQ(b.publicBind, bind);
  }
  // --version needs nothing else either.
  Options v;
  ASSERT_FALSE(ParseOptions({"--version"}, &v));
  EXPECT_TRUE(v.version);
  EXPECT_FALSE(v.help);
  // 0 turns the idle expiry off.
  Options never;
  ASSERT_FALSE(ParseOptions({"--listen=:1", "--idle-timeout=0"}, &never));
  EXPECT_EQ(never.idleTimeout, 0ms);

  const std::vector<std::vector<std::string>> bad = {
      {},                                                   // nothing to serve
      {"--listen"},                                         // value missing
      {"--listen=:1", "--bogus=1"},                         // unknown option
      {"--listen=:1", "stray"},                             // not an option
      {"--listen=:1", "--max-sessions=-1"},                 // negative
      {"--listen=:1", "--max-sessions=12x"},                // not a number
      {"--listen=:1", "--grace=soon"},                      // not a duration
      {"--grpc-listen=:1", "--tls-cert=c.pem"},             // key missing
      {"--listen=:1", "--tls-cert=c.pem", "--tls-key=k"},   // TLS without gRPC
      {"--listen=:1", "--log-level=loud"},
      {"--listen=:1", "--allow=10.0.0.0/33"},               // bad network
      {"--listen=:1", "--allow"},                           // value missing
      {"--grpc-listen=:1", "--tls-client-ca=ca.pem"},       // mTLS without TLS
      {"--listen=:1", "--public-ports=61000-60000"},        // reversed
      {"--listen=:1", "--public-ports"},                    // value missing
      {"--listen=:1", "--state-dir="},                      // empty directory
      {"--listen=:1", "--state-dir"},                       // value missing
      {"--listen=:1", "--drain-on-exit=yes"},               // a flag takes no value
      {"--listen=:1", "--drain-on-exit"},                   // nothing kept to drain
      {"--listen=:1", "--public-bind=127.0.0.1:70000"},     // port above 65535
      {"--listen=:1", "--public-bind=[::1]:http"},          // port not a number
      {"--version=1"},                                      // a flag takes no value
  };
  for (const auto& args : bad) {
    Options x;
    std::string joined;
    for (auto& a : args) joined += a + " ";
    EXPECT_TRUE(ParseOptions(args, &x)) << "accepted: " << joined;
  }
}

TEST(ProxyOptions, Durations) {
  struct Case {
    const char* text;
    long long ms;  // -1: invalid
  } cases[] = {{"90", 90000},  {"1.5", 1500},   {"500ms", 500}, {"30s", 30000},
               {"10m", 600000}, {"1h", 3600000}, {"1m30s", 90000}, {"", -1},
               {"s", -1},      {"5x", -1},      {"-3", -1},     {"5 s", -1}};
  for (auto& tc : cases) {
    std::chrono::milliseconds d{};
    quovel::Err e = ParseDuration(tc.text, &d);
    if (tc.ms < 0) {
      EXPECT_TRUE(e) << tc.text;
    } else {
      EXPECT_FALSE(e) << tc.text << ": " << e.Text();
      EXPECT_EQ(d.count(), tc.ms) << tc.text;
    }
  }
}

TEST(ProxyToken, FormPortAndComparison) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = NewToken(40123);
    ASSERT_EQ(t.size(), 6 + 32u) << t;
    EXPECT_EQ(t.substr(0, 6), "40123.");
    EXPECT_EQ(TokenPort(t), 40123);
    EXPECT_TRUE(seen.insert(t).second) << "repeated token " << t;
  }
  EXPECT_EQ(TokenPort("7000"), 7000);
  for (const char* badToken : {"", ".abc", "x1.abc", "0.abc", "65536.abc", "123456.a", "-1.a"}) {
    EXPECT_EQ(TokenPort(badToken), -1) << badToken;
  }
  std::string t = NewToken(1);
  std::string u = t;
  u.back() = u.back() == 'a' ? 'b' : 'a';
  EXPECT_TRUE(TokensEqual(t, t));
  EXPECT_FALSE(TokensEqual(t, u));
  EXPECT_FALSE(TokensEqual(t, t.substr(0, t.size() - 1)));
  EXPECT_FALSE(TokensEqual(t, ""));
}

TEST(ProxyEnvelope, DataEnvelopeMatchesTheSchemaEncoding) {
  uint8_t buf[quovel::proto::kDatagramSize];
  for (size_t n : {0u, 1u, 3u, 127u, 128u, 300u, 2036u, 2037u}) {
    std::string payload(n, '\0');
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7);
    size_t len = EncodeDataEnvelope(reinterpret_cast<const uint8_t*>(payload.data()), n, buf);
    quovel::proto::ProxyDataResponse d;
    d.set_message(payload);
    Response r;
    r.set_magic(4242);
    r.set_type(Response::PROXY_DATA);
    r.set_message(d.SerializeAsString());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), r.SerializeAsString()) << n;
    EXPECT_LE(len, quovel::proto::kDatagramSize);
  }
  EXPECT_EQ(EncodeDataEnvelope(buf, 3, buf), 12u);
  // The largest datagram carried fills quovel's receive buffer exactly.
  EXPECT_EQ(quovel::proto::codec::DataResponseSize(kMaxCarried), quovel::proto::kDatagramSize);
  uint8_t big[kMaxCarried + 1] = {};
  EXPECT_EQ(EncodeDataEnvelope(big, kMaxCarried + 1, buf), 0u);
  uint8_t abc[] = {'a', 'b', 'c'};
  size_t len = EncodeDataEnvelope(abc, 3, buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len),
            std::string("\x08\x92\x21\x10\x02\x1a\x05\x0a\x03" "abc", 12));
}

TEST(ProxyEnvelope, RepliesDecodeAsQuovelReadsThem) {
  Response r;
  ASSERT_TRUE(quovel::proto::ParseResponse(CloseEnvelope(), &r));
  EXPECT_EQ(CloseEnvelope(), std::string("\x08\x92\x21\x10\x03", 5));

  ASSERT_TRUE(quovel::proto::ParseResponse(NewSessionEnvelope("192.0.2.1", 40123, "40123.ab"), &r));
  EXPECT_EQ(quovel::proto::GetType(r), Response::NEW_SESSION);
  quovel::proto::NewSessionResponse ns;
  ASSERT_TRUE(ns.ParseFromString(r.message()));
  EXPECT_EQ(ns.client_addr().host(), "192.0.2.1");
  EXPECT_EQ(ns.client_addr().port(), 40123u);
  EXPECT_EQ(ns.session_token(), "40123.ab");

  ASSERT_TRUE(quovel::proto::ParseResponse(
      ErrorEnvelope(quovel::proto::ErrorResponse::UNAVAILABLE, "wait", 3), &r));
  EXPECT_EQ(r.magic(), 4242);
  EXPECT_EQ(quovel::proto::GetType(r), Response::ERROR);
  quovel::proto::ErrorResponse er;
  ASSERT_TRUE(er.ParseFromString(r.message()));
  EXPECT_EQ(er.code(), quovel::proto::ErrorResponse::UNAVAILABLE);
  EXPECT_EQ(er.retry_after_seconds(), 3u);
  EXPECT_EQ(er.message(), "wait");
}

TEST(ProxyEnvelope, RequestChecks) {
  struct Case {
    const char* name;
    std::string bytes;
    EnvelopeCheck want;
  } cases[] = {
      {"session request", std::string("\x08\x92\x21\x10\x00\x1a\x00", 7), EnvelopeCheck::kOk},
      {"keepalive", std::string("\x08\x92\x21\x10\x01", 5), EnvelopeCheck::kOk},
      {"close", std::string("\x08\x92\x21\x10\x02\x22\x01x", 8), EnvelopeCheck::kOk},
      {"empty", "", EnvelopeCheck::kBadMagic},
      {"magic 4243", std::string("\x08\x93\x21\x10\x01", 5), EnvelopeCheck::kBadMagic},
      {"type 7", std::string("\x08\x92\x21\x10\x07", 5), EnvelopeCheck::kBadType},
      {"runs past the end", std::string("\x08\x92\x21\x1a\x05\x0a\x03\x61", 8),
       EnvelopeCheck::kGarbage},
      {"bad varint", std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11),
       EnvelopeCheck::kGarbage},
  };
  Request req;
  for (auto& tc : cases) {
    EXPECT_EQ(DecodeRequest(reinterpret_cast<const uint8_t*>(tc.bytes.data()), tc.bytes.size(),
                            &req),
              tc.want)
        << tc.name;
  }
}

TEST(ProxyLimits, TokenBucketRefillsAtItsRate) {
  using Clock = TokenBucket::Clock;
  TokenBucket b(2, 3);  // 2 per second, burst 3
  auto t0 = Clock::now() + 1h;  // past construction: the bucket is full
  EXPECT_TRUE(b.Take(t0));
  EXPECT_TRUE(b.Take(t0));
  EXPECT_TRUE(b.Take(t0));
  EXPECT_FALSE(b.Take(t0));
  EXPECT_FALSE(b.Take(t0 + 400ms));
  EXPECT_TRUE(b.Take(t0 + 600ms));  // 1.2 tokens came back
  EXPECT_FALSE(b.Take(t0 + 700ms));
  EXPECT_TRUE(b.Take(t0 + 1h));
  TokenBucket unlimited(0, 0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(unlimited.Take(t0));
}

TEST(ProxyPortRange, ParsesLowHighAndRefusesBadRanges) {
  struct Case {
    const char* text;
    int low, high;      // 0: refused
    const char* error;  // part of the refusal
  } cases[] = {
      {"60000-61000", 60000, 61000, nullptr},
      {"1-65535", 1, 65535, nullptr},
      {"7000-7000", 7000, 7000, nullptr},
      {"61000-60000", 0, 0, "LOW is above HIGH"},
      {"0-100", 0, 0, "1 to 65535"},
      {"100-65536", 0, 0, "1 to 65535"},
      {"60000", 0, 0, "want LOW-HIGH"},
      {"", 0, 0, "want LOW-HIGH"},
      {"-5", 0, 0, "want LOW-HIGH"},
      {"5-", 0, 0, "want LOW-HIGH"},
      {"1-2-3", 0, 0, "1 to 65535"},
      {"a-b", 0, 0, "1 to 65535"},
      {"+1-2", 0, 0, "1 to 65535"},
      {" 1-2", 0, 0, "1 to 65535"},
      {"0001-00002", 1, 2, nullptr},
      {"123456-123457", 0, 0, "1 to 65535"},
  };
  for (const auto& tc : cases) {
    int low = -1, high = -1;
    quovel::Err e = ParsePortRange(tc.text, &low, &high);
    if (tc.low == 0) {
      ASSERT_TRUE(e) << "accepted \"" << tc.text << "\"";
      EXPECT_NE(e.Text().find("--public-ports"), std::string::npos) << e.Text();
      EXPECT_NE(e.Text().find(tc.error), std::string::npos) << e.Text();
      EXPECT_EQ(low, -1) << tc.text;
    } else {
      ASSERT_FALSE(e) << tc.text << ": " << e.Text();
      EXPECT_EQ(low, tc.low) << tc.text;
      EXPECT_EQ(high, tc.high) << tc.text;
    }
  }
}

TEST(ProxyPortRange, HandsOutEachPortOnceAndFreedPortsLast) {
  PortRange r(100, 104, 102);
  EXPECT_EQ(r.FreeCount(), 5u);
  // From the starting port round the range, each port once.
  std::vector<int> got;
  for (int i = 0; i < 5; ++i) got.push_back(r.Take());
  EXPECT_EQ(got, (std::vector<int>{102, 103, 104, 100, 101}));
  EXPECT_EQ(r.Take(), 0) << "a port handed out twice";
  EXPECT_EQ(r.FreeCount(), 0u);

  // Freed ports come back in the order they were freed.
  r.Release(104);
  r.Release(100);
  r.Release(104);  // twice: still one free port
  EXPECT_EQ(r.FreeCount(), 2u);
  EXPECT_EQ(r.Take(), 104);
  EXPECT_EQ(r.Take(), 100);
  EXPECT_EQ(r.Take(), 0);

  // A port freed while others are free waits behind them.
  PortRange q(10, 14, 10);
  int a = q.Take(), b = q.Take();
  q.Release(a);
  EXPECT_EQ(q.Take(), 12);
  EXPECT_EQ(q.Take(), 13);
  EXPECT_EQ(q.Take(), 14);
  EXPECT_EQ(q.Take(), a);
  EXPECT_EQ(q.Take(), 0);
  q.Release(b);
  EXPECT_EQ(q.Take(), b);
}

TEST(ProxyPortRange, ClaimTakesAGivenPortInsideOrOutsideTheRange) {
  PortRange r(100, 103, 100);
  EXPECT_TRUE(r.Claim(101));        // free and in the range
  EXPECT_FALSE(r.Claim(101));       // already taken
  EXPECT_TRUE(r.Claim(5000));       // outside the range
  EXPECT_FALSE(r.Claim(5000));
  EXPECT_EQ(r.FreeCount(), 3u);     // ports outside do not count
  EXPECT_EQ(r.Take(), 100);
  EXPECT_EQ(r.Take(), 102) << "a claimed port was handed out";
  EXPECT_FALSE(r.Claim(102)) << "a port handed out was claimed";
  EXPECT_EQ(r.Take(), 103);
  EXPECT_EQ(r.Take(), 0);

  // Given back, a claimed port is free again; one outside is forgotten.
  r.Release(101);
  r.Release(5000);
  EXPECT_TRUE(r.Claim(5000));
  EXPECT_EQ(r.FreeCount(), 1u);
  EXPECT_EQ(r.Take(), 101);
  EXPECT_EQ(r.Take(), 0);

  // Claimed and given back before the queue reached it: handed out once.
  PortRange s(1, 3, 1);
  EXPECT_TRUE(s.Claim(2));
  s.Release(2);
  std::multiset<int> all;
  for (int p; (p = s.Take()) != 0;) all.insert(p);
  EXPECT_EQ(all, (std::multiset<int>{1, 2, 3}));
}

// A jump moves the head among the ports never handed out, and only there:
// freed ports keep waiting behind all of them, and every port is still
// handed out once.
TEST(ProxyPortRange, JumpMovesAmongUnusedPortsOnly) {
  PortRange r(100, 109, 100);
  EXPECT_EQ(r.Take(), 100);
  EXPECT_EQ(r.Take(), 101);
  r.Release(100);  // queued behind 102..109
  r.JumpBy(3);     // of the 8 unused ones (102..109), the head moves by 3
  EXPECT_EQ(r.Take(), 105);
  EXPECT_EQ(r.Take(), 106);
  EXPECT_TRUE(r.Claim(108));  // claimed while queued: skipped later
  std::vector<int> rest;
  for (int p; (p = r.Take()) != 0;) rest.push_back(p);
  EXPECT_EQ(rest, (std::vector<int>{107, 109, 102, 103, 104, 100}));

  // Once every port was handed out, only freed ports are left: a jump
  // keeps their order.
  r.Release(104);
  r.Release(102);
  r.Release(109);
  r.JumpBy(1);
  r.Jump();
  EXPECT_EQ(r.Take(), 104);
  EXPECT_EQ(r.Take(), 102);
  EXPECT_EQ(r.Take(), 109);
  EXPECT_EQ(r.Take(), 0);
}

// Random jumps in a larger range: no port twice, none lost, and the
// instance really leaves the stretch it was in (two instances walking one
// range side by side part ways).
TEST(ProxyPortRange, RandomJumpsHandOutEveryPortOnce) {
  PortRange r(20000, 20999, 20000);
  std::set<int> seen;
  int sequential = 0, prev = 0;
  for (int i = 0; i < 1000; ++i) {
    if (i % 10 == 0) r.Jump();
    const int p = r.Take();
    ASSERT_NE(p, 0) << "range ran out after " << i;
    EXPECT_TRUE(seen.insert(p).second) << "port " << p << " handed out twice";
    if (i % 10 == 0 && p == prev + 1) ++sequential;
    prev = p;
  }
  EXPECT_EQ(r.Take(), 0);
  EXPECT_EQ(seen.size(), 1000u);
  // 99 jumps that all happened to land on the next port: never by chance.
  EXPECT_LT(sequential, 20) << "jumps do not move the head";
}

// gRPC's peer text becomes the address as the datagram side logs it, and
// the host that --allow and the per-source limit look at.
TEST(ProxyGRPCPeer, AddressAndHostOfPeerText) {
  struct Case {
    const char* peer;
    const char* address;
    const char* host;
  } cases[] = {
      {"ipv4:127.0.0.1:5000", "127.0.0.1:5000", "127.0.0.1"},
      {"ipv4:203.0.113.7:58310", "203.0.113.7:58310", "203.0.113.7"},
      {"ipv6:[::1]:5000", "[::1]:5000", "::1"},
      {"ipv6:%5B::1%5D:35982", "[::1]:35982", "::1"},
      {"ipv6:%5B2001:db8::1%5D:443", "[2001:db8::1]:443", "2001:db8::1"},
      {"ipv6:%5b2001:db8::1%5d:443", "[2001:db8::1]:443", "2001:db8::1"},
      {"ipv6:%5Bfe80::1%25eth0%5D:22", "[fe80::1%eth0]:22", "fe80::1%eth0"},
      {"ipv6:%5B::ffff:10.1.2.3%5D:7", "[::ffff:10.1.2.3]:7", "::ffff:10.1.2.3"},
      // Not an escape: left as it is.
      {"ipv6:%5B::1%5D:5%", "[::1]:5%", "::1"},
      {"ipv6:%zz", "%zz", "%zz"},
      // Other kinds of peer are shown as gRPC gives them.
      {"unix:/run/quovel.sock", "unix:/run/quovel.sock", "unix"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PeerAddress(c.peer), c.address) << c.peer;
    EXPECT_EQ(PeerHost(c.peer), c.host) << c.peer;
  }
}

TEST(ProxyOptions, AllowAndClientCA) {
  Options o;
  ASSERT_FALSE(ParseOptions({"--grpc-listen=:1", "--tls-cert=c", "--tls-key=k",
                             "--tls-client-ca", "ca.pem", "--allow=10.0.0.0/8,::1",
                             "--allow", "192.0.2.7"},
                            &o));
  EXPECT_EQ(o.tlsClientCA, "ca.pem");
  EXPECT_EQ(o.allow.String(), "10.0.0.0/8, ::1/128, 192.0.2.7/32");

  Options none;
  ASSERT_FALSE(ParseOptions({"--listen=:1"}, &none));
  EXPECT_TRUE(none.allow.empty());
  EXPECT_EQ(none.tlsClientCA, "");

  quovel::Err e = ParseOptions({"--listen=:1", "--allow=10.0.0.0/8,nope"}, &o);
  EXPECT_EQ(e.Text(),
            "invalid value \"10.0.0.0/8,nope\" for --allow: \"nope\" is not an IP address or "
            "network (CIDR)");
}

// Parsing: what each --allow value becomes, or why it is refused.
TEST(ProxyAllowList, Parsing) {
  struct Case {
    const char* text;
    const char* want;  // the normalised list, or the error text
    bool ok;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", true},
      {"10.1.2.3/8", "10.0.0.0/8", true},  // host bits dropped
      {"192.0.2.7", "192.0.2.7/32", true},
      {"0.0.0.0/0", "0.0.0.0/0", true},
      {"172.16.5.4/12", "172.16.0.0/12", true},
      {"2001:db8::1/32", "2001:db8::/32", true},
      {"2001:db8:abcd:1234::/61", "2001:db8:abcd:1230::/61", true},
      {"::1", "::1/128", true},
      {"::/0", "::/0", true},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", true},  // IPv4-mapped = IPv4
      {"::ffff:192.0.2.7", "192.0.2.7/32", true},
      {"::ffff:0.0.0.0/95", "::fffe:0:0/95", true},  // wider than the mapped block
      {" 10.0.0.0/8 , 2001:db8::/32", "10.0.0.0/8, 2001:db8::/32", true},
      {"", "empty network in \"\"", false},
      {"10.0.0.0/8,", "empty network in \"10.0.0.0/8,\"", false},
      {",10.0.0.0/8", "empty network in \",10.0.0.0/8\"", false},
      {"10.0.0.0/33", "bad prefix length in \"10.0.0.0/33\": want 0 to 32", false},
      {"::/129", "bad prefix length in \"::/129\": want 0 to 128", false},
      {"10.0.0.0/", "bad prefix length in \"10.0.0.0/\": want 0 to 32", false},
      {"10.0.0.0/-1", "bad prefix length in \"10.0.0.0/-1\": want 0 to 32", false},
      {"10.0.0.0/+8", "bad prefix length in \"10.0.0.0/+8\": want 0 to 32", false},
      {"10.0.0.0/0008", "bad prefix length in \"10.0.0.0/0008\": want 0 to 32", false},
      {"10.0.0.0/8/8", "bad prefix length in \"10.0.0.0/8/8\": want 0 to 32", false},
      {"10.0.0/8", "\"10.0.0/8\" is not an IP address or network (CIDR)", false},
      {"256.0.0.1", "\"256.0.0.1\" is not an IP address or network (CIDR)", false},
      {"example.com", "\"example.com\" is not an IP address or network (CIDR)", false},
      {"[::1]", "\"[::1]\" is not an IP address or network (CIDR)", false},
      {"fe80::1%eth0", "\"fe80::1%eth0\" is not an IP address or network (CIDR)", false},
  };
  for (const Case& c : cases) {
    AllowList a;
    quovel::Err e = a.Add(c.text);
    if (c.ok) {
      EXPECT_FALSE(e) << c.text << ": " << e.Text();
      EXPECT_EQ(a.String(), c.want) << c.text;
    } else {
      EXPECT_EQ(e.Text(), c.want) << c.text;
      EXPECT_TRUE(a.empty()) << c.text << " left " << a.String();
    }
  }
  // A bad value adds nothing, also not the good entries before the bad one.
  AllowList a;
  ASSERT_FALSE(a.Add("192.0.2.0/24"));
  EXPECT_TRUE(a.Add("10.0.0.0/8,bad"));
  EXPECT_EQ(a.String(), "192.0.2.0/24");
}

// Matching: which peers a list lets open sessions.
TEST(ProxyAllowList, Matching) {
  AllowList a;
  ASSERT_FALSE(a.Add("10.0.0.0/8,192.0.2.7,172.16.0.0/12"));
  ASSERT_FALSE(a.Add("2001:db8::/32"));
  ASSERT_FALSE(a.Add("::1,fe80::/10,198.51.100.128/25"));
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"10.0.0.0", true},          {"10.255.255.255", true},
      {"11.0.0.0", false},         {"9.255.255.255", false},
      {"192.0.2.7", true},         {"192.0.2.6", false},
      {"192.0.2.8", false},        {"172.16.0.1", true},
      {"172.31.255.255", true},    {"172.32.0.0", false},
      {"172.15.255.255", false},   {"198.51.100.128", true},
      {"198.51.100.255", true},    {"198.51.100.127", false},
      {"127.0.0.1", false},        {"2001:db8::1", true},
      {"2001:db8:ffff::", true},   {"2001:db9::", false},
      {"2001:db7:ffff::", false},  {"::1", true},
      {"::2", false},              {"fe80::1", true},
      {"fe80::1%eth0", true},      {"febf::1", true},
      {"fec0::1", false},
      // IPv4 peers on an IPv6 socket match the IPv4 networks, not the IPv6 ones.
      {"::ffff:10.1.2.3", true},   {"::ffff:127.0.0.1", false},
      {"::ffff:192.0.2.7", true},  {"::a01:203", false},  // IPv4-compatible: not mapped
      {"", false},                 {"localhost", false},
      {"unix:/run/x", false},      {"10.1.2.3:5000", false},
  };
  for (const Case& c : cases) EXPECT_EQ(a.Allows(c.host), c.allowed) << c.host;

  // An IPv6 network written in its mapped form matches IPv4 peers.
  AllowList mapped;
  ASSERT_FALSE(mapped.Add("::ffff:127.0.0.0/104"));
  EXPECT_TRUE(mapped.Allows("127.0.0.1"));
  EXPECT_TRUE(mapped.Allows("::ffff:127.9.9.9"));
  EXPECT_FALSE(mapped.Allows("128.0.0.1"));

  // 0.0.0.0/0 is every IPv4 peer (mapped ones too), ::/0 every IPv6 one.
  AllowList all4, all6;
  ASSERT_FALSE(all4.Add("0.0.0.0/0"));
  ASSERT_FALSE(all6.Add("::/0"));
  EXPECT_TRUE(all4.Allows("203.0.113.9"));
  EXPECT_TRUE(all4.Allows("::ffff:203.0.113.9"));
  EXPECT_FALSE(all4.Allows("2001:db8::1"));
  EXPECT_TRUE(all6.Allows("2001:db8::1"));
  EXPECT_FALSE(all6.Allows("203.0.113.9"));

  // No --allow: everyone, even a peer without an IP address.
  AllowList empty;
  EXPECT_TRUE(empty.Allows("203.0.113.9"));
  EXPECT_TRUE(empty.Allows("unix:/run/x"));
}

// A file in the state directory has one slash before its name, also when
// the directory is the root.
TEST(ProxyStateDir, FileNamesJoinWithOneSlash) {
  struct Case {
    const char* dir;
    const char* want;
  } cases[] = {
      {"/", "/sessions.db"},
      {"/var/lib/quovel-proxy", "/var/lib/quovel-proxy/sessions.db"},
      {"state", "state/sessions.db"},
      {".", "./sessions.db"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StateDir::Join(c.dir, "sessions.db"), c.want) << c.dir;
  }
}

TEST(ProxyLogThrottle, OneLinePerIntervalWithTheHeldBackCount) {
  using Clock = LogThrottle::Clock;
  LogThrottle t(10s);
  const auto t0 = Clock::now();
  struct Step {
    std::chrono::milliseconds at;
    bool pass;
    uint64_t held;  // when it passes
  } steps[] = {
      {0ms, true, 0},     {1ms, false, 0},     {9999ms, false, 0},
      {10000ms, true, 2}, {10001ms, false, 0}, {25000ms, true, 1},
      {35000ms, true, 0},
  };
  for (const Step& s : steps) {
    uint64_t held = 99;
    EXPECT_EQ(t.Pass(t0 + s.at, &held), s.pass) << s.at.count();
    if (s.pass) {
      EXPECT_EQ(held, s.held) << s.at.count();
    }
  }
}

// The same unknown token, every 10 s (quovel's keepalive): nothing for the
// whole window, then CLOSE_SESSION, at most once a second. A silence
// longer than the gap starts the watch afresh. Empty and overlong tokens
// are never watched.
TEST(ProxyLostSessions, TellsOnlyATokenThatKeptComingForTheWindow) {
  using V = LostSessions::Verdict;
  using Clock = LostSessions::Clock;
  LostSessions lost;  // 5 min window, 60 s gap, one reply a second
  const auto t0 = Clock::now();
  for (auto at = 0s; at < 300s; at += 10s) {
    ASSERT_EQ(lost.Seen("60123.lost", t0 + at), V::kQuiet) << at.count();
  }
  EXPECT_EQ(lost.Seen("60123.lost", t0 + 300s), V::kTellFirst);
  EXPECT_EQ(lost.Seen("60123.lost", t0 + 300s + 999ms), V::kQuiet) << "one reply a second";
  EXPECT_EQ(lost.Seen("60123.lost", t0 + 301s), V::kTell);
  EXPECT_EQ(lost.Seen("60123.lost", t0 + 301s + 500ms), V::kQuiet);

  // Seen, silent for 61 s, then coming again: the window starts anew.
  EXPECT_EQ(lost.Seen("60124.gap", t0), V::kQuiet);
  EXPECT_EQ(lost.Seen("60124.gap", t0 + 200s), V::kQuiet);  // a gap: counts from here
  for (auto at = 210s; at < 500s; at += 10s) {
    ASSERT_EQ(lost.Seen("60124.gap", t0 + at), V::kQuiet) << at.count();
  }
  EXPECT_EQ(lost.Seen("60124.gap", t0 + 500s), V::kTellFirst);
  // A token that was told and then fell silent starts over as well.
  EXPECT_EQ(lost.Seen("60123.lost", t0 + 400s), V::kQuiet);

  // Exactly 60 s apart is no gap yet.
  EXPECT_EQ(lost.Seen("60125.edge", t0), V::kQuiet);
  for (auto at = 60s; at < 300s; at += 60s) {
    ASSERT_EQ(lost.Seen("60125.edge", t0 + at), V::kQuiet);
  }
  EXPECT_EQ(lost.Seen("60125.edge", t0 + 300s), V::kTellFirst);

  const size_t before = lost.Size();
  EXPECT_EQ(lost.Seen("", t0), V::kQuiet);
  EXPECT_EQ(lost.Seen(std::string(LostSessions::kMaxToken + 1, 'x'), t0), V::kQuiet);
  EXPECT_EQ(lost.Size(), before) << "an empty or overlong token was remembered";
}

// A flood of distinct junk tokens fills the table and no more: the lost
// session already watched keeps its watch and is told in time; once the
// junk falls silent for the gap, its room goes to new tokens.
TEST(ProxyLostSessions, BoundedUnderAFloodOfJunkTokens) {
  using V = LostSessions::Verdict;
  using Clock = LostSessions::Clock;
  LostSessions::Config cfg;
  cfg.capacity = 1000;
  LostSessions lost(cfg);
  const auto t0 = Clock::now();
  EXPECT_EQ(lost.Seen("60123.lost", t0), V::kQuiet);
  uint64_t junk = 0;
  for (auto at = 0s; at < 300s; at += 10s) {
    // 2,000 new junk tokens every 10 s, each seen once.
    for (int i = 0; i < 2000; ++i) {
      ASSERT_EQ(lost.Seen("junk-" + std::to_string(junk++), t0 + at), V::kQuiet);
    }
    ASSERT_LE(lost.Size(), cfg.capacity);
    if (at > 0s) {
      ASSERT_EQ(lost.Seen("60123.lost", t0 + at), V::kQuiet);
    }
  }
  EXPECT_EQ(lost.Size(), cfg.capacity);
  EXPECT_GT(lost.Unwatched(), 0u);
  EXPECT_EQ(lost.Seen("60123.lost", t0 + 300s), V::kTellFirst)
      << "the flood pushed the lost session out";

  // The junk of the last 60 s is still fresh: no room yet.
  EXPECT_EQ(lost.Seen("60200.new", t0 + 310s), V::kQuiet);
  EXPECT_EQ(lost.Seen("60200.new", t0 + 320s), V::kQuiet);
  const uint64_t unwatched = lost.Unwatched();
  // Once it is all older than the gap, new tokens are watched again.
  EXPECT_EQ(lost.Seen("60201.new", t0 + 400s), V::kQuiet);
  EXPECT_EQ(lost.Unwatched(), unwatched);
  EXPECT_LE(lost.Size(), 2u);
}

TEST(ProxyEtcdRecords, SessionRecordKeepsTheTransportAndRefusesUnknownOnes) {
  StoredSession row;
  row.port = 4711;
  row.tokenHash[0] = 0xab;
  row.source = "127.0.0.1";
  row.createdMs = 1000;
  row.lastActiveMs = 2000;
  for (Transport t : {Transport::kUDP, Transport::kGRPC}) {
    row.transport = t;
    const std::string text = EncodeSessionRecord(row, "10.0.0.1");
    EXPECT_EQ(RecordField(text, "via"), TransportName(t));
    StoredSession back;
    std::string slot;
    ASSERT_EQ(DecodeSessionRecord(text, row.port, &back, &slot), "") << text;
    EXPECT_EQ(back.transport, t) << text;
  }
  row.transport = Transport::kUDP;
  const std::string udp = EncodeSessionRecord(row, "10.0.0.1");
  ASSERT_NE(udp.find(" via=udp "), std::string::npos) << udp;
  for (const char* via : {"tcp", "UDP", "grpcs", ""}) {
    std::string text = udp;
    text.replace(text.find(" via=udp "), 9, std::string(" via=") + via + " ");
    StoredSession back;
    std::string slot;
    EXPECT_EQ(DecodeSessionRecord(text, row.port, &back, &slot),
              std::string("unknown transport \"") + via + "\"")
        << text;
  }
}

// TLS material is read whole, and a file that cannot be read says why, with
// the system's reason: a missing file, and a directory (which opens, but
// does not read).
TEST(ProxyReadFile, WholeFileOrTheSystemsReason) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/proxy_units_read_file." + std::to_string(::getpid());
  std::string big(10000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  ASSERT_TRUE(quovel::test::WriteFile(path, big));
  std::string got;
  EXPECT_FALSE(ReadFile(path, &got));
  EXPECT_EQ(got, big);
  ::unlink(path.c_str());

  struct Case {
    const char* name;
    std::string path;
    int errnum;
    std::string text;
  } cases[] = {
      {"missing", path, ENOENT, "open " + path + ": " + quovel::ErrnoText(ENOENT)},
      {"directory", dir, EISDIR, "read " + dir + ": " + quovel::ErrnoText(EISDIR)},
  };
  for (const Case& c : cases) {
    quovel::Err e = ReadFile(c.path, &got);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.Errno(), c.errnum) << c.name;
    EXPECT_EQ(e.Text(), c.text) << c.name;
  }
}

// The fleet's routes, from what the watches saw: a session of another
// slot goes to its owner's peer address only when the slot has an owner
// other than this instance and that owner has a peer address; the own
// slot's sessions and ports without a record are never routed.
TEST(PeerRoutes, ASessionGoesToItsSlotsOwnersPeerAddress) {
  using Kind = quovel::proxy::PeerRoutes::Route::Kind;
  auto member = [](const std::string& peer) {
    quovel::proxy::MemberRecord m;
    m.peer = peer;
    m.slot = "x";
    return quovel::proxy::EncodeMemberRecord(m);
  };
  quovel::proxy::PeerRoutes r("me", "192.0.2.1");
  r.ResetSessions({{7001, "192.0.2.1"}, {7002, "192.0.2.2"}, {7003, "192.0.2.3"},
                   {7004, "192.0.2.4"}, {7005, "192.0.2.5"}, {7006, "192.0.2.6"}});
  r.ResetSlots({{"192.0.2.1", "me"}, {"192.0.2.2", "b"}, {"192.0.2.4", "me"},
                {"192.0.2.5", "c restarting"}, {"192.0.2.6", "d"}});
  r.ResetMembers({{"me", member("10.0.0.1:7443")}, {"b", member("10.0.0.2:7443")},
                  {"c", member("10.0.0.3:7443")}, {"d", member("")}});
  struct Case {
    int port;
    Kind kind;
    std::string peer;
  } cases[] = {
      {7001, Kind::kNone, ""},              // the own slot
      {7002, Kind::kPeer, "10.0.0.2:7443"}, // another's
      {7003, Kind::kWait, ""},              // a slot nobody holds
      {7004, Kind::kWait, ""},              // claimed here, not taken over yet
      {7005, Kind::kPeer, "10.0.0.3:7443"}, // its owner restarts
      {7006, Kind::kWait, ""},              // an owner without a peer listener
      {7999, Kind::kNone, ""},              // no record
  };
  for (const Case& c : cases) {
    quovel::proxy::PeerRoutes::Route got = r.Find(c.port);
    EXPECT_EQ(got.kind, c.kind) << c.port;
    EXPECT_EQ(got.peer, c.peer) << c.port;
  }
  EXPECT_TRUE(r.PortHeld(7002));
  EXPECT_FALSE(r.PortHeld(7001));
  EXPECT_TRUE(r.SlotHasSessions("192.0.2.3"));
  // Changes: b's member goes, its slot moves to c, a record is deleted and
  // one of the own slot arrives.
  r.MemberChanged("b", nullptr);
  EXPECT_EQ(r.Find(7002).kind, Kind::kWait);
  const std::string toC = "c";
  r.SlotChanged("192.0.2.2", &toC);
  EXPECT_EQ(r.Find(7002).peer, "10.0.0.3:7443");
  r.SlotChanged("192.0.2.2", nullptr);
  EXPECT_EQ(r.Find(7002).kind, Kind::kWait);
  r.SessionChanged(7003, "");
  EXPECT_EQ(r.Find(7003).kind, Kind::kNone);
  EXPECT_FALSE(r.SlotHasSessions("192.0.2.3"));
  r.SessionChanged(7010, "192.0.2.1");
  EXPECT_FALSE(r.PortHeld(7010));
  r.SessionChanged(7010, "192.0.2.6");
  EXPECT_TRUE(r.PortHeld(7010));
}

}  // namespace
