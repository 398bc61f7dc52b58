// Floods against the datagram relay, through its real sockets: a million
// datagrams from mosh-server's side into handleRawSocket and a million
// envelopes from the proxy's side into handleProtoSocket, plus datagrams
// from strangers that the connected sockets must never pass on. Afterwards
// the relay still carries a datagram each way, and this process's memory,
// descriptors and threads are where they were.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper/helper.h"
#include "net/udp_conn.h"
#include "proto/quovel.pb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quovel::net::UDPAddr;
using quovel::net::UDPConn;

constexpr uint64_t kFlood = 1000000;

struct Usage {
  long rssKB = 0;
  int threads = 0;
  int fds = 0;
};

Usage usage() {
  Usage u;
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.rssKB = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stoi(line.substr(8));
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) u.fds += e->d_name[0] != '.';
    closedir(d);
  }
  return u;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A plain socket on 127.0.0.1 with a short receive timeout.
struct Peer {
  int fd = -1;
  Peer() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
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
    sockaddr_in a = loopback(port);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Sends `count` copies of `bytes` with sendmmsg.
  void flood(const std::string& bytes, uint64_t count) {
    constexpr int kBatch = 64;
    mmsghdr msgs[kBatch]{};
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    for (auto& m : msgs) {
      m.msg_hdr.msg_iov = &iov;
      m.msg_hdr.msg_iovlen = 1;
    }
    for (uint64_t sent = 0; sent < count;) {
      int n = sendmmsg(fd, msgs, static_cast<unsigned>(std::min<uint64_t>(kBatch, count - sent)), 0);
      if (n > 0) sent += static_cast<uint64_t>(n);
    }
  }
};

std::shared_ptr<UDPConn> dial(int port) {
  UDPAddr a;
  EXPECT_FALSE(quovel::net::ResolveUDPAddr("127.0.0.1:" + std::to_string(port), &a));
  std::shared_ptr<UDPConn> c;
  EXPECT_FALSE(UDPConn::Dial(a, &c));
  return c;
}

std::string dataEnvelope(const std::string& payload) {
  quovel::proto::ProxyDataResponse inner;
  inner.set_message(payload);
  quovel::proto::Response r;
  r.set_magic(4242);
  r.set_type(quovel::proto::Response::PROXY_DATA);
  r.set_message(inner.SerializeAsString());
  return r.SerializeAsString();
}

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
  auto serverConn = dial(proxy.port());
  auto localSocket = dial(mosh.port());
  proxy.connectTo(serverConn->LocalAddr().Port());
  mosh.connectTo(localSocket->LocalAddr().Port());

  std::atomic<bool> protoDone{false}, rawDone{false};
  std::thread protoTask([&] {
    helper::handleProtoSocket(serverConn, localSocket);
    protoDone = true;
  });
  std::thread rawTask([&] {
    helper::handleRawSocket(localSocket, serverConn, {"60001.flood-token"});
    rawDone = true;
  });

  // Warm up both ways, then take the baseline.
  {
    Drain atProxy(proxy.fd, "warm"), atMosh(mosh.fd, "warm");
    for (int i = 0; i < 1000 && !(atProxy.sawMarker && atMosh.sawMarker); ++i) {
      mosh.flood("warm", 1);
      proxy.flood(dataEnvelope("warm"), 1);
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(atProxy.sawMarker && atMosh.sawMarker);
  }
  Usage before = usage();

  {
    Drain atProxy(proxy.fd, "never"), atMosh(mosh.fd, "never");
    auto t0 = Clock::now();
    std::thread fromMosh([&] { mosh.flood(std::string(1200, 'm'), kFlood); });
    std::thread fromProxy([&] { proxy.flood(dataEnvelope(std::string(1200, 'p')), kFlood); });
    // Strangers hit both relay sockets; being connected, they never see
    // these.
    std::thread strangers([&] {
      sockaddr_in a = loopback(serverConn->LocalAddr().Port());
      sockaddr_in b = loopback(localSocket->LocalAddr().Port());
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
      proxy.flood(dataEnvelope("after"), 1);
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(atProxy.sawMarker);
    EXPECT_TRUE(atMosh.sawMarker);
  }
  Usage after = usage();
  std::printf("rss %ld -> %ld kB, threads %d -> %d, fds %d -> %d\n", before.rssKB, after.rssKB,
              before.threads, after.threads, before.fds, after.fds);
  EXPECT_LE(after.rssKB, before.rssKB + 4096);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);

  localSocket->Close();
  serverConn->Close();
  protoTask.join();
  rawTask.join();
}

}  // namespace
