// The datagram socket layer the relay stands on: close wakes a blocked read,
// a timeout is told apart from other errors, empty datagrams, errors the
// system reports for the peer, datagrams longer than the buffer, and the
// port numbers an address may have.
#include "net/udp_conn.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "helper/helper.h"
#include "tests/support/fake_udp_peer.h"
#include "tests/support/process_usage.h"
#include "tests/support/udp_conns.h"

namespace {

using namespace std::chrono_literals;
using quovel::net::UDPAddr;
using quovel::net::UDPConn;
using quovel::test::DialUDP;
using quovel::test::ListenUDP;
using Clock = std::chrono::steady_clock;
using quovel::test::FakeUDPPeer;

TEST(UDPConn, CloseWakesABlockedRead) {
  FakeUDPPeer peer;
  for (bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "connected" : "listening");
    auto conn = connected ? DialUDP(peer.addr()) : ListenUDP();
    ASSERT_TRUE(conn);
    std::promise<quovel::Err> result;
    auto fut = result.get_future();
    std::thread reader([&] {
      char buf[2048];
      size_t n = 0;
      result.set_value(conn->Read(buf, sizeof buf, &n));
    });
    // The read is blocked: nothing came yet.
    EXPECT_EQ(fut.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(conn->Close());
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready) << "Close did not wake the read";
    reader.join();
    quovel::Err e = fut.get();
    ASSERT_TRUE(e);
    EXPECT_FALSE(e.IsTimeout());
    EXPECT_FALSE(quovel::helper::isTransientUDPError(e));
    EXPECT_NE(e.Text().find("use of closed network connection"), std::string::npos) << e.Text();
    // Later calls fail too, and a second Close is harmless.
    char b[8];
    size_t n = 0;
    EXPECT_TRUE(conn->Read(b, sizeof b, &n));
    EXPECT_TRUE(conn->Write("x", 1));
    EXPECT_TRUE(conn->Close());
  }
}

TEST(UDPConn, TimeoutIsReportedAsTimeoutAndCanBeCleared) {
  FakeUDPPeer peer;
  auto conn = DialUDP(peer.addr());
  ASSERT_FALSE(conn->SetReadTimeout(300ms));
  char buf[64];
  size_t n = 0;
  auto t0 = Clock::now();
  quovel::Err e = conn->Read(buf, sizeof buf, &n);
  auto waited = Clock::now() - t0;
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.IsTimeout()) << e.Text();
  EXPECT_FALSE(quovel::helper::isTransientUDPError(e));
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3s);

  // Cleared: a read waits beyond the old timeout for a datagram.
  ASSERT_FALSE(conn->SetReadTimeout(0ns));
  ASSERT_FALSE(conn->Write("hi", 2));  // lets the peer learn our address
  ASSERT_TRUE(peer.Recv(2s));
  std::thread later([&] {
    std::this_thread::sleep_for(600ms);
    peer.Send("late");
  });
  e = conn->Read(buf, sizeof buf, &n);
  later.join();
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(std::string(buf, n), "late");
}

TEST(UDPConn, ZeroLengthWriteSendsAnEmptyDatagram) {
  FakeUDPPeer peer;
  auto conn = DialUDP(peer.addr());
  ASSERT_FALSE(conn->Write(nullptr, 0));
  auto d = peer.Recv(2s);
  ASSERT_TRUE(d) << "no empty datagram arrived";
  EXPECT_EQ(d->bytes.size(), 0u);

  // And an empty datagram is read as one of length zero.
  peer.Send("");
  char buf[16];
  size_t n = 99;
  ASSERT_FALSE(conn->SetReadTimeout(2s));
  ASSERT_FALSE(conn->Read(buf, sizeof buf, &n));
  EXPECT_EQ(n, 0u);
}

TEST(UDPConn, ConnectionRefusedShowsOnALaterRead) {
  int port;
  {
    FakeUDPPeer gone;
    port = gone.port();
  }
  auto conn = DialUDP("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(conn->SetReadTimeout(500ms));
  char buf[16];
  size_t n = 0;
  quovel::Err e;
  // The kernel may drop a port-unreachable answer under its rate limit
  // (shared with the whole machine): then the read times out; send again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    ASSERT_FALSE(conn->Write("x", 1));
    e = conn->Read(buf, sizeof buf, &n);
    ASSERT_TRUE(e);
    if (!e.IsTimeout()) break;
  }
  EXPECT_FALSE(e.IsTimeout()) << e.Text();
  EXPECT_TRUE(e.HasErrno(111)) << e.Text();
  EXPECT_TRUE(quovel::helper::isTransientUDPError(e));
  EXPECT_NE(e.Text().find("connection refused"), std::string::npos) << e.Text();
}

