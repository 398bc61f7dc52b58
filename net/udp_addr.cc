/*
 * Turns address text into socket addresses and back, and compares them. ResolveUDPAddr takes the
 * text through SplitHostPort and ParsePort before the system lookup, so a malformed port never
 * reaches getaddrinfo. Host and Port read the stored address by its family; for a family other
 * than IPv4 or IPv6 they give an empty text and 0.
 */
#include "net/udp_addr.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace quovel::net {

int UDPAddr::Port() const {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return 0;
}

std::string UDPAddr::Host() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string UDPAddr::String() const {
  if (!valid()) return "<nil>";
  std::string host = Host();
  // Brackets keep the colons of an IPv6 address apart from the port: ::1 with port 60001 gives
  // "[::1]:60001", which SplitHostPort can take apart again.
  if (ss.ss_family == AF_INET6) host = "[" + host + "]";
  return host + ":" + std::to_string(Port());
}

Err SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  auto fail = [&](const char* why) {
    return Err::New("address " + std::string(hp) + ": " + why);
  };
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h = hp.substr(0, colon);
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // In "[::1]:53" the bracket closes at index 4 and the last colon is at 5, so the host is the 3
    // characters between the brackets. "[::1]" has its last colon at 2 and ends with the bracket,
    // so it is reported as lacking a port.
    if (end + 1 != colon) {
      return fail(end + 1 == hp.size() ? "missing port in address" : "unexpected ']' in address");
    }
    h = hp.substr(1, end - 1);
    if (h.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    // An IPv6 address needs its brackets: "::1" splits at its last colon, leaves ":" as the host
    // and is refused.
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos) {
      return fail("unexpected '[' in address");
    }
  }
  *host = std::string(h);
  *port = std::string(hp.substr(colon + 1));
  return {};
}

Err ParsePort(std::string_view port, int* out) {
  if (port.empty()) return Err::New("missing port");
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      return Err::New("port \"" + std::string(port) + "\" is not a number");
    }
    // Stops growing past the largest port: long digit strings cannot wrap.
    if (n <= 65535) n = n * 10 + (c - '0');
  }
  // For "700000", n stops growing at 70000, after five digits, which is enough to be refused here;
  // *out is then left as it was.
  if (n > 65535) return Err::New("port " + std::string(port) + " is above 65535");
  *out = n;
  return {};
}

Err ResolveUDPAddr(std::string_view hostport, UDPAddr* out) {
  std::string host, port;
  if (Err e = SplitHostPort(hostport, &host, &port)) return e;
  // An empty port means port 0 (the system picks one at bind). getaddrinfo
  // would take a number above 65535 modulo 65536, and a service name from
  // /etc/services: only a port number in range gets that far.
  int portNum = 0;
  if (!port.empty()) {
    if (Err e = ParsePort(port, &portNum)) {
      return Err::New("address " + std::string(hostport) + ": " + e.Text());
    }
  }
  const std::string service = std::to_string(portNum);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  // An empty host is passed as a null node, for which getaddrinfo, without AI_PASSIVE, gives the
  // loopback address.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &raw);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
    return Err::New("lookup " + host + ": " + why);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> res(raw, &freeaddrinfo);
  const addrinfo* pick = nullptr;
  // The first IPv4 result wins wherever it stands in the list; the first IPv6 one is kept only as
  // a fallback.
  for (const addrinfo* a = res.get(); a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
    if (!pick && a->ai_family == AF_INET6) pick = a;
  }
  if (!pick) return Err::New("lookup " + host + ": no suitable address found");
  std::memcpy(&out->ss, pick->ai_addr, pick->ai_addrlen);
  out->len = pick->ai_addrlen;
  return {};
}

bool SameAddr(const UDPAddr& a, const UDPAddr& b) {
  // Fields are compared one by one, and the IPv6 flow label and scope id take no part. Addresses
  // of other families are never equal.
  if (a.ss.ss_family != b.ss.ss_family) return false;
  if (a.ss.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a.ss);
    auto& y = reinterpret_cast<const sockaddr_in&>(b.ss);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss.ss_family == AF_INET6) {
    auto& x = reinterpret_cast<const sockaddr_in6&>(a.ss);
    auto& y = reinterpret_cast<const sockaddr_in6&>(b.ss);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

}  // namespace quovel::net
