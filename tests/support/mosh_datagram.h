// Datagrams shaped like Mosh's, for proxy tests: the 8-byte nonce that
// heads every Mosh datagram (big-endian: the direction bit, set toward the
// client, above a 63-bit sequence number), then filler standing for the
// encrypted rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quovel::test {

// A Mosh-shaped datagram of `size` bytes (at least 8) with sequence number
// `seq`, from the client (toClient false) or to it.
std::string MoshDatagram(uint64_t seq, bool toClient = false, size_t size = 64);

// The sequence number at the head of `d` (its low 63 bits); 0 when `d` is
// shorter than 8 bytes.
uint64_t MoshSequence(const std::string& d);

}  // namespace quovel::test
