#include "tests/support/tcp_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/loopback_ports.h"

namespace quovel::test {
namespace {

// Closes with a reset rather than an orderly end.
void resetClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

TcpForwarder::TcpForwarder(int targetPort, const char* listenIp) : target_(targetPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  if (::inet_pton(AF_INET, listenIp, &a.sin_addr) != 1) return;
  socklen_t len = sizeof a;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpForwarder::~TcpForwarder() {
  stop_ = true;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  CutAll();
  if (listenFd_ >= 0) ::close(listenFd_);
}

void TcpForwarder::CutAll() {
  absl::MutexLock l(&mu_);
  for (int fd : fds_) resetClose(fd);
}

void TcpForwarder::SetBlocked(bool blocked) {
  blocked_ = blocked;
  if (blocked) CutAll();
}

void TcpForwarder::acceptLoop() {
  while (!stop_) {
    int in = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (blocked_) {
      resetClose(in);
      ::close(in);
      continue;
    }
    int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in t = Loopback(target_);
    if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
      ::close(in);
      if (out >= 0) ::close(out);
      continue;
    }
    ++accepted_;
    {
      absl::MutexLock l(&mu_);
      fds_.insert(in);
      fds_.insert(out);
    }
    std::thread([this, in, out] { pump(in, out); }).detach();
  }
}

void TcpForwarder::pump(int a, int b) {
  char buf[16384];
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (bool open = true; open && !stop_;) {
    if (::poll(p, 2, 200) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        open = false;
        break;
      }
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(p[1 - i].fd, buf + off, static_cast<size_t>(n - off));
        if (w <= 0) {
          open = false;
          break;
        }
        off += w;
      }
    }
  }
  absl::MutexLock l(&mu_);
  resetClose(a);
  resetClose(b);
  fds_.erase(a);
  fds_.erase(b);
  ::close(a);
  ::close(b);
}

}  // namespace quovel::test
