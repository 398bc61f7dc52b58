// The datagram-mode relay: two tasks that never talk to each other.
// handleProtoSocket carries the proxy server's envelopes to mosh-server,
// handleRawSocket wraps mosh-server's datagrams in envelopes for the proxy.
// Each sends a keepalive in its own direction after 10 s of silence on its
// input, passes over transient errors, and ends for good on anything else.
// A CLOSE_SESSION envelope from the proxy also fires the session's end
// (session_end.h), on which RunMoshServer ends mosh-server.
//
// handleProtoSocket and handleRawSocket are the names the project's design
// documents use; kept as they are, though the house style would capitalise
// them.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quovel::net {
class UDPConn;
}  // namespace quovel::net

namespace quovel::helper {

class SessionEnd;

// Reads the proxy server's envelopes from `in` and writes their payloads to
// `out` (mosh-server's socket). A CLOSE_SESSION envelope ends the task and
// fires `ended` (when given).
void handleProtoSocket(std::shared_ptr<net::UDPConn> in, std::shared_ptr<net::UDPConn> out,
                       std::shared_ptr<SessionEnd> ended = nullptr);
// Reads mosh-server's datagrams from `in` and writes them to `out` in data
// envelopes that carry the first element of `tokenOpt` (none when empty).
void handleRawSocket(std::shared_ptr<net::UDPConn> in, std::shared_ptr<net::UDPConn> out,
                     std::vector<std::string> tokenOpt = {});

}  // namespace quovel::helper
