// quovel's datagram socket as a UDP load balancer in front of a fleet
// makes it look to the instances: one address of quovel's (on a loopback
// host of the test's choice) whose envelopes the test sends to whichever
// instance's envelope socket it likes, and the answers with the address
// they came from, which must be the one the envelope went to (quovel's own
// socket is connected to the balancer's address and takes nothing else).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/udp_conn.h"
#include "proto/quovel.pb.h"

namespace quovel::test {

class BalancedQuovel {
 public:
  // Bound to `host` on a port the system picks.
  explicit BalancedQuovel(const std::string& host);
  ~BalancedQuovel();
  BalancedQuovel(const BalancedQuovel&) = delete;
  BalancedQuovel& operator=(const BalancedQuovel&) = delete;

  // Sends `r` to the envelope socket at `to` ("host:port").
  void SendTo(const std::string& to, const proto::Request& r);
  // One Response within `limit` (a datagram that is none fails the test),
  // with the "host:port" it came from in *from.
  bool Recv(proto::Response* r, std::string* from,
            std::chrono::milliseconds limit = std::chrono::seconds(5));
  // "host:port" the instances see the envelopes from.
  std::string Addr() const;

 private:
  std::shared_ptr<net::UDPConn> conn_;
};

}  // namespace quovel::test
