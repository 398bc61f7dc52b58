// The way back to quovel of a udp session whose quovel was last heard
// through another instance of the fleet: its envelopes reached that
// instance (a UDP load balancer sent them there) and came here over the
// peer link, and quovel takes replies only from the address it sent to.
// That instance sends the session's envelopes for quovel from its own
// socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/udp_addr.h"

namespace quovel::proxy {

class PeerVia {
 public:
  virtual ~PeerVia() = default;
  // Hands one envelope for quovel at `to`, to leave from `local`, to the
  // instance; never blocks. False when it was dropped (the peer link is
  // gone, or its queue is full); the reason is counted.
  virtual bool Send(const net::UDPAddr& to, const net::UDPAddr& local, const uint8_t* data,
                    size_t n) = 0;
  // The instance's peer address, for the log.
  virtual const std::string& Name() const = 0;
};

}  // namespace quovel::proxy
