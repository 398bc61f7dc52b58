// A gRPC-mode relay under test: the fake proxy, a started Helper, a fake
// mosh-server (a datagram socket) with the local socket connected to it, and
// RunGRPCSupervisor running on a thread of its own, with a session end
// signal of its own. The logger's lines are collected.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "helper/helper.h"
#include "net/udp_conn.h"
#include "tests/support/fake_quovel_server.h"
#include "tests/support/log_capture.h"

namespace quovel::test {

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
  LogCapture log;
  helper::Helper h;
  std::shared_ptr<quovel::net::UDPConn> mosh;         // the fake mosh-server
  std::shared_ptr<quovel::net::UDPConn> localSocket;  // connected to it
  helper::ContextPtr ctx;
  helper::CancelFunc cancel;
  // Fired by the supervisor when the proxy no longer knows the session.
  std::shared_ptr<helper::SessionEnd> ended = std::make_shared<helper::SessionEnd>();

 private:
  std::thread supervisor_;
  std::shared_ptr<std::atomic<bool>> returned_;
};

}  // namespace quovel::test
