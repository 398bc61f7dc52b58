// A gRPC-mode relay under test: the fake proxy, a started Helper, a fake
// mosh-server (a datagram socket) with the local socket connected to it, and
// RunGRPCSupervisor running on a thread of its own. The logger's lines are
// collected (without their date and time prefix).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper/helper.h"
#include "net/udp_conn.h"
#include "tests/support/fake_quovel_server.h"

namespace grpctest {

// Collects what the logger writes while it exists.
class LogLines {
 public:
  LogLines();
  ~LogLines();
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  // Every line so far; diagnostics without the date and time prefix and
  // without the line feed.
  std::vector<std::string> All() const;
  // The lines that begin with `lead`.
  std::vector<std::string> Starting(const std::string& lead) const;
  // Waits until `n` lines begin with `lead`.
  bool WaitFor(const std::string& lead, size_t n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class SupervisorHarness {
 public:
  // Starts the session (Start over grpc://) and, unless told otherwise, the
  // supervisor.
  explicit SupervisorHarness(bool startSupervisor = true);
  ~SupervisorHarness();

  void StartSupervisor();
  // Fires the run's context; true when the supervisor returned within
  // `timeout`.
  bool CancelAndWait(std::chrono::milliseconds timeout);
  bool SupervisorReturned() const;

  // The fake mosh-server: sends to the local socket, reads what reaches it.
  void MoshSend(const std::string& bytes);
  // The next datagram for mosh-server, or false after `timeout`.
  bool MoshRecv(std::string* out, std::chrono::milliseconds timeout);

  FakeQuovelServer srv;
  LogLines log;
  helper::Helper h;
  std::shared_ptr<quovel::net::UDPConn> mosh;         // the fake mosh-server
  std::shared_ptr<quovel::net::UDPConn> localSocket;  // connected to it
  helper::ContextPtr ctx;
  helper::CancelFunc cancel;

 private:
  std::thread supervisor_;
  std::shared_ptr<std::atomic<bool>> returned_;
};

// Parses a duration as the logs print it ("512.25ms", "1.5s", "3s").
double parseLoggedSeconds(const std::string& text);

}  // namespace grpctest
