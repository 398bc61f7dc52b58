// Many loopback addresses on one socket, for the proxy benchmark's
// generator: every session's Mosh client and quovel side has an address of
// its own in 127.N.0.0/16 (N = 2 for the Mosh clients, 3 for the quovel
// sides), as real clients and quovel processes do, yet the generator holds
// one descriptor for all of them: a UDP socket on the wildcard address,
// IP_PKTINFO choosing the source of every datagram it sends and telling
// the address every datagram it reads was sent to.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace bench::loopnet {

constexpr uint8_t kClients = 2, kQuovelSides = 3;
// 256 × 254 host addresses per net (no .0, no .255).
constexpr size_t kMaxSessions = 256 * 254;

in_addr Addr(uint8_t net, size_t i);
// The session whose address `a` is; false when it is none of `net`.
bool Index(uint8_t net, in_addr a, size_t* i);

// A non-blocking UDP socket on 0.0.0.0 (the system picks the port) with
// IP_PKTINFO and large buffers; -1 with *err on failure.
int OpenSocket(std::string* err);
// Sends n bytes to `to` from address `from`; false when the send failed.
bool SendFrom(int fd, in_addr from, const sockaddr_in& to, const void* p, size_t n);

// Reads every datagram waiting on fd, a batch at a time, and hands each to
// fn(data, len, source, destination address).
constexpr int kBatch = 32;
constexpr size_t kMaxDatagram = 4096;
template <typename Fn>
void Drain(int fd, Fn fn) {
  static thread_local uint8_t bufs[kBatch][kMaxDatagram];
  static thread_local sockaddr_in from[kBatch];
  alignas(cmsghdr) static thread_local char ctl[kBatch][CMSG_SPACE(sizeof(in_pktinfo)) + 64];
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  for (;;) {
    for (int j = 0; j < kBatch; ++j) {
      iov[j] = {bufs[j], kMaxDatagram};
      msgs[j] = {};
      msgs[j].msg_hdr.msg_iov = &iov[j];
      msgs[j].msg_hdr.msg_iovlen = 1;
      msgs[j].msg_hdr.msg_name = &from[j];
      msgs[j].msg_hdr.msg_namelen = sizeof from[j];
      msgs[j].msg_hdr.msg_control = ctl[j];
      msgs[j].msg_hdr.msg_controllen = sizeof ctl[j];
    }
    int n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    for (int j = 0; j < n; ++j) {
      in_addr dst{};
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[j].msg_hdr); c; c = CMSG_NXTHDR(&msgs[j].msg_hdr, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo pi;
          std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
          dst = pi.ipi_addr;
        }
      }
      fn(bufs[j], size_t(msgs[j].msg_len), from[j], dst);
    }
    if (n < kBatch) return;
  }
}

}  // namespace bench::loopnet
