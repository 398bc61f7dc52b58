// Ports on the loopback address: the address of one, one that is free now,
// a run of them that is free now, and whether one is taken.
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
// The first of `n` consecutive UDP ports on 127.0.0.1 that are all free
// now, below the system's ephemeral range (so that no socket bound to port 0
// takes one meanwhile) and at a random place (so that tests running side by
// side do not pick the same ones); -1 when no such run was found.
int FreePortRange(int n);

}  // namespace quovel::test
