// Which source of datagrams on a session's public port is the Mosh client,
// the one that gets the session's replies: the rule that follows a client
// whose address changes (roaming) at once and gives nothing to other
// senders (scanners, spoofed or stray traffic). One per session; the clock
// is passed in.
//
// What the rule relies on, as Mosh 1.4 behaves (seen at the proxy, with a
// real mosh-client and mosh-server):
// - Every datagram starts with the nonce that proxy/mosh_nonce.h reads.
//   The client's sequence numbers start at 0 or 1 when it starts and rise
//   by exactly one with every datagram it sends: heartbeats, resends and
//   each fragment of a large message alike. They go on unbroken when the
//   client's address changes and when it moves to a new port by itself
//   (it does 10 to 12 s after it last heard from the server).
// - A connected client sends every 3.0 s when nobody types (its
//   heartbeat), also while it hears nothing back, so a client that is
//   silent for 7 s has lost at least two of them in a row: it is gone or
//   has moved.
// - Typing sends about ten datagrams a second (keystrokes and the
//   acknowledgements of the echo); a paste goes out as fragments of about
//   1.2 KB, all at once.
// - The proxy cannot check a datagram (it has no key): mosh-server does,
//   and drops what fails. The sequence number is not secret either: it is
//   small and predictable, so it tells the client from junk that knows
//   nothing of Mosh, but a sender who knows Mosh can guess one.
//
// The rule:
// 1. Datagrams from the current endpoint are passed on. A sequence number
//    "goes on" from the last one L seen at time T when it is above L by at
//    most kWindowBase + kWindowPerSecond for every second since T (for a
//    session that has seen none, L is 0 at the session's start).
// 2. The current endpoint is trusted once one of its datagrams went on
//    from the last number; then every higher number of its own moves the
//    last number up. Only a trusted endpoint's datagrams count as the
//    session's activity (for the idle timeout).
// 3. A datagram from another source that goes on from the last number is
//    the client at a new address: the replies move there at once, and it
//    is trusted (reason "roam").
// 4. When the current endpoint has been silent for kSilence, the next
//    sender becomes the current endpoint, trusted only if its datagram
//    goes on from the last number (reason "silence"). The first sender of
//    a session with no endpoint becomes the current one the same way. An
//    untrusted endpoint never moves the last number, so the client, going
//    on with its own numbers, takes the replies back with its next
//    datagram.
// 5. The trusted endpoint that the replies moved away from is kept. If it
//    sends on with its own numbers while the new one sends too (within
//    kSilence of the move, or with numbers that do not go on from the new
//    endpoint's), two sources claim to be the client: the one that was
//    there first keeps the replies (reason "back"), and for kContest after
//    the last such claim no source is moved to by sequence number (only by
//    silence, rule 4). A datagram of the old endpoint that was sent before
//    the move and overtaken on the way (numbers below the new endpoint's,
//    within kOvertaken) is passed on and moves nothing.
// 6. Everything else is dropped: not passed on, not activity.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "proxy/client_endpoint.h"

namespace quovel::proxy {

class ClientRoaming {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration kSilence = std::chrono::seconds(7);
  static constexpr Clock::duration kOvertaken = std::chrono::seconds(1);
  static constexpr Clock::duration kContest = std::chrono::seconds(60);
  static constexpr uint64_t kWindowBase = 256;
  static constexpr uint64_t kWindowPerSecond = 64;

  enum class Move : uint8_t {
    kNone,
    kFirst,    // the session had no endpoint
    kRoam,     // rule 3
    kSilence,  // rule 4
    kBack,     // rule 5
  };

  struct Verdict {
    bool forward = false;     // pass the datagram on to quovel
    bool activity = false;    // it counts as the session's activity
    Move move = Move::kNone;  // the sender is the current endpoint now
  };

  // A session that opened at `opened`.
  explicit ClientRoaming(Clock::time_point opened = Clock::time_point()) : lastAt_(opened) {}
  // Forgets every endpoint: the session opened at `opened`.
  void Reset(Clock::time_point opened);

  // One datagram of n bytes from `from`, received at `now`.
  Verdict Observe(const ClientEndpoint& from, const uint8_t* data, size_t n,
                  Clock::time_point now);

  const ClientEndpoint& Current() const { return cur_; }
  bool Trusted() const { return curTrusted_; }
  // Whether moves by sequence number are off at `now` (rule 5).
  bool Contested(Clock::time_point now) const { return now < contestedUntil_; }

 private:
  // Makes `to` the current endpoint; a trusted one that it replaces is
  // kept as the previous one.
  void moveTo(const ClientEndpoint& to, bool trusted, uint64_t seq, Clock::time_point now);

  ClientEndpoint cur_;
  Clock::time_point curHeard_;  // its last datagram
  bool curTrusted_ = false;
  uint64_t last_ = 0;           // the client's last sequence number
  Clock::time_point lastAt_;    // when it came (the session's start while 0)
  ClientEndpoint prev_;         // the trusted endpoint the replies last left
  uint64_t prevSeq_ = 0;        // its last sequence number
  Clock::time_point prevHeard_;
  Clock::time_point movedAt_;   // when the replies left it
  Clock::time_point contestedUntil_;
};

}  // namespace quovel::proxy
