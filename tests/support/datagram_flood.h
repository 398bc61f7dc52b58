// Floods for the fault tests: many copies of a datagram sent as fast as a
// socket takes them.
#pragma once

#include <cstdint>
#include <string>

namespace quovel::test {

// Sends `count` copies of `bytes` on the connected datagram socket `fd`,
// in batches (sendmmsg). A full buffer or a refusal from the other end is
// passed over; another error ends the flood early.
void SendFlood(int fd, const std::string& bytes, uint64_t count);

}  // namespace quovel::test
