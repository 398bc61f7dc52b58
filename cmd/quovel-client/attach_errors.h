// What a failed Attach means to the user: one line for each kind of
// failure, and which failures are the proxy's refusal (it answered and said
// no) rather than a transport that may come back.
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>

namespace quovel::client {

// The proxy answered and refused: no such session (NOT_FOUND), an address
// it does not serve (PERMISSION_DENIED, INVALID_ARGUMENT), a client it does
// not admit (UNAUTHENTICATED), or no attach service (UNIMPLEMENTED).
bool IsRefusal(grpc::StatusCode code);

// One line (no line feed) for a stream that failed to open: `proxy` is the
// target as configured, `port` the session's public port.
std::string AttachFailureText(const grpc::Status& status, const std::string& proxy, int port);

}  // namespace quovel::client
