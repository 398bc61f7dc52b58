/*
 * Drives one loopback UDP socket by hand. The constructor binds it and learns its port, Recv reads
 * a datagram and remembers its sender in last_, and Send and SendResponse answer that sender
 * through SendTo. A datagram must therefore have arrived before the first Send. Set-up and send
 * failures abort the program, while Recv reports trouble as an empty result.
 */
#include "tests/support/fake_udp_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quovel::test {

using Clock = std::chrono::steady_clock;

namespace {

// Prints the text for errno, so call it directly after the failed call, before anything else can
// change errno.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fake_udp_peer: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace

FakeUDPPeer::FakeUDPPeer(int port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  socklen_t len = sizeof a;
  // With port 0 the kernel chooses during bind, so the real number has to be read back.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) die("getsockname");
  port_ = ntohs(a.sin_port);
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  // Asks for 4 MiB, so that a burst sent before the test reads is less likely to be dropped. The
  // kernel may grant less.
  int big = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
}

FakeUDPPeer::~FakeUDPPeer() { Close(); }

void FakeUDPPeer::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, or the destructor after a Close, do nothing, and lets Recv return at
  // once.
  fd_ = -1;
}

std::string FakeUDPPeer::addr() const { return "127.0.0.1:" + std::to_string(port_); }

std::optional<Datagram> FakeUDPPeer::Recv(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  // The deadline is fixed once, so retries below do not lengthen the wait.
  auto end = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // poll takes a negative timeout as "wait forever". Zero still picks up a datagram that is
    // already queued.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    Datagram d;
    d.bytes.resize(65536);
    iovec iov{d.bytes.data(), d.bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &d.from;
    msg.msg_namelen = sizeof d.from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, 0);
    d.at = Clock::now();
    // The kernel's arrival time, so that a late wake-up of the test does not
    // shift it.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts, now;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        ::clock_gettime(CLOCK_REALTIME, &now);
        // The stamp is wall-clock time but d.at is steady time, so only the age carries over.
        // Stamped at 10.9 s and read at 11.2 s: 1 s - 700 ms = 300 ms, and d.at moves back by
        // that.
        auto ago = std::chrono::seconds(now.tv_sec - ts.tv_sec) +
                   std::chrono::nanoseconds(now.tv_nsec - ts.tv_nsec);
        // A negative age means the wall clock was set back meanwhile; the time of the read then
        // stands.
        if (ago.count() >= 0) d.at -= std::chrono::duration_cast<Clock::duration>(ago);
      }
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
      return std::nullopt;
    }
    d.bytes.resize(static_cast<size_t>(n));
    last_ = d.from;
    return d;
  }
}

std::vector<Datagram> FakeUDPPeer::RecvAll(std::chrono::milliseconds window) {
  std::vector<Datagram> out;
  auto end = Clock::now() + window;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // Recv accepts a zero timeout, so without this check a steady stream could keep the loop going
    // past the window.
    if (left.count() <= 0) return out;
    auto d = Recv(left);
    if (!d) return out;
    out.push_back(std::move(*d));
  }
}

void FakeUDPPeer::Send(std::string_view bytes) {
  if (!last_) {
    std::fprintf(stderr, "fake_udp_peer: Send before any datagram arrived\n");
    std::abort();
  }
  SendTo(bytes, *last_);
}

void FakeUDPPeer::SendTo(std::string_view bytes, const sockaddr_in& to) {
  ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to);
  if (n < 0) die("sendto");
}

void FakeUDPPeer::SendResponse(const quovel::proto::Response& r) {
  std::string bytes;
  if (!r.SerializeToString(&bytes)) die("serialize");
  Send(bytes);
}

}  // namespace quovel::test
