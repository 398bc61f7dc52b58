// The transport a session came over (datagram envelopes or a gRPC stream)
// and its text form, "udp" or "grpc", as the state directory, etcd records,
// metrics labels and logs write it.
#pragma once

#include <optional>
#include <string_view>

namespace quovel::proxy {

enum class Transport { kUDP, kGRPC };

// "udp" or "grpc".
const char* TransportName(Transport t);
// The transport named `text` exactly; nothing for any other text.
std::optional<Transport> ParseTransport(std::string_view text);

}  // namespace quovel::proxy
