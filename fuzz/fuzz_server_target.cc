// The -server target: scheme selection, then the host:port split that the
// datagram and gRPC transports apply to the address. No name resolution.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "helper/helper.h"
#include "net/udp_addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  quovel::helper::ServerTarget t;
  if (quovel::Err e = quovel::helper::parseServerTarget(target, &t)) {
    if (e.Text().empty()) std::abort();
    return 0;
  }
  // The address is what follows the scheme, unchanged.
  if (t.addr.size() > size || target.substr(size - t.addr.size()) != t.addr) std::abort();
  if (t.useTLS && !t.isGRPC) std::abort();
  std::string host, port;
  if (!quovel::net::SplitHostPort(t.addr, &host, &port)) {
    if (host.size() + port.size() > t.addr.size()) std::abort();
  }
  return 0;
}
