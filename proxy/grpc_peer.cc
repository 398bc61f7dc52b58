/*
 * Turns gRPC's peer text into an address or a bare host by stripping the IP scheme, decoding
 * percent escapes and then cutting off the port.
 */
#include "proxy/grpc_peer.h"

namespace quovel::proxy {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%5B" → "[", "%25" → "%"; a '%' that starts no escape stays.
std::string percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = -1, lo = -1;
    // Both digits must exist and be hexadecimal, so a trailing "%5" is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && (hi = hexValue(s[i + 1])) >= 0 &&
        (lo = hexValue(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string PeerAddress(std::string_view peer) {
  for (std::string_view scheme : {"ipv4:", "ipv6:"}) {
    if (peer.substr(0, scheme.size()) == scheme) {
      return percentDecoded(peer.substr(scheme.size()));
    }
  }
  return std::string(peer);
}

std::string PeerHost(std::string_view peer) {
  std::string p = PeerAddress(peer);
  if (!p.empty() && p[0] == '[') {
    size_t end = p.find(']');
    // For "[2001:db8::1]:5000" the bracket closes at index 12, so 11 characters from index 1 give
    // "2001:db8::1".
    return end == std::string::npos ? p : p.substr(1, end - 1);
  }
  size_t colon = p.rfind(':');
  return colon == std::string::npos ? p : p.substr(0, colon);
}

}  // namespace quovel::proxy
