/*
 * Passes datagrams between a client and a fixed target port on one thread, which polls two sockets
 * and an eventfd. The constructor starts that thread once all three descriptors exist. Other
 * threads ask for a stop or a new source by setting a field under mu_ and writing to the eventfd.
 * The forwarder thread does the swap itself at the top of its loop, so a datagram is never caught
 * halfway through one. The destructor closes the descriptors after the join, when nothing polls
 * them.
 */
#include "tests/support/udp_forwarder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quovel::test {

namespace {

// A datagram socket bound to host:0; -1 on failure. *bound gets "host:port".
int bindTo(const std::string& host, std::string* bound) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = host + ":" + std::to_string(ntohs(a.sin_port));
  return fd;
}

}  // namespace

UDPForwarder::UDPForwarder(int targetPort, const std::string& sourceHost)
    : targetPort_(targetPort) {
  std::string local, source;
  clientFd_ = bindTo("127.0.0.1", &local);
  int up = bindTo(sourceHost, &source);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (clientFd_ < 0 || up < 0 || wakeFd_ < 0) {
    error_ = std::string("cannot make the forwarder's sockets: ") + std::strerror(errno);
    // Not yet stored in upFd_, so the destructor would not close it; the other two are members and
    // are closed there.
    if (up >= 0) ::close(up);
    return;
  }
  port_ = std::stoi(local.substr(local.rfind(':') + 1));
  {
    absl::MutexLock lk(&mu_);
    upFd_ = up;
    source_ = source;
  }
  thread_ = std::thread([this] { run(); });
}

UDPForwarder::~UDPForwarder() {
  if (thread_.joinable()) {
    {
      absl::MutexLock lk(&mu_);
      stop_ = true;
    }
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  absl::MutexLock lk(&mu_);
  for (int fd : {clientFd_, wakeFd_, upFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string UDPForwarder::Source() const {
  absl::MutexLock lk(&mu_);
  return source_;
}

std::string UDPForwarder::SwitchSource(const std::string& host) {
  // Without a running thread nobody would set switched_, and the wait below would not end.
  if (!thread_.joinable()) return "";
  absl::MutexLock lk(&mu_);
  wantHost_ = host;
  switched_ = false;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // Await gives up mu_ while it waits, which lets run() take the lock and do the swap.
  mu_.Await(absl::Condition(
      +[](bool* done) { return *done; }, &switched_));
  return source_;
}

void UDPForwarder::run() {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(static_cast<uint16_t>(targetPort_));
  sockaddr_in client{};
  bool haveClient = false;
  char buf[65536];
  for (;;) {
    int up;
    {
      absl::MutexLock lk(&mu_);
      if (stop_) return;
      if (!wantHost_.empty()) {
        std::string source;
        int fd = bindTo(wantHost_, &source);
        wantHost_.clear();
        if (fd >= 0) {
          ::close(upFd_);  // the old address falls silent
          upFd_ = fd;
          source_ = source;
        } else {
          source_.clear();
        }
        switched_ = true;
      }
      // The copy stays valid without the lock, because this thread alone replaces upFd_ while it
      // runs.
      up = upFd_;
    }
    pollfd p[3] = {{clientFd_, POLLIN, 0}, {up, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 3, 1000) < 0 && errno != EINTR) return;
    if (p[2].revents) {
      uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
      // Back to the top to look at stop_ and wantHost_. Datagrams that came in meanwhile stay
      // queued in their sockets for the next poll.
      continue;
    }
    if (p[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(clientFd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) {
        // Answers go to the latest sender, so a client that changes its port is followed.
        client = from;
        haveClient = true;
        if (::sendto(up, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&target), sizeof target) >= 0) {
          toTarget_++;
        }
      }
    }
    if (p[1].revents & POLLIN) {
      ssize_t n = ::recv(up, buf, sizeof buf, 0);
      if (n >= 0 && haveClient &&
          ::sendto(clientFd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&client), sizeof client) >= 0) {
        fromTarget_++;
      }
    }
  }
}

}  // namespace quovel::test
