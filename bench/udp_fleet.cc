/*
 * Runs many proxy sessions over one UDP socket, and a second kind of fleet with a single plain
 * echo peer. Open and Reopen pick session indices and hand them to a UdpOpenProgram, which sends
 * requests within a limit and repeats those that stay silent. Each session has its own loopback
 * address, so OnEvent finds the session from a datagram's destination; the session's state then
 * decides whether it is an answer, which goes back to the running program, or data for
 * QuovelReceived. opening_ links the two sides only while run is active.
 */
#include "bench/udp_fleet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "bench/progress.h"
#include "bench/loopback_net.h"
#include "tests/support/loopback_ports.h"
#include "proto/envelope_codec.h"
#include "proto/quovel.pb.h"

namespace bench {

namespace envelope = quovel::proto::codec;

namespace {

constexpr uint8_t kTypeQuovel = 16, kTypeEcho = 17;
constexpr int64_t kNsPerMs = 1000000;

}  // namespace

// Opens the sessions `todo` (indices below `size`) with at most `inflight`
// requests outstanding; a request without an answer is repeated every
// second, five times at most.
class UdpOpenProgram : public Program {
 public:
  UdpOpenProgram(UdpFleet* f, std::vector<uint32_t> todo, size_t size, int inflight, bool stopAtRefusal,
                 int timeoutMs)
      : f_(f), todo_(std::move(todo)), inflight_(size_t(std::max(inflight, 1))), stopAtRefusal_(stopAtRefusal),
        timeoutNs_(int64_t(timeoutMs) * kNsPerMs), sentAt_(size, 0), tries_(size, 0) {}

  void Start(int64_t now) override {
    t0_ = lastAnswer_ = now;
    tick_ = now + 100 * kNsPerMs;
    issue(now);
  }
  int64_t NextDue() const override { return tick_; }
  void OnTimer(int64_t now) override {
    tick_ = now + 100 * kNsPerMs;
    if (now - lastAnswer_ > timeoutNs_) {
      open.unanswered += outstanding_.size();
      outstanding_.clear();
      timedOut_ = true;
      return;
    }
    for (size_t k = 0; k < outstanding_.size();) {
      uint32_t i = outstanding_[k];
      if (now - sentAt_[i] < 1000 * kNsPerMs) {
        ++k;
        continue;
      }
      // The first send is try 1, so a silent session gets five sends, about a second apart, and is
      // given up near 5 s. The last entry fills its place, and k stays put so that the moved entry
      // is checked next.
      if (tries_[i] >= 5) {
        open.unanswered++;
        outstanding_[k] = outstanding_.back();
        outstanding_.pop_back();
        continue;
      }
      tries_[i]++;
      sentAt_[i] = now;
      f_->sendRequest(i);
      ++k;
    }
    issue(now);
  }
  // After a stop the requests in flight are still waited for, so their answers are counted.
  bool Done() const override { return timedOut_ || ((next_ >= todo_.size() || stop_) && outstanding_.empty()); }

  // The answer to session i's request.
  void Answer(uint32_t i, bool ok, const std::string& why, int64_t now) {
    auto it = std::find(outstanding_.begin(), outstanding_.end(), i);
    if (it == outstanding_.end()) return;  // a repeated answer
    *it = outstanding_.back();
    outstanding_.pop_back();
    if (ok) {
      open.opened++;
      // Measured from the start of the whole opening, so time spent waiting for a free slot is
      // included.
      open.answerNs.push_back(now - t0_);
    } else {
      open.refused++;
      if (open.firstRefusal.empty()) open.firstRefusal = why;
      if (stopAtRefusal_) stop_ = true;
    }
    open.seconds = double(now - t0_) / 1e9;
    lastAnswer_ = now;
    issue(now);
  }

  OpenResult open;

 private:
  void issue(int64_t now) {
    while (!stop_ && outstanding_.size() < inflight_ && next_ < todo_.size()) {
      uint32_t i = todo_[next_++];
      sentAt_[i] = now;
      tries_[i] = 1;
      outstanding_.push_back(i);
      open.requested++;
      f_->sendRequest(i);
    }
  }

