// Sessions this proxy does not know whose quovel keeps sending: data and
// keepalive envelopes with a token that names no session here. A quovel
// whose session was lost (a restart without --state-dir, a CLOSE_SESSION of
// ours that never arrived) would send them for ever, and its mosh-server
// would live for ever. Once the same unknown token has kept coming for the
// whole window, with no silence longer than the gap, the proxy answers it
// with CLOSE_SESSION (at most once per reply interval per token), and
// quovel ends its mosh-server. A token that comes only now and then (a late
// envelope after a close), or only for a while (a quovel that reached this
// proxy by mistake, a proxy that is starting), is never answered.
//
// Bounded: at most `capacity` tokens are remembered. When the table is
// full, tokens silent for longer than the gap are forgotten (searched for
// at most once per second); a new token that still finds no room is not
// remembered, so that a flood of junk tokens cannot push out the lost
// sessions that are already being watched. One lookup per envelope with an
// unknown token; nothing for the envelopes of known sessions.
//
// The envelope socket's reading thread only: no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quovel::proxy {

class LostSessions {
 public:
  using Clock = std::chrono::steady_clock;

  struct Config {
    // How long the same unknown token must keep coming before its quovel
    // is told that the session is over.
    Clock::duration window = std::chrono::minutes(5);
    // A longer silence starts the token's watch afresh. quovel sends a
    // keepalive after 10 s without traffic.
    Clock::duration maxGap = std::chrono::seconds(60);
    // At most one CLOSE_SESSION per token per this.
    Clock::duration replyEvery = std::chrono::seconds(1);
    size_t capacity = 4096;
  };

  // What to do with an envelope whose token is unknown.
  enum class Verdict {
    kQuiet,      // nothing (yet)
    kTellFirst,  // answer with CLOSE_SESSION, the first time for this token
    kTell,       // answer with CLOSE_SESSION again
  };

  LostSessions() : LostSessions(Config{}) {}
  explicit LostSessions(Config cfg) : cfg_(cfg) {}

  // An envelope with the unknown, non-empty `token` came at `now`.
  Verdict Seen(std::string_view token, Clock::time_point now);

  // Tokens remembered now.
  size_t Size() const { return tokens_.size(); }
  // New tokens not remembered for want of room.
  uint64_t Unwatched() const { return unwatched_; }
  const Config& config() const { return cfg_; }

  // Tokens longer than this are no token of a proxy and are not watched.
  static constexpr size_t kMaxToken = 128;

 private:
  struct Entry {
    Clock::time_point first;    // start of the unbroken run of sightings
    Clock::time_point last;     // the latest sighting
    Clock::time_point lastTold; // the latest CLOSE_SESSION, when told
    bool told = false;
  };
  // Lookups by string_view, without making a string per envelope.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  // Forgets the tokens silent for longer than the gap.
  void sweep(Clock::time_point now);

  Config cfg_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> tokens_;
  Clock::time_point nextSweep_{};
  uint64_t unwatched_ = 0;
};

}  // namespace quovel::proxy
