// Hostile datagrams against every reader of envelopes, in each phase: the
// answer to the session request (quovel opening a session), the proxy's
// envelopes during the relay (quovel), and envelopes from strangers at the
// proxy's envelope socket. Each datagram is handed over in a heap block of
// exactly its size, so that a reader that looks one byte too far is caught
// by AddressSanitizer (the sanitizer stages of scripts/test run this).
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "helper/envelope.h"
#include "proto/quovel.pb.h"
#include "proxy/counters.h"
#include "proxy/envelope.h"
#include "proxy/session_manager.h"
#include "proxy/udp_frontend.h"
#include "tests/support/hex.h"
#include "tests/support/response_envelopes.h"

namespace {

using quovel::helper::envelope::Answer;
using quovel::helper::envelope::Incoming;
using quovel::test::RawResponse;
using quovel::test::Unhex;

// A copy of `bytes` in a block of exactly that size (one byte for none, not
// counted).
struct Exact {
  std::unique_ptr<char[]> p;
  size_t n;
  explicit Exact(const std::string& bytes) : p(new char[bytes.empty() ? 1 : bytes.size()]), n(bytes.size()) {
    if (n) std::memcpy(p.get(), bytes.data(), n);
  }
  std::string_view view() const { return {p.get(), n}; }
};

std::string varint(uint64_t v) {
  std::string s;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    s.push_back(static_cast<char>(v ? b | 0x80 : b));
  } while (v);
  return s;
}

std::string withType(uint64_t type, const std::string& tail = "") {
  return Unhex("089221") + "\x10" + varint(type) + tail;
}

struct Case {
  const char* name;
  std::string bytes;
  Answer opening;    // what the answer to the session request is
  Incoming relay;    // what the relay makes of it
};

std::vector<Case> cases() {
  std::string abc = Unhex("1a050a03616263");
  std::string ns = quovel::proto::NewSessionResponse().SerializeAsString();
  std::vector<Case> v = {
      {"empty datagram", "", Answer::kInvalid, Incoming::kInvalid},
      {"magic only", Unhex("089221"), Answer::kError, Incoming::kUnexpected},
      {"magic cut short", Unhex("0892"), Answer::kUndecodable, Incoming::kUndecodable},
      {"one stray byte", Unhex("08"), Answer::kUndecodable, Incoming::kUndecodable},
      {"magic 4243", Unhex("0893211002") + abc, Answer::kInvalid, Incoming::kInvalid},
      {"no magic", Unhex("1002") + abc, Answer::kInvalid, Incoming::kInvalid},
      {"garbage", Unhex("ffffffffffffffffffffff"), Answer::kUndecodable, Incoming::kUndecodable},
      {"length past the end", Unhex("08922110021a7f0a"), Answer::kUndecodable, Incoming::kUndecodable},
      {"ERROR", withType(0), Answer::kError, Incoming::kUnexpected},
      {"ERROR with a bad inner", withType(0, Unhex("1a02ff01")), Answer::kBadError, Incoming::kUnexpected},
      {"NEW_SESSION", withType(1, "\x1a" + varint(ns.size()) + ns), Answer::kNewSession, Incoming::kUnexpected},
      {"NEW_SESSION with a bad inner", withType(1, Unhex("1a03120561")), Answer::kBadNewSession,
       Incoming::kUnexpected},
      {"PROXY_DATA keepalive", withType(2), Answer::kUnexpected, Incoming::kKeepalive},
      {"PROXY_DATA abc", withType(2, abc), Answer::kUnexpected, Incoming::kData},
      {"PROXY_DATA with a bad inner", withType(2, Unhex("1a051a05616263")), Answer::kUnexpected,
       Incoming::kBadInner},
      {"CLOSE_SESSION", withType(3), Answer::kUnexpected, Incoming::kClose},
      {"type 4", withType(4), Answer::kUnexpected, Incoming::kUnexpected},
      {"type 127", withType(127), Answer::kUnexpected, Incoming::kUnexpected},
      {"type 2^31", withType(1ull << 31), Answer::kUnexpected, Incoming::kUnexpected},
      {"type -1 (ten-byte varint)", withType(~0ull), Answer::kUnexpected, Incoming::kUnexpected},
      {"PROXY_DATA then type 7", withType(2, "\x10\x07"), Answer::kUnexpected, Incoming::kUnexpected},
      {"type 7 then CLOSE_SESSION", withType(7, "\x10\x03"), Answer::kUnexpected, Incoming::kClose},
  };
  // A PROXY_DATA envelope of 2048 bytes is read whole; the read cuts a
  // longer one, which then fails to decode.
  std::string full = quovel::test::DataResponse(std::string(2037, 'x'));
  std::string over = quovel::test::DataResponse(std::string(2038, 'x'));
  v.push_back({"2048-byte data envelope", full, Answer::kUnexpected, Incoming::kData});
  v.push_back({"2049-byte data envelope, cut by the read", over.substr(0, 2048), Answer::kUndecodable,
               Incoming::kUndecodable});
  return v;
}