  UdpFleet* f_;
  std::vector<uint32_t> todo_;
  size_t next_ = 0, inflight_;
  bool stopAtRefusal_;
  int64_t timeoutNs_, t0_ = 0, lastAnswer_ = 0, tick_ = 0;
  std::vector<int64_t> sentAt_;
  std::vector<uint8_t> tries_;
  std::vector<uint32_t> outstanding_;
  bool stop_ = false, timedOut_ = false;
};

UdpFleet::UdpFleet(std::string name, size_t capacity, int proxyPort)
    : UdpFleet(std::move(name), capacity, std::vector<sockaddr_in>{quovel::test::Loopback(proxyPort)}) {}

UdpFleet::UdpFleet(std::string name, size_t capacity, std::vector<sockaddr_in> proxies)
    : Fleet(std::move(name), capacity), proxies_(std::move(proxies)), sides_(new Side[Capacity()]),
      request_(envelope::kSessionRequest) {}

UdpFleet::~UdpFleet() {
  StopLoop();  // before the sides go: the loop reads them
  if (fd_ >= 0) close(fd_);
}

bool UdpFleet::IsOpen(size_t i) const { return i < size_ && sides_[i].state.load() == kOpen; }

int UdpFleet::PublicPort(size_t i) const { return i < size_ ? sides_[i].port.load() : 0; }

sockaddr_in UdpFleet::PublicAddress(size_t i) const {
  sockaddr_in a = Fleet::PublicAddress(i);
  const uint32_t host = i < size_ ? sides_[i].host.load() : 0;
  if (host) a.sin_addr.s_addr = host;
  return a;
}

OpenResult UdpFleet::Open(size_t total, int inflight, bool stopAtRefusal, int timeoutMs) {
  total = std::min(total, Capacity());
  if (fd_ < 0) {
    std::string err;
    fd_ = loopnet::OpenSocket(&err);
    if (fd_ < 0 || !Watch(fd_, kTypeQuovel, 0)) {
      Progress("%s: %s", name().c_str(), err.c_str());
      return {};
    }
  }
  std::vector<uint32_t> todo;
  // `total` is a target, not an increment: Open(100) after Open(60) requests 60 to 99, and a
  // smaller total requests nothing.
  for (size_t i = size_; i < total; ++i) todo.push_back(uint32_t(i));
  // Must grow before run, which sizes the program's arrays by size_; OnEvent also drops datagrams
  // for an index at or above it.
  size_ = std::max(size_, total);
  return run(std::move(todo), inflight, stopAtRefusal, timeoutMs);
}

OpenResult UdpFleet::Reopen(int inflight, int timeoutMs) {
  std::vector<uint32_t> todo;
  // Sessions whose requests went unanswered stay in kRequested and are not picked up here.
  for (size_t i = 0; i < size_; ++i)
    if (sides_[i].state.load() == kRefused) todo.push_back(uint32_t(i));
  return run(std::move(todo), inflight, false, timeoutMs);
}

OpenResult UdpFleet::run(std::vector<uint32_t> todo, int inflight, bool stopAtRefusal, int timeoutMs) {
  UdpOpenProgram p(this, std::move(todo), size_, inflight, stopAtRefusal, timeoutMs);
  // p lives on this stack frame, so the pointer is cleared as soon as Run returns; an answer
  // arriving later still updates its side but reaches no program.
  opening_ = &p;
  Run(&p);
  opening_ = nullptr;
  std::sort(p.open.answerNs.begin(), p.open.answerNs.end());
  return std::move(p.open);
}

void UdpFleet::send(uint32_t i, const void* p, size_t n) {
  // The index fixes both the source address and the proxy: with 3 proxies, session 7 uses proxy 1
  // for its request and its later data. The list must not be empty, because of the modulo.
  if (!loopnet::SendFrom(fd_, loopnet::Addr(loopnet::kQuovelSides, i), proxies_[i % proxies_.size()], p, n)) CountQuovelSendError();
}

void UdpFleet::sendRequest(uint32_t i) {
  // Set before sending, because OnEvent takes a datagram as an answer only in this state.
  sides_[i].state.store(kRequested);
  send(i, request_.data(), request_.size());
}

void UdpFleet::onAnswer(uint32_t i, const uint8_t* p, size_t n, int64_t now) {
  quovel::proto::Response r;
  if (!r.ParseFromArray(p, int(n)) || r.magic() != 4242) return;
  Side& s = sides_[i];
  if (r.type() == quovel::proto::Response::NEW_SESSION) {
    quovel::proto::NewSessionResponse ns;
    if (!ns.ParseFromString(r.message())) return;
    s.token = ns.session_token();
    s.port.store(int(ns.client_addr().port()));
    in_addr host{};
    if (inet_pton(AF_INET, ns.client_addr().host().c_str(), &host) == 1) s.host.store(host.s_addr);
    // Stored last, so a thread that sees kOpen also sees the token and port written above.
    s.state.store(kOpen);
    if (opening_) opening_->Answer(i, true, "", now);
  } else if (r.type() == quovel::proto::Response::ERROR) {
    quovel::proto::ErrorResponse er;
    er.ParseFromString(r.message());
    s.state.store(kRefused);
    if (opening_) opening_->Answer(i, false, er.message(), now);
  }
}

void UdpFleet::OnEvent(uint8_t type, uint32_t, int64_t now) {
  if (type != kTypeQuovel) return;
  loopnet::Drain(fd_, [&](const uint8_t* p, size_t n, const sockaddr_in&, in_addr dst) {
    size_t i;
    if (!loopnet::Index(loopnet::kQuovelSides, dst, &i) || i >= size_) return;
    Side& s = sides_[i];
    uint8_t state = s.state.load(std::memory_order_relaxed);
    if (state == kRequested) {
      onAnswer(uint32_t(i), p, n, now);
      return;
    }
    if (state != kOpen) return;
    const uint8_t* payload;
    size_t len;
    if (envelope::DataPayload(p, n, &payload, &len)) {
      QuovelReceived(uint32_t(i), payload, len);
      return;
    }
    uint64_t t;
    if (envelope::FindVarint(p, p + n, quovel::proto::Response::kTypeFieldNumber, &t) && t == quovel::proto::Response::CLOSE_SESSION) closedByProxy_++;
  });
}

void UdpFleet::QuovelSend(uint32_t s, const uint8_t* p, size_t n) {
  uint8_t buf[envelope::kMaxEnvelope];
  send(s, buf, envelope::EncodeDataRequest(sides_[s].token, p, n, buf));
}

void UdpFleet::QuovelKeepalive(uint32_t s) {
  uint8_t buf[envelope::kMaxEnvelope];
  send(s, buf, envelope::EncodeKeepaliveRequest(sides_[s].token, buf));
}

// ------------------------------------------------------------------ raw

RawFleet::RawFleet(std::string name) : Fleet(std::move(name), 1) {}

RawFleet::~RawFleet() {
  StopLoop();
  if (fd_ >= 0) close(fd_);
}

bool RawFleet::Bind(std::string* err) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose a free port; getsockname then writes the chosen one into `a`,
  // from which echoPort_ is taken.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || !Watch(fd_, kTypeEcho, 0)) {
    *err = name() + ": echo socket: " + std::strerror(errno);
    return false;
  }
  echoPort_ = ntohs(a.sin_port);
  if (!target_) target_ = echoPort_;
  return true;
}

OpenResult RawFleet::Open(size_t total, int, bool, int) {
  OpenResult r;
  // One session at most, and no datagram is sent: a bound socket is enough to count it as opened.
  r.requested = std::min<size_t>(total, 1);
  open_ = fd_ >= 0 && r.requested == 1;
  r.opened = open_ ? 1 : 0;
  return r;
}

void RawFleet::OnEvent(uint8_t type, uint32_t, int64_t) {
  if (type != kTypeEcho) return;
  loopnet::Drain(fd_, [&](const uint8_t* p, size_t n, const sockaddr_in& from, in_addr) {
    // The latest sender becomes the peer, so QuovelSend has no destination, and counts a send
    // error, until a first datagram has arrived.
    std::memcpy(&peer_, &from, sizeof from);
    peerLen_ = sizeof from;
    QuovelReceived(0, p, n);
  });
}

void RawFleet::QuovelSend(uint32_t, const uint8_t* p, size_t n) {
  if (!peerLen_ || sendto(fd_, p, n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer_), peerLen_) < 0)
    CountQuovelSendError();
}

}  // namespace bench
