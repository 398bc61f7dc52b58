// Datagram socket addresses: the resolved form every socket call takes,
// host:port text in both directions, and comparison.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace quovel::net {

struct UDPAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  bool valid() const { return len != 0; }
  int Port() const;
  // Host and port joined by a colon; an IPv6 host in brackets.
  std::string String() const;
  // The numeric host alone, without brackets.
  std::string Host() const;
};

// Splits "host:port" (IPv6 host in brackets) into host and port text.
Err SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

// A port number: decimal digits only, 0 to 65535. Anything else (empty, a
// service name, a sign, 65536 and above) is an error.
Err ParsePort(std::string_view port, int* out);

// Resolves "host:port" as a datagram address; IPv4 is preferred when the
// name has both kinds. The port is a number (ParsePort); an empty one is 0.
Err ResolveUDPAddr(std::string_view hostport, UDPAddr* out);

// Whether two socket addresses are the same host and port.
bool SameAddr(const UDPAddr& a, const UDPAddr& b);

}  // namespace quovel::net