TEST(UDPConn, LongDatagramIsCutToTheBuffer) {
  FakeUDPPeer peer;
  auto conn = DialUDP(peer.addr());
  ASSERT_FALSE(conn->Write("x", 1));
  ASSERT_TRUE(peer.Recv(2s));
  std::string big(3000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  peer.Send(big);
  peer.Send("next");
  ASSERT_FALSE(conn->SetReadTimeout(2s));
  std::vector<char> buf(2048);
  size_t n = 0;
  ASSERT_FALSE(conn->Read(buf.data(), buf.size(), &n));
  ASSERT_EQ(n, 2048u);
  EXPECT_EQ(std::string(buf.data(), n), big.substr(0, 2048));
  // The rest of the long datagram is gone; the next read is the next datagram.
  ASSERT_FALSE(conn->Read(buf.data(), buf.size(), &n));
  EXPECT_EQ(std::string(buf.data(), n), "next");
}

TEST(UDPConn, ReadFromNamesTheSender) {
  FakeUDPPeer peer;
  auto conn = ListenUDP();
  UDPAddr to;
  ASSERT_FALSE(quovel::net::ResolveUDPAddr(peer.addr(), &to));
  ASSERT_FALSE(conn->WriteTo("ping", 4, to));
  ASSERT_TRUE(peer.Recv(2s));
  peer.Send("pong");
  ASSERT_FALSE(conn->SetReadTimeout(2s));
  char buf[16];
  size_t n = 0;
  UDPAddr from;
  ASSERT_FALSE(conn->ReadFrom(buf, sizeof buf, &n, &from));
  EXPECT_EQ(std::string(buf, n), "pong");
  EXPECT_EQ(from.String(), peer.addr());
}

TEST(UDPConn, OneReaderAndOneWriterAtOnce) {
  FakeUDPPeer peer;
  auto conn = DialUDP(peer.addr());
  ASSERT_FALSE(conn->Write("hello", 5));
  ASSERT_TRUE(peer.Recv(2s));
  ASSERT_FALSE(conn->SetReadTimeout(5s));
  constexpr int kCount = 300;
  std::atomic<int> got{0};
  std::thread reader([&] {
    char buf[64];
    size_t n = 0;
    while (got < kCount && !conn->Read(buf, sizeof buf, &n)) ++got;
  });
  std::thread echo([&] {
    for (int i = 0; i < kCount; ++i) {
      if (auto d = peer.Recv(5s)) peer.Send(d->bytes);
    }
  });
  for (int i = 0; i < kCount; ++i) {
    ASSERT_FALSE(conn->Write("d", 1));
    if (i % 50 == 49) std::this_thread::sleep_for(5ms);
  }
  echo.join();
  reader.join();
  EXPECT_EQ(got.load(), kCount);
}

TEST(UDPConn, CloseReleasesTheDescriptor) {
  FakeUDPPeer peer;
  int before = quovel::test::CountOpenFds();
  {
    auto conn = DialUDP(peer.addr());
    EXPECT_EQ(quovel::test::CountOpenFds(), before + 1);
    conn->Close().Ignore();
    EXPECT_EQ(quovel::test::CountOpenFds(), before);
  }
  EXPECT_EQ(quovel::test::CountOpenFds(), before);
}

TEST(UDPConn, CallsAfterCloseLeaveAReusedDescriptorNumberAlone) {
  // After Close the number of the socket goes to the next file opened. A
  // read, write or timeout change on the closed connection must fail
  // without touching that file.
  FakeUDPPeer peer;
  auto conn = DialUDP(peer.addr());
  ASSERT_TRUE(conn);
  int old = conn->fd();
  ASSERT_FALSE(conn->Close());
  int reused = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(reused, old) << "the lowest free number was expected to be reused";
  char b[8];
  size_t n = 0;
  EXPECT_TRUE(conn->Read(b, sizeof b, &n));
  EXPECT_TRUE(conn->ReadFrom(b, sizeof b, &n, nullptr));
  EXPECT_TRUE(conn->Write("x", 1));
  EXPECT_TRUE(conn->WriteTo("x", 1, conn->RemoteAddr()));
  EXPECT_TRUE(conn->SetReadTimeout(std::chrono::seconds(1)));
  EXPECT_EQ(::fcntl(reused, F_GETFD), FD_CLOEXEC) << "the reused descriptor was closed";
  EXPECT_EQ(::write(reused, "y", 1), 1);
  ::close(reused);
}

// A port is a number from 0 to 65535; the resolver would take a larger one
// modulo 65536 (99999 as 34463) and a service name from /etc/services.
TEST(UDPAddr, PortsAreNumbersFrom0To65535) {
  struct Case {
    const char* hostport;
    const char* want;  // the address, or the end of the error
  } cases[] = {
      {"127.0.0.1:7000", "127.0.0.1:7000"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"127.0.0.1:", "127.0.0.1:0"},
      {"127.0.0.1:007", "127.0.0.1:7"},
      {"[::1]:5000", "[::1]:5000"},
      {"127.0.0.1:65536", "address 127.0.0.1:65536: port 65536 is above 65535"},
      {"127.0.0.1:99999", "address 127.0.0.1:99999: port 99999 is above 65535"},
      {"127.0.0.1:93016", "address 127.0.0.1:93016: port 93016 is above 65535"},
      {"[::1]:131072", "address [::1]:131072: port 131072 is above 65535"},
      {"127.0.0.1:18446744073709551617",
       "address 127.0.0.1:18446744073709551617: port 18446744073709551617 is above 65535"},
      {"127.0.0.1:-1", "address 127.0.0.1:-1: port \"-1\" is not a number"},
      {"127.0.0.1:+7", "address 127.0.0.1:+7: port \"+7\" is not a number"},
      {"127.0.0.1:domain", "address 127.0.0.1:domain: port \"domain\" is not a number"},
      {"127.0.0.1: 7", "address 127.0.0.1: 7: port \" 7\" is not a number"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    UDPAddr a;
    quovel::Err e = quovel::net::ResolveUDPAddr(c.hostport, &a);
    EXPECT_EQ(e ? e.Text() : a.String(), c.want) << c.hostport;
  }
}

}  // namespace
