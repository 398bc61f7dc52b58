// Stand-in for mosh-server, built as "mosh-server" in the benchmark's fake
// bin directory and put first on PATH when the benchmark runs quovel.
//
//   mosh-server new [-c N] [-p PORT] [-l LANG=...] ...
//       Binds 127.0.0.1:PORT, starts the echo responder on that socket in a
//       new session (stdio on /dev/null), prints "MOSH CONNECT <port> <key>"
//       on stdout and "[mosh-server detached, pid = N]" on stderr, exits 0.
//       When QUOVEL_BENCH_PIDFILE is set, the responder's pid is written
//       there before the connect line goes out.
//   mosh-server --echo-port PORT
//       Runs the echo responder in the foreground on 127.0.0.1:PORT.
//   mosh-server --echo-stdin
//       Runs the echo responder on its standard input, a bound socket
//       (used by "new").
//
// The responder sends every datagram back to its source. It also ends when
// the process named by QUOVEL_BENCH_OWNER (the benchmark) is gone, so a
// crashed benchmark leaves nothing behind for long.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/spawn.h"

namespace {

constexpr char kKey[] = "bench4Stand+In/Key0123";  // 22 Base64 characters

int BindLoopback(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (fd < 3) {  // clear of the standard descriptors, so that it can become one
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = moved;
    if (fd < 0) return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Echo(int fd) {
  pid_t owner = 0;
  if (const char* o = std::getenv("QUOVEL_BENCH_OWNER")) owner = static_cast<pid_t>(std::atol(o));
  timeval tv{1, 0};  // wake once a second to look for the owner
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The responder must not be where datagrams get lost: big buffers.
  int big = 4 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  static char buf[65536];
  for (;;) {
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) return 0;
      }
      continue;
    }
    sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

int New(int argc, char** argv) {
  int port = 60001;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-p") == 0) port = std::atoi(argv[i + 1]);
  }
  int fd = BindLoopback(port);
  if (fd < 0) {
    std::fprintf(stderr, "mosh-server (bench stand-in): cannot bind port %d: %s\n", port, std::strerror(errno));
    return 1;
  }
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = 0;

  // Its socket on the responder's standard input, in a session of its own.
  quovel::SpawnOptions opts;
  opts.newSession = true;
  opts.stdinFd = fd;
  opts.stdoutFd = quovel::SpawnOptions::kDiscard;
  opts.stderrFd = quovel::SpawnOptions::kDiscard;
  pid_t pid = 0;
  int rc = quovel::Spawn(self, {self, "--echo-stdin"}, opts, &pid);
  if (rc != 0) {
    std::fprintf(stderr, "mosh-server (bench stand-in): spawn: %s\n", std::strerror(rc));
    return 1;
  }
  close(fd);
  if (const char* pf = std::getenv("QUOVEL_BENCH_PIDFILE")) {
    std::string tmp = std::string(pf) + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(pid));
      std::fclose(f);
      std::rename(tmp.c_str(), pf);
    }
  }
  std::printf("MOSH CONNECT %d %s\n", port, kKey);
  std::fflush(stdout);
  std::fprintf(stderr,
               "\nmosh-server (bench stand-in)\n\n[mosh-server detached, pid = %d]\n",
               static_cast<int>(pid));
  std::fflush(stderr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "new") == 0) return New(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "--echo-stdin") == 0) return Echo(0);
  if (argc >= 3 && std::strcmp(argv[1], "--echo-port") == 0) {
    int fd = BindLoopback(std::atoi(argv[2]));
    if (fd < 0) {
      std::perror("bind");
      return 1;
    }
    return Echo(fd);
  }
  std::fprintf(stderr, "usage: mosh-server new -p PORT ... | --echo-port PORT | --echo-stdin\n");
  return 2;
}
