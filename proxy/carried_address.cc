/*
 * Converts a socket address to and from the peer link's message by copying the raw IP bytes and
 * swapping only the port's byte order. The family is not sent: decoding infers it from the length
 * of the IP field, 4 bytes for IPv4 and 16 for IPv6.
 */
#include "proxy/carried_address.h"

#include <netinet/in.h>

#include <cstring>

namespace quovel::proxy {

void EncodeCarriedAddress(const net::UDPAddr& a, peer::SocketAddress* out) {
  out->Clear();
  // The message is already cleared, so a reused one keeps no old address.
  if (!a.valid()) return;
  if (a.ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(a.ss);
    out->set_ip(&sin.sin_addr, sizeof sin.sin_addr);
    out->set_port(ntohs(sin.sin_port));
  } else if (a.ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(a.ss);
    out->set_ip(&sin6.sin6_addr, sizeof sin6.sin6_addr);
    out->set_port(ntohs(sin6.sin6_port));
  }
}

bool DecodeCarriedAddress(const peer::SocketAddress& in, net::UDPAddr* out) {
  *out = net::UDPAddr();
  // Checked before the cast to 16 bits, which would turn 65536 into port 0.
  if (in.port() > 65535) return false;
  const std::string& ip = in.ip();
  const auto port = htons(static_cast<uint16_t>(in.port()));
  if (ip.size() == sizeof(in_addr)) {
    auto& sin = reinterpret_cast<sockaddr_in&>(out->ss);
    sin.sin_family = AF_INET;
    std::memcpy(&sin.sin_addr, ip.data(), ip.size());
    sin.sin_port = port;
    out->len = sizeof sin;
    return true;
  }
  if (ip.size() == sizeof(in6_addr)) {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(out->ss);
    sin6.sin6_family = AF_INET6;
    std::memcpy(&sin6.sin6_addr, ip.data(), ip.size());
    sin6.sin6_port = port;
    out->len = sizeof sin6;
    return true;
  }
  return false;
}

}  // namespace quovel::proxy
