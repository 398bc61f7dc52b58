/*
 * Builds comparable keys for UDP sources and links. Both factories start from an all-zero endpoint
 * and fill only the bytes they use, because the defaulted == compares the whole array: an IPv4
 * address sets 4 of 16 bytes.
 */
#include "proxy/client_endpoint.h"

#include <cstring>

namespace quovel::proxy {

ClientEndpoint ClientEndpoint::UDP(const net::UDPAddr& a) {
  ClientEndpoint e;
  if (a.ss.ss_family == AF_INET) {
    auto& in = reinterpret_cast<const sockaddr_in&>(a.ss);
    e.kind_ = Kind::kUDP4;
    e.port_ = in.sin_port;
    std::memcpy(e.addr_.data(), &in.sin_addr, sizeof in.sin_addr);
  } else if (a.ss.ss_family == AF_INET6) {
    auto& in6 = reinterpret_cast<const sockaddr_in6&>(a.ss);
    e.kind_ = Kind::kUDP6;
    e.port_ = in6.sin6_port;
    std::memcpy(e.addr_.data(), &in6.sin6_addr, sizeof in6.sin6_addr);
  }
  return e;
}

ClientEndpoint ClientEndpoint::Link(uint64_t id) {
  ClientEndpoint e;
  e.kind_ = Kind::kLink;
  std::memcpy(e.addr_.data(), &id, sizeof id);
  return e;
}

}  // namespace quovel::proxy
