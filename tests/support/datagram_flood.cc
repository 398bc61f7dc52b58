/*
 * Sends the copies in batches and counts what the kernel took, not what was asked for, so a partly
 * sent batch is made up later. With a count of 150 and full batches, the calls ask for 64, 64 and
 * 22.
 */
#include "tests/support/datagram_flood.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace quovel::test {

void SendFlood(int fd, const std::string& bytes, uint64_t count) {
  constexpr int kBatch = 64;
  mmsghdr msgs[kBatch]{};
  // All message headers share this one iovec, since sending only reads it.
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  for (auto& m : msgs) {
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  for (uint64_t sent = 0; sent < count;) {
    int want = static_cast<int>(std::min<uint64_t>(kBatch, count - sent));
    int n = ::sendmmsg(fd, msgs, static_cast<unsigned>(want), 0);
    if (n > 0) {
      sent += static_cast<uint64_t>(n);
    } else if (errno != EINTR && errno != ENOBUFS && errno != EAGAIN && errno != ECONNREFUSED) {
      return;
    }
  }
}

}  // namespace quovel::test
