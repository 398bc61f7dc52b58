// The transports an end-to-end test runs a Mosh session over, as a test
// parameter: datagrams, gRPC in plaintext, gRPC over TLS.
#pragma once

#include <ostream>
#include <string>

namespace quovel::test {

enum class Transport { kUDP, kGRPC, kGRPCS };

// "udp", "grpc" or "grpcs" (also the target's scheme).
std::string transportName(Transport t);

// How GoogleTest names a parameter.
void PrintTo(Transport t, std::ostream* os);

}  // namespace quovel::test
