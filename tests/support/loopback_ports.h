// Ports on the loopback address: the address of one, one that is free now,
// and whether one is taken.
#pragma once

#include <netinet/in.h>

namespace quovel::test {

// 127.0.0.1:port.
sockaddr_in Loopback(int port);
// A port on 127.0.0.1 that was free a moment ago for sockets of `type`
// (SOCK_DGRAM or SOCK_STREAM); -1 when none could be had.
int FreePort(int type);
// Whether a UDP port on 127.0.0.1 is taken (binding it fails).
bool PortInUse(int port);

}  // namespace quovel::test
