// A connected datagram socket that plays quovel toward the proxy's envelope
// socket (as quovel's serverConn): it sends envelopes and reads answers.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/udp_conn.h"
#include "proto/quovel.pb.h"

namespace quovel::test {

class QuovelSock {
 public:
  explicit QuovelSock(const std::string& target);
  ~QuovelSock();
  QuovelSock(const QuovelSock&) = delete;
  QuovelSock& operator=(const QuovelSock&) = delete;

  void SendRaw(const std::string& bytes);
  void Send(const proto::Request& r) { SendRaw(r.SerializeAsString()); }
  // One datagram within `limit`; false on timeout.
  bool RecvRaw(std::string* out, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // One Response within `limit` (a datagram that is none fails the test);
  // its bytes also go to *raw.
  bool Recv(proto::Response* r, std::chrono::milliseconds limit = std::chrono::seconds(5),
            std::string* raw = nullptr);
  net::UDPConn& conn() { return *conn_; }

 private:
  std::shared_ptr<net::UDPConn> conn_;
};

}  // namespace quovel::test
