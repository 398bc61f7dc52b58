// A datagram socket on the loopback address that plays the Mosh client
// toward a session's public port.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/udp_conn.h"

namespace quovel::test {

class MoshClient {
 public:
  // Bound to `host` (a loopback address) on a port the system picks.
  explicit MoshClient(const std::string& host = "127.0.0.1");
  ~MoshClient();
  MoshClient(const MoshClient&) = delete;
  MoshClient& operator=(const MoshClient&) = delete;

  // Sends to 127.0.0.1:port.
  void SendTo(int port, const std::string& bytes) { SendTo("127.0.0.1", port, bytes); }
  // Sends to host:port (a numeric address).
  void SendTo(const std::string& host, int port, const std::string& bytes);
  // One datagram within `limit` (its sender in *from); false on timeout.
  bool Recv(std::string* out, std::chrono::milliseconds limit = std::chrono::seconds(5),
            net::UDPAddr* from = nullptr);
  int Port() const { return conn_->LocalAddr().Port(); }

 private:
  std::shared_ptr<net::UDPConn> conn_;
};

}  // namespace quovel::test
