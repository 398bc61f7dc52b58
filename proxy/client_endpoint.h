// Who a session's Mosh client is, as the proxy tells its sources apart: a
// UDP source address (host and port) on the session's public port, or a
// link of another kind that carries the client's datagrams, named by an
// opaque id. Small, fixed in size and compared per datagram without
// allocating.
#pragma once

#include <array>
#include <cstdint>

#include "net/udp_addr.h"

namespace quovel::proxy {

class ClientEndpoint {
 public:
  // No endpoint (valid() is false).
  ClientEndpoint() = default;
  // The source address of a datagram; no endpoint for an address that is
  // neither IPv4 nor IPv6.
  static ClientEndpoint UDP(const net::UDPAddr& a);
  // A link named by `id` (unique among the session's links).
  static ClientEndpoint Link(uint64_t id);

  bool valid() const { return kind_ != Kind::kNone; }
  // Same kind and same address and port (as net::SameAddr), or same link.
  friend bool operator==(const ClientEndpoint&, const ClientEndpoint&) = default;

 private:
  enum class Kind : uint8_t { kNone, kUDP4, kUDP6, kLink };
  Kind kind_ = Kind::kNone;
  uint16_t port_ = 0;               // UDP: network byte order
  std::array<uint8_t, 16> addr_{};  // UDP: the host's bytes; link: the id
};

}  // namespace quovel::proxy
