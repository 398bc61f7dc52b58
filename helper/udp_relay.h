// The datagram-mode relay: two tasks that never talk to each other.
// handleProtoSocket carries the proxy server's envelopes to mosh-server,
// handleRawSocket wraps mosh-server's datagrams in envelopes for the proxy.
// Each sends a keepalive in its own direction after 10 s of silence on its
// input, passes over transient errors, and ends for good on anything else.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quovel::net {
class UDPConn;
}  // namespace quovel::net

namespace helper {

namespace net = quovel::net;

// Reads the proxy server's envelopes from `in` and writes their payloads to
// `out` (mosh-server's socket).
void handleProtoSocket(std::shared_ptr<net::UDPConn> in, std::shared_ptr<net::UDPConn> out);
// Reads mosh-server's datagrams from `in` and writes them to `out` in data
// envelopes that carry the first element of `tokenOpt` (none when empty).
void handleRawSocket(std::shared_ptr<net::UDPConn> in, std::shared_ptr<net::UDPConn> out,
                     std::vector<std::string> tokenOpt = {});

}  // namespace helper
