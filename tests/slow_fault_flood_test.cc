// Floods against the datagram relay, through its real sockets: a million
// datagrams from mosh-server's side into handleRawSocket and a million
// envelopes from the proxy's side into handleProtoSocket, plus datagrams
// from strangers that the connected sockets must never pass on. Afterwards
// the relay still carries a datagram each way, and this process's memory,
// descriptors and threads are where they were.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper/helper.h"
#include "net/udp_conn.h"
#include "tests/support/datagram_flood.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/process_usage.h"
#include "tests/support/response_envelopes.h"
#include "tests/support/udp_conns.h"

namespace {

using namespace quovel::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kFlood = 1000000;

// A plain socket on 127.0.0.1 with a short receive timeout.
struct Peer {
  int fd = -1;
  Peer() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Peer() { close(fd); }
  int port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void connectTo(int port) {
    sockaddr_in a = Loopback(port);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Sends `count` copies of `bytes`.
  void flood(const std::string& bytes, uint64_t count) { SendFlood(fd, bytes, count); }
};

// Drains a socket in the background, counting datagrams and noting whether
// one that contains `marker` came.
struct Drain {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> count{0};
  std::atomic<bool> sawMarker{false};
  std::string marker;
  std::thread t;
  Drain(int fd, std::string m) : marker(std::move(m)) {
    t = std::thread([this, fd] {
      std::vector<char> buf(65536);
      while (!stop) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) continue;
        ++count;
        if (std::string_view(buf.data(), static_cast<size_t>(n)).find(marker) != std::string_view::npos) {
          sawMarker = true;
        }
      }
    });
  }
  ~Drain() {
    stop = true;
    t.join();
  }
};

TEST(FaultFlood, AMillionDatagramsEachWayLeaveTheRelayWorkingAndFlat) {
  Peer proxy, mosh, stranger;
  auto serverConn = DialUDP(proxy.port());
  auto localSocket = DialUDP(mosh.port());
  proxy.connectTo(serverConn->LocalAddr().Port());
  mosh.connectTo(localSocket->LocalAddr().Port());

  std::atomic<bool> protoDone{false}, rawDone{false};
  std::thread protoTask([&] {
    quovel::helper::handleProtoSocket(serverConn, localSocket);
    protoDone = true;
  });
  std::thread rawTask([&] {
    quovel::helper::handleRawSocket(localSocket, serverConn, {"60001.flood-token"});
    rawDone = true;
  });

  // Warm up both ways, then take the baseline.
  {
    Drain atProxy(proxy.fd, "warm"), atMosh(mosh.fd, "warm");
    for (int i = 0; i < 1000 && !(atProxy.sawMarker && atMosh.sawMarker); ++i) {
      mosh.flood("warm", 1);
      proxy.flood(DataResponse("warm"), 1);
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(atProxy.sawMarker && atMosh.sawMarker);
  }
  ProcessUsage before = UsageOf(::getpid());

  {
    Drain atProxy(proxy.fd, "never"), atMosh(mosh.fd, "never");
    auto t0 = Clock::now();
    std::thread fromMosh([&] { mosh.flood(std::string(1200, 'm'), kFlood); });
    std::thread fromProxy([&] { proxy.flood(DataResponse(std::string(1200, 'p')), kFlood); });
    // Strangers hit both relay sockets; being connected, they never see
    // these.
    std::thread strangers([&] {
      sockaddr_in a = Loopback(serverConn->LocalAddr().Port());
      sockaddr_in b = Loopback(localSocket->LocalAddr().Port());
      std::string junk = "\xff\xfe stranger never";
      for (int i = 0; i < 100000; ++i) {
        sendto(stranger.fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        sendto(stranger.fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&b), sizeof b);
      }
    });
    fromMosh.join();
    fromProxy.join();
    strangers.join();
    std::printf("flooded 2 x %llu datagrams in %.1f s; relayed to proxy %llu, to mosh %llu\n",
                static_cast<unsigned long long>(kFlood),
                std::chrono::duration<double>(Clock::now() - t0).count(),
                static_cast<unsigned long long>(atProxy.count.load()),
                static_cast<unsigned long long>(atMosh.count.load()));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(atProxy.sawMarker) << "a stranger's datagram reached the proxy";
    EXPECT_FALSE(atMosh.sawMarker) << "a stranger's datagram reached mosh-server";
    EXPECT_GT(atProxy.count.load(), 0u);
    EXPECT_GT(atMosh.count.load(), 0u);
  }
  EXPECT_FALSE(protoDone) << "the proxy-to-mosh task ended under the flood";
  EXPECT_FALSE(rawDone) << "the mosh-to-proxy task ended under the flood";

  // Still relaying, both ways.
  {
    Drain atProxy(proxy.fd, "after"), atMosh(mosh.fd, "after");
    for (int i = 0; i < 500 && !(atProxy.sawMarker && atMosh.sawMarker); ++i) {
      mosh.flood("after", 1);
      proxy.flood(DataResponse("after"), 1);
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(atProxy.sawMarker);
    EXPECT_TRUE(atMosh.sawMarker);
  }
  ProcessUsage after = UsageOf(::getpid());
  std::printf("rss %ld -> %ld kB, threads %d -> %d, fds %d -> %d\n", before.rssKB, after.rssKB,
              before.threads, after.threads, before.fds, after.fds);
  EXPECT_LE(after.rssKB, before.rssKB + 4096);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);

  localSocket->Close().Ignore();
  serverConn->Close().Ignore();
  protoTask.join();
  rawTask.join();
}

}  // namespace
