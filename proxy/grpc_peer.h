// gRPC's text for the far end of a call ("ipv4:192.0.2.7:5000",
// "ipv6:%5B2001:db8::1%5D:5000") in the forms the rest of the proxy uses:
// the address as the datagram side logs it ("192.0.2.7:5000",
// "[2001:db8::1]:5000") and the host alone, which --allow and the
// per-source limit look at.
#pragma once

#include <string>
#include <string_view>

namespace quovel::proxy {

// "ipv4:H:P" → "H:P", "ipv6:[H]:P" or "ipv6:%5BH%5D:P" → "[H]:P" (percent
// escapes decoded); any other form (a Unix socket) as it is.
std::string PeerAddress(std::string_view peer);

// The host of PeerAddress, without brackets: "192.0.2.7", "2001:db8::1".
std::string PeerHost(std::string_view peer);

}  // namespace quovel::proxy
