/*
 * Maps session numbers to loopback addresses and back, and sends datagrams from such an address
 * through one wildcard socket. Addr and Index are inverses, so a datagram's destination address
 * alone identifies its session. OpenSocket must come first, because SendFrom relies on a
 * descriptor made there, while reading is left to the header's Drain.
 */
#include "bench/loopback_net.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>

namespace bench::loopnet {

// The low octet runs from 1 to 254 and the next one counts blocks of 254: i = 300 gives
// 127.net.1.47. From kMaxSessions on the addresses repeat.
in_addr Addr(uint8_t net, size_t i) {
  in_addr a;
  a.s_addr = htonl((uint32_t(127) << 24) | (uint32_t(net) << 16) | (uint32_t(i / 254 % 256) << 8) |
                   uint32_t(1 + i % 254));
  return a;
}

bool Index(uint8_t net, in_addr a, size_t* i) {
  uint32_t h = ntohl(a.s_addr);
  if ((h >> 24) != 127 || ((h >> 16) & 255) != net) return false;
  uint32_t hi = (h >> 8) & 255, lo = h & 255;
  if (lo == 0 || lo == 255) return false;
  *i = size_t(hi) * 254 + (lo - 1);
  return true;
}

int OpenSocket(std::string* err) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1, big = 16 << 20;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (fd < 0 || setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    *err = std::string("generator socket: ") + std::strerror(errno);
    // The message is already built, since close may change errno.
    if (fd >= 0) close(fd);
    return -1;
  }
  // Thousands of sessions share it: room for their bursts.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  return fd;
}

bool SendFrom(int fd, in_addr from, const sockaddr_in& to, const void* p, size_t n) {
  iovec iov{const_cast<void*>(p), n};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in*>(&to);
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo pi{};
  // For a sent datagram ipi_spec_dst is the source address.
  pi.ipi_spec_dst = from;
  std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
  return sendmsg(fd, &msg, MSG_DONTWAIT) >= 0;
}

}  // namespace bench::loopnet
