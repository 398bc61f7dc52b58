// quovel-proxy's small pieces: options, tokens, envelope encoding, the
// request checks, the token bucket and gRPC peer parsing.
#include <gtest/gtest.h>

#include <set>

#include "proto/readers.h"
#include "proxy/envelope.h"
#include "proxy/grpc_service.h"
#include "proxy/limits.h"
#include "proxy/options.h"
#include "proxy/token.h"
#include "proto/wire.h"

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

  Options h;
  ASSERT_FALSE(ParseOptions({"-h"}, &h));
  EXPECT_TRUE(h.help);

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

TEST(ProxyGRPCPeer, HostOfPeerText) {
  EXPECT_EQ(QuovelService::PeerHost("ipv4:127.0.0.1:5000"), "127.0.0.1");
  EXPECT_EQ(QuovelService::PeerHost("ipv6:[::1]:5000"), "::1");
  EXPECT_EQ(QuovelService::PeerHost("ipv6:%5B2001:db8::1%5D:443"), "2001:db8::1");
}

}  // namespace
