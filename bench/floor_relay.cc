// The floor: the least a datagram relay can do. Two threads, one blocking
// recv and one send per datagram each way, no allocation, no framing.
//
//   floor_relay LISTEN_PORT TARGET_PORT
//
// Datagrams arriving on 127.0.0.1:LISTEN_PORT go to 127.0.0.1:TARGET_PORT;
// answers go back to the first peer that wrote to LISTEN_PORT. The relay
// ends when the process named by QUOVEL_BENCH_OWNER is gone.
//
// Threads: main runs Up; `down`, started by main, runs Down. Either ends the
// process with _exit once the owner is gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

std::atomic<bool> havePeer{false};
sockaddr_in peer{};
pid_t owner = 0;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool OwnerGone() { return owner > 0 && kill(owner, 0) != 0 && errno == ESRCH; }

void SetWake(int fd) {
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// listener -> target
void Up(int lfd, int ufd) {
  char buf[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(lfd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) {
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && OwnerGone()) _exit(0);
      continue;
    }
    if (!havePeer.load(std::memory_order_acquire)) {
      peer = from;
      havePeer.store(true, std::memory_order_release);
    }
    send(ufd, buf, static_cast<size_t>(n), 0);
  }
}

// target -> first peer
void Down(int lfd, int ufd) {
  char buf[2048];
  for (;;) {
    ssize_t n = recv(ufd, buf, sizeof buf, 0);
    if (n < 0) {
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && OwnerGone()) _exit(0);
      continue;
    }
    if (!havePeer.load(std::memory_order_acquire)) continue;
    sendto(lfd, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor_relay LISTEN_PORT TARGET_PORT\n");
    return 2;
  }
  if (const char* o = std::getenv("QUOVEL_BENCH_OWNER")) owner = static_cast<pid_t>(std::atol(o));
  int lfd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int ufd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in la = Loopback(std::atoi(argv[1]));
  sockaddr_in ta = Loopback(std::atoi(argv[2]));
  if (lfd < 0 || ufd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0 ||
      connect(ufd, reinterpret_cast<sockaddr*>(&ta), sizeof ta) != 0) {
    std::perror("floor_relay");
    return 1;
  }
  SetWake(lfd);
  SetWake(ufd);
  std::thread down(Down, lfd, ufd);
  Up(lfd, ufd);
  down.join();
  return 0;
}
