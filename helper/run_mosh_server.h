// Running mosh-server for the session (Helper::RunMoshServer, in
// run_mosh_server.cc) and the local port it is given.
#pragma once

#include "base/error.h"

namespace quovel::helper {

// A local datagram port that was free a moment ago: bound on localhost with
// port 0, read back and released.
Err getFreeUDPPort(int* port);

}  // namespace quovel::helper
