// The head of a Mosh datagram as the proxy reads it, without the session's
// key: every Mosh datagram starts with an 8-byte nonce in network byte
// order, whose top bit is the direction (0 from the client to the server,
// 1 back) and whose other 63 bits are the sender's sequence number; the
// encrypted rest ends in a 16-byte authentication tag.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quovel::proxy {

struct MoshNonce {
  bool toClient = false;  // the direction bit
  uint64_t seq = 0;       // the sequence number (63 bits)
};

// No Mosh datagram is shorter: the nonce and the authentication tag.
inline constexpr size_t kMinMoshDatagram = 8 + 16;

// Reads the nonce of a datagram of n bytes; false when it is too short to
// be a Mosh datagram.
inline bool ReadMoshNonce(const uint8_t* d, size_t n, MoshNonce* out) {
  if (n < kMinMoshDatagram) return false;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
  out->toClient = (v >> 63) != 0;
  out->seq = v & ~(uint64_t{1} << 63);
  return true;
}

}  // namespace quovel::proxy
