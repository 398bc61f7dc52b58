/*
 * Turns a transport into its text and back; parsing compares against TransportName, so both
 * directions share one spelling.
 */
#include "proxy/transport.h"

namespace quovel::proxy {

const char* TransportName(Transport t) {
  switch (t) {
    case Transport::kUDP: return "udp";
    case Transport::kGRPC: return "grpc";
  }
  return "?";
}

std::optional<Transport> ParseTransport(std::string_view text) {
  for (Transport t : {Transport::kUDP, Transport::kGRPC}) {
    if (text == TransportName(t)) return t;
  }
  return std::nullopt;
}

}  // namespace quovel::proxy