TEST(FaultEnvelope, EveryTypeInEachPhaseFromExactSizeBuffers) {
  EXPECT_EQ(quovel::test::DataResponse(std::string(2037, 'x')).size(), 2048u);
  quovel::helper::envelope::RelayEnvelopeReader reader;  // reused, as in the relay
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Exact e(c.bytes);
    int type = -1;
    quovel::proto::NewSessionResponse ns;
    quovel::proto::ErrorResponse er;
    EXPECT_EQ(
        static_cast<int>(quovel::helper::envelope::ReadSessionAnswer(e.view(), &type, &ns, &er)),
        static_cast<int>(c.opening));
    EXPECT_EQ(static_cast<int>(reader.Read(e.view())), static_cast<int>(c.relay));
    if (c.relay == Incoming::kData) {
      EXPECT_LE(reader.Payload().size() + 7, c.bytes.size());
    }
  }
}

quovel::net::UDPAddr loopback(int port) {
  quovel::net::UDPAddr a;
  auto& sin = reinterpret_cast<sockaddr_in&>(a.ss);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.len = sizeof sin;
  return a;
}

// Strangers at the proxy's envelope socket: whatever they send, with tokens
// that name no session or the wrong secret, no session is opened or closed,
// nothing is sent to the Mosh client, and each is counted as dropped.
TEST(FaultEnvelope, ProxyDropsStrangersWithoutTouchingASession) {
  struct QuietLog {
    QuietLog() { quovel::log::SetSink([](std::string_view) {}); }
    ~QuietLog() { quovel::log::SetSink(nullptr); }
  } quiet;  // outlives the manager, which logs as it stops
  quovel::proxy::Counters counters;
  quovel::proxy::ManagerConfig cfg;
  cfg.publicHost = "127.0.0.1";
  cfg.publicBind = loopback(0);
  quovel::proxy::SessionManager mgr(cfg, &counters);
  ASSERT_FALSE(mgr.Start());
  quovel::proxy::UDPFrontend front(&mgr);
  quovel::net::UDPAddr quovelAddr = loopback(40000), local = loopback(7000);
  auto open = mgr.Open(quovel::proxy::Transport::kUDP, "127.0.0.1", "test", &quovelAddr, &local);
  ASSERT_TRUE(open.session);
  const std::string token = open.session->token;
  const std::string wrong = token.substr(0, token.size() - 1) + (token.back() == '0' ? "1" : "0");

  auto request = [](std::optional<int> type, const std::string& tok, bool msg) {
    quovel::proto::Request r;
    r.set_magic(4242);
    std::string b = r.SerializeAsString();
    if (type) b += "\x10" + varint(static_cast<uint64_t>(*type));
    if (msg) b += Unhex("1a050a03616263");
    if (!tok.empty()) b += "\x22" + varint(tok.size()) + tok;
    return b;
  };
  std::vector<std::string> junk = {
      "", Unhex("ff"), Unhex("0892"), Unhex("0893211001"), Unhex("1001"),
      std::string(4096, '\x0a'), std::string(4096, '\xff'),
  };
  for (const std::string& tok : {std::string(), wrong, std::string("1.x"), std::string("99999.x"),
                                 token.substr(0, token.find('.'))}) {
    for (int type : {1, 2}) {
      junk.push_back(request(type, tok, true));
      junk.push_back(request(type, tok, false));
    }
    for (int type : {3, 7, 127, -1}) junk.push_back(request(type, tok, true));
  }

  quovel::net::UDPAddr stranger = loopback(40001);
  for (const std::string& j : junk) {
    Exact e(j);
    front.handle(reinterpret_cast<const uint8_t*>(e.p.get()), e.n, stranger, local);
  }
  EXPECT_EQ(mgr.SessionCount(), 1u);
  EXPECT_FALSE(open.session->closed);
  EXPECT_FALSE(open.session->quovelSpoke) << "a stranger's envelope counted as quovel's";
  EXPECT_EQ(counters.toClient.load(), 0u);
  EXPECT_EQ(counters.sessionsClosed.load(), 0u);
  EXPECT_EQ(counters.dropGarbage + counters.dropMagic + counters.dropBadType + counters.dropUnknownToken,
            junk.size());
}

}  // namespace
