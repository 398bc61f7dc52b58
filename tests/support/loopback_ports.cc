/*
 * Finds free loopback ports by binding throwaway sockets. Each is closed again before the answer
 * is returned, so a result is only a snapshot and another process can still take the port.
 */
#include "tests/support/loopback_ports.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>

namespace quovel::test {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int FreePort(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool PortInUse(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  // Any failure to bind counts as taken, not just an address in use.
  bool inUse = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return inUse;
}

int FreePortRange(int n) {
  constexpr int kLow = 20000, kHigh = 32000;  // the ephemeral range starts at 32768
  if (n < 1 || n > kHigh - kLow) return -1;
  std::minstd_rand rng(static_cast<unsigned>(::getpid()) ^
                       static_cast<unsigned>(
                           std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The + 1 lets the run end right below kHigh: for n = 10, low is 20000 to 31990 and the last
    // port at most 31999.
    int low = kLow + static_cast<int>(rng() % static_cast<unsigned>(kHigh - kLow - n + 1));
    bool free = true;
    // Stops at the first taken port; the next attempt draws a new start.
    for (int p = low; p < low + n && free; ++p) free = !PortInUse(p);
    if (free) return low;
  }
  return -1;
}

}  // namespace quovel::test
