/*
 * Opens a bound, blocking UDP socket and, in a second step, fixes its peer; with a receive
 * timeout, a read that finds nothing fails instead of waiting forever.
 */
#include "bench/loopback_socket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "tests/support/loopback_ports.h"

namespace bench {

int LoopbackSocket(int port, int rcvTimeoutMs) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int big = 4 << 20;
  // The forced size needs CAP_NET_ADMIN; without it the plain option applies, which the kernel
  // caps.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (rcvTimeoutMs > 0) {
    // 1,500 ms becomes 1 s and 500,000 µs.
    timeval tv{rcvTimeoutMs / 1000, (rcvTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  sockaddr_in a = quovel::test::Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectLoopback(int fd, int port) {
  sockaddr_in a = quovel::test::Loopback(port);
  return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

}  // namespace bench
