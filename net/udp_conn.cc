/*
 * Wraps one datagram descriptor so that several threads can use it while another closes it. Dial
 * and Listen create the socket through openAttached, and the reads, the writes and SetReadTimeout
 * then bracket their system call with acquire and release. Close marks the socket closed, wakes a
 * blocked reader and drops the socket's own reference; whoever drops the last one closes the
 * descriptor. Failures become error text by way of opError or closedError.
 */
#include "net/udp_conn.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quovel::net {

namespace {

UDPAddr sockName(int fd) {
  UDPAddr a;
  a.len = sizeof a.ss;
  // The length goes in as the room available and comes back as the real size; setting it to 0 on
  // failure makes valid() false.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a.ss), &a.len) != 0) a.len = 0;
  return a;
}

}  // namespace

UDPConn::UDPConn(int fd, UDPAddr laddr, UDPAddr raddr)
    : fd_(fd), laddr_(laddr), raddr_(raddr) {}

UDPConn::~UDPConn() {
  // After Close the descriptor belongs to the reference count, so it is closed here only if Close
  // never ran. No call may still be in progress at this point.
  if (!closed_.load()) {
    closed_.store(true);
    ::close(fd_);
  }
}

namespace {

// A datagram socket of `addr`'s family, connected or bound to it by
// `attach`; errors read "<what> udp ADDR: <step>: text".
Err openAttached(const UDPAddr& addr, const char* what, const char* step,
                 int (*attach)(int, const sockaddr*, socklen_t), int* out) {
  int fd = ::socket(addr.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    return Err::Sys(e, std::string(what) + " udp " + addr.String() + ": socket: " + ErrnoText(e));
  }
  if (attach(fd, reinterpret_cast<const sockaddr*>(&addr.ss), addr.len) != 0) {
    // errno is saved first because close and the string building may overwrite it.
    int e = errno;
    ::close(fd);
    return Err::Sys(e, std::string(what) + " udp " + addr.String() + ": " + step + ": " +
                           ErrnoText(e));
  }
  *out = fd;
  return {};
}

}  // namespace

// Connecting a datagram socket sends nothing, it only fixes the peer, so success does not show
// that the peer is there.
Err UDPConn::Dial(const UDPAddr& raddr, std::shared_ptr<UDPConn>* out) {
  int fd = -1;
  if (Err e = openAttached(raddr, "dial", "connect", ::connect, &fd)) return e;
  out->reset(new UDPConn(fd, sockName(fd), raddr));
  return {};
}

Err UDPConn::Listen(const UDPAddr& laddr, std::shared_ptr<UDPConn>* out) {
  int fd = -1;
  if (Err e = openAttached(laddr, "listen", "bind", ::bind, &fd)) return e;
  // sockName reports the port the system chose when laddr asked for 0. The empty remote address is
  // invalid, which keeps "->" out of error texts.
  out->reset(new UDPConn(fd, sockName(fd), UDPAddr{}));
  return {};
}

bool UDPConn::acquire() {
  // Once the count has reached zero the descriptor is closed and its number
  // may already belong to another file: never count up from zero, or the
  // matching release would close that number a second time.
  int n = refs_.load(std::memory_order_acquire);
  do {
    if (n == 0) return false;
  } while (!refs_.compare_exchange_weak(n, n + 1, std::memory_order_acquire));
  // Close may have run while another call still held the count above zero. The reference just
  // taken is then given back, and that release may be the one that closes the descriptor.
  if (closed_.load(std::memory_order_acquire)) {
    release();
    return false;
  }
  return true;
}

void UDPConn::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) ::close(fd_);
}

Err UDPConn::opError(const char* op, int errnum) const {
  std::string text = std::string(op) + " udp " + laddr_.String();
  if (raddr_.valid()) text += "->" + raddr_.String();
  // A receive timeout set with SO_RCVTIMEO shows up as EAGAIN, so it is turned into a timeout
  // error here.
  if (errnum == EAGAIN || errnum == EWOULDBLOCK) return Err::Timeout(text + ": i/o timeout");
  return Err::Sys(errnum, text + ": " + ErrnoText(errnum));
}

Err UDPConn::closedError(const char* op) const {
  std::string text = std::string(op) + " udp " + laddr_.String();
  if (raddr_.valid()) text += "->" + raddr_.String();
  return Err::New(text + ": use of closed network connection");
}

Err UDPConn::Read(void* buf, size_t cap, size_t* n) {
  if (!acquire()) return closedError("read");
  ssize_t r;
  do {
    r = ::recv(fd_, buf, cap, 0);
  } while (r < 0 && errno == EINTR);
  int e = errno;
  // Must be read before the result is judged: the shutdown in Close can end recv with 0, which
  // would otherwise pass for an empty datagram.
  bool closed = closed_.load(std::memory_order_acquire);
  release();
  if (closed) return closedError("read");
  if (r < 0) return opError("read", e);
  *n = static_cast<size_t>(r);
  return {};
}

Err UDPConn::ReadFrom(void* buf, size_t cap, size_t* n, UDPAddr* from) {
  if (!acquire()) return closedError("read");
  UDPAddr a;
  a.len = sizeof a.ss;
  ssize_t r;
  do {
    r = ::recvfrom(fd_, buf, cap, 0, reinterpret_cast<sockaddr*>(&a.ss), &a.len);
  } while (r < 0 && errno == EINTR);
  int e = errno;
  bool closed = closed_.load(std::memory_order_acquire);
  release();
  if (closed) return closedError("read");
  if (r < 0) return opError("read", e);
  *n = static_cast<size_t>(r);
  if (from) *from = a;
  return {};
}

Err UDPConn::Write(const void* data, size_t len) {
  if (!acquire()) return closedError("write");
  ssize_t r;
  do {
    r = ::send(fd_, data, len, 0);
  } while (r < 0 && errno == EINTR);
  int e = errno;
  release();
  if (r < 0) return opError("write", e);
  return {};
}

Err UDPConn::WriteTo(const void* data, size_t len, const UDPAddr& to) {
  if (!acquire()) return closedError("write");
  ssize_t r;
  do {
    r = ::sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr*>(&to.ss), to.len);
  } while (r < 0 && errno == EINTR);
  int e = errno;
  release();
  if (r < 0) return opError("write", e);
  return {};
}

Err UDPConn::SetReadTimeout(std::chrono::nanoseconds d) {
  if (!acquire()) return closedError("set");
  timeval tv{};
  if (d.count() > 0) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    // A zero timeval means no limit, so a positive wait under a microsecond, such as 400 ns, is
    // raised to 1 us.
    if (us == 0) us = 1;
    tv.tv_sec = us / 1000000;
    tv.tv_usec = us % 1000000;
  }
  int rc = ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int e = errno;
  release();
  if (rc != 0) return Err::Sys(e, "set udp read timeout: " + ErrnoText(e));
  return {};
}

Err UDPConn::Close() {
  bool expected = false;
  // Only one caller wins this exchange, so the socket's own reference is dropped once. The flag is
  // set before the shutdown so that the woken reader finds it.
  if (!closed_.compare_exchange_strong(expected, true)) {
    return closedError("close");
  }
  // Wakes a read blocked in another thread; it then sees closed_.
  ::shutdown(fd_, SHUT_RDWR);
  // With a read in progress the count goes from 2 to 1 here, and the reader's release closes the
  // descriptor.
  release();
  return {};
}

}  // namespace quovel::net
