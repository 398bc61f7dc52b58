// The proxy server target: "grpcs://ADDR", "grpc://ADDR", "udp://ADDR" or a
// bare ADDR (datagrams).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quovel::helper {

struct ServerTarget {
  std::string addr;
  bool isGRPC = false;
  bool useTLS = false;
};

// Splits the target into the address to connect to and the transport.
Err parseServerTarget(std::string_view target, ServerTarget* out);

}  // namespace quovel::helper
