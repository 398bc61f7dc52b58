// The quovel sides over the datagram transport: per session an address of
// its own in 127.3.0.0/16 (all on one socket, loopback_net.h), the session
// request repeated until it is answered, then PROXY_DATA envelopes with the
// token both ways and keepalives as quovel sends them. Everything runs on
// the fleet's event loop. With several proxies (a fleet of instances) the
// sessions take them in turn, and each Mosh client sends to the public
// address its session's answer named.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "bench/fleet.h"

namespace bench {

class UdpOpenProgram;

class UdpFleet : public Fleet {
 public:
  UdpFleet(std::string name, size_t capacity, int proxyPort);
  // Session i asks proxies[i % proxies.size()] (and sends its envelopes there).
  UdpFleet(std::string name, size_t capacity, std::vector<sockaddr_in> proxies);
  ~UdpFleet() override;

  OpenResult Open(size_t total, int inflight, bool stopAtRefusal, int timeoutMs) override;
  // Asks again for every session that was refused, as quovel does after a
  // refusal with a retry hint.
  OpenResult Reopen(int inflight, int timeoutMs);
  size_t Size() const override { return size_; }
  bool IsOpen(size_t i) const override;
  int PublicPort(size_t i) const override;
  sockaddr_in PublicAddress(size_t i) const override;
  // CLOSE_SESSION envelopes the proxy sent.
  uint64_t ClosedByProxy() const { return closedByProxy_.load(); }

 protected:
  void QuovelSend(uint32_t s, const uint8_t* p, size_t n) override;
  void QuovelKeepalive(uint32_t s) override;
  void OnEvent(uint8_t type, uint32_t index, int64_t now) override;

 private:
  friend class UdpOpenProgram;
  enum State : uint8_t { kNone, kRequested, kOpen, kRefused };
  struct Side {
    std::atomic<uint8_t> state{kNone};
    std::atomic<int> port{0};
    std::atomic<uint32_t> host{0};  // the public host's IPv4 address (network order); 0: 127.0.0.1
    std::string token;  // loop thread, set before state becomes kOpen
  };
  OpenResult run(std::vector<uint32_t> todo, int inflight, bool stopAtRefusal, int timeoutMs);
  void sendRequest(uint32_t i);
  void onAnswer(uint32_t i, const uint8_t* p, size_t n, int64_t now);
  void send(uint32_t i, const void* p, size_t n);

  int fd_ = -1;  // every quovel side's
  std::vector<sockaddr_in> proxies_;  // session i's is proxies_[i % size]
  std::unique_ptr<Side[]> sides_;
  size_t size_ = 0;  // main thread
  UdpOpenProgram* opening_ = nullptr;  // set around an Open
  std::atomic<uint64_t> closedByProxy_{0};
  std::string request_;  // the session request's bytes
};

// The baselines' far end: one echo socket on 127.0.0.1 that sends every
// datagram back to where it came from, as the quovel side of one session
// whose "public port" is the echo socket itself (direct) or a relay in
// front of it (the floor).
class RawFleet : public Fleet {
 public:
  explicit RawFleet(std::string name);
  ~RawFleet() override;
  // Binds the echo socket (call after Start).
  bool Bind(std::string* err);
  int EchoPort() const { return echoPort_; }
  // Where the one session's Mosh client sends (default: the echo socket).
  void SetTarget(int port) { target_ = port; }

  OpenResult Open(size_t total, int inflight, bool stopAtRefusal, int timeoutMs) override;
  size_t Size() const override { return open_ ? 1 : 0; }
  bool IsOpen(size_t i) const override { return open_ && i == 0; }
  int PublicPort(size_t) const override { return target_; }

 protected:
  void QuovelSend(uint32_t s, const uint8_t* p, size_t n) override;
  void QuovelKeepalive(uint32_t) override {}
  void OnEvent(uint8_t type, uint32_t index, int64_t now) override;

 private:
  int fd_ = -1;
  int echoPort_ = 0;
  int target_ = 0;
  bool open_ = false;
  sockaddr_storage peer_{};  // loop thread
  socklen_t peerLen_ = 0;
};

}  // namespace bench
