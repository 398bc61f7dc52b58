/*
 * Writes and reads the 8-byte head of Mosh-shaped test datagrams.
 */
#include "tests/support/mosh_datagram.h"

namespace quovel::test {

std::string MoshDatagram(uint64_t seq, bool toClient, size_t size) {
  // Clears bit 63 of seq first, so a random 64-bit value cannot flip the direction.
  uint64_t nonce = (seq & ~(uint64_t{1} << 63)) | (toClient ? uint64_t{1} << 63 : 0);
  std::string d(size < 8 ? 8 : size, 'm');
  for (int i = 0; i < 8; ++i) d[size_t(i)] = static_cast<char>(nonce >> (56 - 8 * i));
  return d;
}

uint64_t MoshSequence(const std::string& d) {
  if (d.size() < 8) return 0;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(d[size_t(i)]);
  return v & ~(uint64_t{1} << 63);
}

}  // namespace quovel::test
