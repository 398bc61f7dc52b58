// One UDP socket on 127.0.0.1 for the load generator, the proxy roles and
// the restart benchmark: big buffers (the benchmark must not be where
// datagrams get lost) and a receive timeout.
#pragma once

namespace bench {

// A socket bound to 127.0.0.1:port (0: any) with SO_RCVTIMEO of
// rcvTimeoutMs (0: none); -1 on failure.
int LoopbackSocket(int port, int rcvTimeoutMs);
// Connects it to 127.0.0.1:port; connect's result.
int ConnectLoopback(int fd, int port);

}  // namespace bench
