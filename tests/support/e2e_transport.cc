/*
 * Maps each transport to its lower-case name, which PrintTo also writes; a value outside the enum
 * gives "?".
 */
#include "tests/support/e2e_transport.h"

namespace quovel::test {

std::string transportName(Transport t) {
  switch (t) {
    case Transport::kUDP: return "udp";
    case Transport::kGRPC: return "grpc";
    case Transport::kGRPCS: return "grpcs";
  }
  return "?";
}

void PrintTo(Transport t, std::ostream* os) { *os << transportName(t); }

}  // namespace quovel::test
