// The transport-independent parts of a session: the preset token, the
// dispatch of CloseSession, and the failure cleanup of Start.
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "helper/helper.h"
#include "net/udp_conn.h"
#include "tests/support/udp_conns.h"

namespace {

using quovel::helper::Helper;
using quovel::net::UDPAddr;
using quovel::net::UDPConn;
using quovel::Err;

// A datagram socket on the loopback address that plays the proxy server.
struct Peer {
  std::shared_ptr<UDPConn> conn;
  Peer() : conn(quovel::test::ListenUDP()) {
    EXPECT_FALSE(conn->SetReadTimeout(std::chrono::seconds(10)));
  }
  ~Peer() { conn->Close().Ignore(); }
  std::string addr() const { return conn->LocalAddr().String(); }
  // One datagram, or nothing when none came within `wait`.
  bool read(std::string* data, UDPAddr* from, std::chrono::milliseconds wait) {
    EXPECT_FALSE(conn->SetReadTimeout(wait));
    char buf[2048];
    size_t n = 0;
    if (conn->ReadFrom(buf, sizeof buf, &n, from)) return false;
    data->assign(buf, n);
    return true;
  }
};

struct PresetCase {
  std::string token;
  std::string target;
  std::string host;
  uint32_t port;
};

TEST(PresetToken, ClientAddressFromTokenAndTarget) {
  const PresetCase cases[] = {
      {"60001.abc.def", "1.2.3.4:7000", "1.2.3.4", 60001},
      {"60001", "1.2.3.4:7000", "1.2.3.4", 60001},            // read whole
      {"abc.60001", "1.2.3.4:7000", "1.2.3.4", 0},            // not a number
      {"12ab.x", "1.2.3.4:7000", "1.2.3.4", 0},               // not all digits
      {".5", "1.2.3.4:7000", "1.2.3.4", 0},                   // empty first piece
      {"70000.x", "h:1", "h", 70000},                         // no range check
      {"443.x", "proxy.example", "proxy.example", 443},      // no port: whole address
      {"443.x", "[2001:db8::1]:443", "2001:db8::1", 443},     // brackets dropped
      {"443.x", ":443", ":443", 443},                         // empty host: whole address
  };
  for (const PresetCase& c : cases) {
    Helper h;
    h.SessionToken = c.token;
    h.presetToken(c.target);
    ASSERT_TRUE(h.resp) << c.token;
    EXPECT_EQ(h.resp->client_addr().host(), c.host) << c.token << " " << c.target;
    EXPECT_EQ(h.resp->client_addr().port(), c.port) << c.token << " " << c.target;
    EXPECT_EQ(h.resp->session_token(), c.token);
  }
}

TEST(PresetToken, DatagramStartSucceedsAtOnceWithoutAsking) {
  Peer peer;
  Helper h;
  h.Server = "udp://" + peer.addr();
  h.SessionToken = "61000.t";
  ASSERT_FALSE(h.Start());
  ASSERT_TRUE(h.serverConn);
  EXPECT_FALSE(h.useGRPC);
  EXPECT_EQ(h.resp->client_addr().host(), "127.0.0.1");
  EXPECT_EQ(h.resp->client_addr().port(), 61000u);
  std::string data;
  UDPAddr from;
  EXPECT_FALSE(peer.read(&data, &from, std::chrono::milliseconds(200)))
      << "no session request with a preset token";
  h.serverConn->Close().Ignore();
}

TEST(CloseSession, EmptyTokenSendsNothingEvenWithAnOpenConnection) {
  Peer peer;
  Helper h;
  h.serverConn = quovel::test::DialUDP(peer.addr());
  EXPECT_FALSE(h.CloseSession());
  h.useGRPC = true;  // gRPC chosen but no connection: nothing to do
  h.SessionToken = "tok";
  EXPECT_FALSE(h.CloseSession());
  std::string data;
  UDPAddr from;
  EXPECT_FALSE(peer.read(&data, &from, std::chrono::milliseconds(200)));
  h.serverConn->Close().Ignore();
}

TEST(CloseSession, DatagramCloseGoesToThePeer) {
  Peer peer;
  Helper h;
  h.serverConn = quovel::test::DialUDP(peer.addr());
  h.SessionToken = "tk";
  EXPECT_FALSE(h.CloseSession());
  std::string data;
  UDPAddr from;
  ASSERT_TRUE(peer.read(&data, &from, std::chrono::seconds(5)));
  EXPECT_EQ(data, std::string("\x08\x92\x21\x10\x02\x22\x02tk", 9));
  h.serverConn->Close().Ignore();
}

TEST(Start, RefusedSchemeRunsTheCleanupAndReturnsTheErrorUnwrapped) {
  Peer peer;
  Helper h;
  h.Server = "Grpc://h:1";
  h.serverConn = quovel::test::DialUDP(peer.addr());  // left over from before
  bool cancelled = false;
  h.streamCancel = [&] { cancelled = true; };
  Err err = h.Start();
  EXPECT_EQ(err.Text(), "unsupported scheme in server target \"Grpc://h:1\"");
  EXPECT_FALSE(err.Cause());
  EXPECT_FALSE(h.serverConn);
  EXPECT_FALSE(h.streamCancel);
  EXPECT_TRUE(cancelled);
}

TEST(Start, FailedDatagramStartClearsTheConnectionSoCloseSendsNothing) {
  Peer peer;
  Helper h;
  h.Server = peer.addr();
  std::thread answer([&] {
    std::string req;
    UDPAddr from;
    if (!peer.read(&req, &from, std::chrono::seconds(10))) return;
    // magic 4243: no valid envelope
    std::string bad("\x08\x93\x21\x10\x01", 5);
    EXPECT_FALSE(peer.conn->WriteTo(bad.data(), bad.size(), from));
  });
  Err err = h.Start();
  answer.join();
  EXPECT_EQ(err.Text(), "Got invalid packet from server.");
  EXPECT_FALSE(h.useGRPC);
  EXPECT_FALSE(h.serverConn) << "the failure cleanup closes and clears serverConn";
  // Even holding a token now, the closed session sends nothing.
  h.SessionToken = "tok";
  EXPECT_FALSE(h.CloseSession());
  std::string data;
  UDPAddr from;
  EXPECT_FALSE(peer.read(&data, &from, std::chrono::milliseconds(200)));
}

TEST(Start, SchemeSetsTransportFlagsBeforeConnecting) {
  Helper h;
  h.Server = "udp://";  // no address: fails when resolving
  h.useGRPC = h.useTLS = true;
  EXPECT_TRUE(h.Start());
  EXPECT_FALSE(h.useGRPC);
  EXPECT_FALSE(h.useTLS);
  EXPECT_FALSE(h.serverConn);
}

}  // namespace
