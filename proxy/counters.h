// Counters of what the proxy did and dropped, logged periodically and at
// exit. Every field is a relaxed atomic: they are statistics, not state.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace quovel::proxy {

struct Counters {
  using C = std::atomic<uint64_t>;
  C sessionsOpened{0}, sessionsClosed{0}, sessionsExpired{0};
  C refusedGrace{0}, refusedRate{0}, refusedLimit{0};
  // Datagrams and messages carried.
  C toClient{0}, fromClient{0}, keepalives{0};
  // Dropped envelopes from quovel.
  C dropGarbage{0}, dropMagic{0}, dropOversize{0}, dropUnknownToken{0}, dropBadType{0};
  // Dropped datagrams of the Mosh client or toward it.
  C dropTooBig{0}, dropNoQuovel{0}, dropNoClient{0}, dropQueueFull{0}, sendErrors{0};
  // gRPC streams refused for a missing or unknown token; takeovers.
  C streamsRefused{0}, streamTakeovers{0};
  // Sessions brought back from the state directory at start, and those
  // dropped there (port taken, idle too long, bad row).
  C sessionsRestored{0}, restoreDropped{0};

  // "opened=3 closed=1 ... drop_garbage=2 ..." (all fields).
  std::string Summary() const;
  // A number that changes whenever any counter changes (for "log when changed").
  uint64_t Sum() const;
};

}  // namespace quovel::proxy
