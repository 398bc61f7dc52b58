// quovel's datagram sockets (net::UDPConn) on the loopback address, made for
// a test; a failure to make one fails the test.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>

#include "net/udp_conn.h"

namespace quovel::test {

// The address of "host:port".
net::UDPAddr ResolveUDP(const std::string& hostPort);
// A socket connected to "host:port".
std::shared_ptr<net::UDPConn> DialUDP(const std::string& hostPort);
// A socket connected to 127.0.0.1:port.
std::shared_ptr<net::UDPConn> DialUDP(int port);
// A socket bound to 127.0.0.1 on a port the system picks.
std::shared_ptr<net::UDPConn> ListenUDP();
// An IPv4 address as a sockaddr_in.
sockaddr_in AsInet(const net::UDPAddr& a);

}  // namespace quovel::test
