// A datagram forwarder that stands between a real mosh-client and a
// session's public port, so that a test can change the client's source
// address as a network change does: mosh-client sends to the forwarder on
// 127.0.0.1, the forwarder sends on to the public port from a socket bound
// to a loopback address of the test's choice, and passes the answers back.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

namespace quovel::test {

class UDPForwarder {
 public:
  // Forwards to 127.0.0.1:targetPort from a socket on `sourceHost` (a
  // loopback address; the system picks the port).
  UDPForwarder(int targetPort, const std::string& sourceHost);
  ~UDPForwarder();
  UDPForwarder(const UDPForwarder&) = delete;
  UDPForwarder& operator=(const UDPForwarder&) = delete;

  // Empty when the forwarder runs, else what went wrong.
  const std::string& error() const { return error_; }
  // The port on 127.0.0.1 that mosh-client is to send to.
  int Port() const { return port_; }
  // "host:port" that the target sees datagrams from now.
  std::string Source() const;

  // Moves the outgoing side to a new socket on `host` and closes the old
  // one, between two datagrams; returns the new source ("host:port"), or
  // an empty string when the socket cannot be made.
  std::string SwitchSource(const std::string& host);

  uint64_t ToTarget() const { return toTarget_.load(); }
  uint64_t FromTarget() const { return fromTarget_.load(); }

 private:
  void run();

  std::string error_;
  int port_ = 0;
  int targetPort_ = 0;
  int clientFd_ = -1;  // facing mosh-client
  int wakeFd_ = -1;
  std::thread thread_;
  std::atomic<uint64_t> toTarget_{0}, fromTarget_{0};

  mutable absl::Mutex mu_;
  int upFd_ ABSL_GUARDED_BY(mu_) = -1;  // facing the target; forwarder thread swaps it
  std::string source_ ABSL_GUARDED_BY(mu_);
  std::string wantHost_ ABSL_GUARDED_BY(mu_);  // a switch asked for
  bool switched_ ABSL_GUARDED_BY(mu_) = false;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace quovel::test
