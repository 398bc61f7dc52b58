// A TCP forwarder on loopback for tests that cut a client's connection
// without touching either end: it accepts on a port of its own, connects
// each accepted connection to the target and copies bytes both ways until
// either side closes or the test cuts every connection (both ends reset).
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <set>
#include <thread>

namespace quovel::test {

class TcpForwarder {
 public:
  // Forwards listenIp:Port() to 127.0.0.1:targetPort.
  explicit TcpForwarder(int targetPort, const char* listenIp = "127.0.0.1");
  ~TcpForwarder();
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  int Port() const { return port_; }
  // Resets every connection forwarded so far; new ones are forwarded again.
  void CutAll();
  // While blocked, every connection is cut and new ones are reset at once
  // (the target is out of reach through the forwarder).
  void SetBlocked(bool blocked);
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  void acceptLoop();
  void pump(int a, int b);

  const int target_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> blocked_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  absl::Mutex mu_;
  std::set<int> fds_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quovel::test
