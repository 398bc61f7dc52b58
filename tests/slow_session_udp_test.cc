// The long waits of the datagram transport: a silent proxy server, a refused
// one, named retry waits that push the grace period out, and the relay's
// keepalives after 10 s of silence. Each test takes 25 to 45 seconds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "helper/helper.h"
#include "net/udp_conn.h"
#include "proto/envelope_codec.h"
#include "tests/support/fake_udp_peer.h"
#include "tests/support/hex.h"
#include "tests/support/log_capture.h"
#include "tests/support/request_envelopes.h"
#include "tests/support/response_envelopes.h"
#include "tests/support/udp_conns.h"

namespace {

using namespace quovel::test;
using namespace std::chrono_literals;
using quovel::Err;
using quovel::helper::Helper;
using Clock = std::chrono::steady_clock;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(SlowSessionUDP, SilentProxyServer) {
  FakeUDPPeer peer;
  Helper h;
  h.Server = peer.addr();
  auto result = std::async(std::launch::async, [&h] { return h.Start(); });
  std::vector<Datagram> sends;
  while (result.wait_for(0s) != std::future_status::ready) {
    if (auto d = peer.Recv(200ms)) sends.push_back(*d);
  }
  auto ended = Clock::now();
  Err e = result.get();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("Failure getting response from server: ", 0), 0u) << e.Text();
  ASSERT_TRUE(e.Cause());
  EXPECT_TRUE(e.Cause().IsTimeout()) << e.Text();
  ASSERT_EQ(sends.size(), 9u);
  for (size_t i = 0; i < sends.size(); ++i) {
    EXPECT_EQ(sends[i].bytes, quovel::proto::codec::kSessionRequest);
    if (i > 0) {
      double gap = secs(sends[i].at - sends[i - 1].at);
      EXPECT_GE(gap, 3.5) << "send " << i;
      EXPECT_LE(gap, 5.5) << "send " << i;
    }
  }
  double total = secs(ended - sends.front().at);
  EXPECT_GE(total, 34.5);
  EXPECT_LE(total, 37.5);
  EXPECT_FALSE(h.serverConn);
}

// Counts the datagrams sent to 127.0.0.1:port through a raw socket, which
// sees them even though nothing listens on the port. Needs CAP_NET_RAW.
class RawCounter {
 public:
  explicit RawCounter(int port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~RawCounter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::vector<Clock::time_point> Times() {
    std::lock_guard<std::mutex> lk(mu_);
    return times_;
  }

 private:
  void run() {
    char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
      const iphdr* ip = reinterpret_cast<const iphdr*>(buf);
      size_t ihl = ip->ihl * 4u;
      if (n < static_cast<ssize_t>(ihl + sizeof(udphdr))) continue;
      const udphdr* udp = reinterpret_cast<const udphdr*>(buf + ihl);
      if (ntohs(udp->dest) != port_) continue;
      std::string payload(buf + ihl + sizeof(udphdr), static_cast<size_t>(n) - ihl - sizeof(udphdr));
      if (payload != quovel::proto::codec::kSessionRequest) continue;
      std::lock_guard<std::mutex> lk(mu_);
      times_.push_back(Clock::now());
    }
  }

  int port_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Clock::time_point> times_;
};

TEST(SlowSessionUDP, RefusedProxyServer) {
  int port;
  {
    FakeUDPPeer gone;
    port = gone.port();
  }
  RawCounter counter(port);
  Helper h;
  h.Server = "127.0.0.1:" + std::to_string(port);
  auto t0 = Clock::now();
  Err e = h.Start();
  double total = secs(Clock::now() - t0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("Failure getting response from server: ", 0), 0u) << e.Text();
  // The kernel rate-limits its port-unreachable answers (shared with every
  // other process on the machine), so now and then a read times out instead
  // of being refused; the last read's error is wrapped either way.
  EXPECT_TRUE(e.HasErrno(111) || e.IsTimeout()) << e.Text();
  EXPECT_GE(total, 34.5);
  EXPECT_LE(total, 39.0);
  if (!counter.ok()) GTEST_SKIP() << "no raw socket here: the send rate is not checked";
  std::vector<Clock::time_point> times = counter.Times();
  // About once a second: a refused read fails at once, then the 1 s pause.
  EXPECT_GE(times.size(), 20u);
  EXPECT_LE(times.size(), 37u);
  size_t quick = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    double gap = secs(times[i] - times[i - 1]);
    EXPECT_GE(gap, 0.9) << "send " << i;
    EXPECT_LE(gap, 4.5) << "send " << i;  // 4 s when the refusal was dropped
    if (gap < 1.6) ++quick;
  }
  EXPECT_GE(quick * 3, (times.size() - 1) * 2) << "most sends should follow a refusal by 1 s";
}

TEST(SlowSessionUDP, NamedWaitsAndTheDeadlinePush) {
  LogCapture log;
  FakeUDPPeer peer;
  Helper h;
  h.Server = peer.addr();
  auto result = std::async(std::launch::async, [&h] { return h.Start(); });

  auto first = peer.Recv(5s);
  ASSERT_TRUE(first);
  peer.Send(ErrorAnswer(std::nullopt, 10, std::nullopt));  // code UNKNOWN, but a named wait of 10 s
  auto second = peer.Recv(15s);
  ASSERT_TRUE(second);
  double gap = secs(second->at - first->at);
  EXPECT_GE(gap, 9.5);
  EXPECT_LE(gap, 11.5);

  // 25 s more: the grace period now ends 30 s after this answer, which is
  // 40 s after the first send instead of 35 s.
  peer.Send(ErrorAnswer(1, 25, std::nullopt));
  auto third = peer.Recv(30s);
  ASSERT_TRUE(third);
  gap = secs(third->at - second->at);
  EXPECT_GE(gap, 24.5);
  EXPECT_LE(gap, 26.5);
  // Silent from now on. Without the push the read that ends at about 38 s
  // would end the attempt; with it, one more request goes out.
  auto fourth = peer.Recv(8s);
  ASSERT_TRUE(fourth) << "the deadline was not pushed";
  gap = secs(fourth->at - third->at);
  EXPECT_GE(gap, 3.5);
  EXPECT_LE(gap, 5.5);
  EXPECT_EQ(fourth->bytes, quovel::proto::codec::kSessionRequest);

  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto ended = Clock::now();
  Err e = result.get();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("Failure getting response from server: ", 0), 0u) << e.Text();
  EXPECT_TRUE(e.IsTimeout());
  double total = secs(ended - first->at);
  EXPECT_GE(total, 41.0);
  EXPECT_LE(total, 44.5);
  EXPECT_FALSE(peer.Recv(100ms));
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Proxy server is in startup grace period; retrying in 10s...\n");
  EXPECT_EQ(lines[1], "Proxy server is in startup grace period; retrying in 25s...\n");
}

TEST(SlowSessionUDP, RelayKeepalivesAfterTenSecondsOfSilence) {
  LogCapture log;
  FakeUDPPeer proxy, mosh;
  auto serverConn = DialUDP(proxy.port());
  auto localSocket = DialUDP(mosh.port());
  auto t0 = Clock::now();
  std::thread protoTask([&] { quovel::helper::handleProtoSocket(serverConn, localSocket); });
  std::thread rawTask([&] { quovel::helper::handleRawSocket(localSocket, serverConn, {"tok"}); });

  // Toward mosh-server: a zero-length datagram after 10 s and after 20 s.
  auto towardMosh = std::async(std::launch::async, [&] { return mosh.RecvAll(22500ms); });

  // Toward the proxy: mosh-server speaks at 4 s; the silence counts from there.
  std::this_thread::sleep_for(4s);
  mosh.SendTo("x", AsInet(localSocket->LocalAddr()));
  std::vector<Datagram> toProxy = proxy.RecvAll(22500ms);

  std::vector<Datagram> toMosh = towardMosh.get();
  localSocket->Close().Ignore();
  serverConn->Close().Ignore();
  protoTask.join();
  rawTask.join();

  ASSERT_EQ(toMosh.size(), 2u);
  EXPECT_EQ(toMosh[0].bytes, "");
  EXPECT_EQ(toMosh[1].bytes, "");
  EXPECT_GE(secs(toMosh[0].at - t0), 9.5);
  EXPECT_LE(secs(toMosh[0].at - t0), 11.5);
  EXPECT_GE(secs(toMosh[1].at - toMosh[0].at), 9.5);
  EXPECT_LE(secs(toMosh[1].at - toMosh[0].at), 11.5);

  ASSERT_EQ(toProxy.size(), 3u);
  EXPECT_EQ(Hex(toProxy[0].bytes), "08 92 21 10 01 1a 03 0a 01 78 22 03 74 6f 6b");
  const std::string keepalive = "08 92 21 10 01 22 03 74 6f 6b";  // no message field
  EXPECT_EQ(Hex(toProxy[1].bytes), keepalive);
  EXPECT_EQ(Hex(toProxy[2].bytes), keepalive);
  EXPECT_GE(secs(toProxy[1].at - toProxy[0].at), 9.5);
  EXPECT_LE(secs(toProxy[1].at - toProxy[0].at), 11.5);
  EXPECT_GE(secs(toProxy[2].at - toProxy[1].at), 9.5);
  EXPECT_LE(secs(toProxy[2].at - toProxy[1].at), 11.5);

  // Only the two "socket read error" lines from the close.
  std::vector<std::string> msgs = log.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  for (const std::string& m : msgs) EXPECT_EQ(m.rfind("socket read error: ", 0), 0u) << m;
}

}  // namespace
