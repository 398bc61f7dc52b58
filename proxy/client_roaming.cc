#include "proxy/client_roaming.h"

#include "proxy/mosh_nonce.h"

namespace quovel::proxy {

namespace {

using Clock = ClientRoaming::Clock;

// How far a sequence number may go beyond one seen `elapsed` ago.
uint64_t window(Clock::duration elapsed) {
  constexpr int64_t kMaxMs = int64_t{10} * 365 * 24 * 3600 * 1000;  // ten years: no overflow
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms < 0) ms = 0;
  if (ms > kMaxMs) ms = kMaxMs;
  return ClientRoaming::kWindowBase +
         ClientRoaming::kWindowPerSecond * static_cast<uint64_t>(ms) / 1000;
}

// Whether `seq` goes on from `last`, seen at `lastAt`.
bool goesOn(uint64_t seq, uint64_t last, Clock::time_point lastAt, Clock::time_point now) {
  return seq > last && seq - last <= window(now - lastAt);
}

}  // namespace

void ClientRoaming::Reset(Clock::time_point opened) { *this = ClientRoaming(opened); }

void ClientRoaming::moveTo(const ClientEndpoint& to, bool trusted, uint64_t seq,
                           Clock::time_point now) {
  if (curTrusted_) {
    prev_ = cur_;
    prevSeq_ = last_;
    prevHeard_ = curHeard_;
    movedAt_ = now;
  } else if (prev_ == to) {
    prev_ = ClientEndpoint();
  }
  cur_ = to;
  curHeard_ = now;
  curTrusted_ = trusted;
  if (trusted) {
    last_ = seq;
    lastAt_ = now;
  }
}

ClientRoaming::Verdict ClientRoaming::Observe(const ClientEndpoint& from, const uint8_t* data,
                                              size_t n, Clock::time_point now) {
  MoshNonce nonce;
  const bool mosh = ReadMoshNonce(data, n, &nonce) && !nonce.toClient;
  const uint64_t seq = nonce.seq;

  // Rules 1 and 2.
  if (cur_.valid() && from == cur_) {
    curHeard_ = now;
    if (mosh && seq > last_ && (curTrusted_ || goesOn(seq, last_, lastAt_, now))) {
      last_ = seq;
      lastAt_ = now;
      curTrusted_ = true;
    }
    return {true, curTrusted_, Move::kNone};
  }

  const bool goesOnFromLast = mosh && goesOn(seq, last_, lastAt_, now);

  // Rule 5: the endpoint the replies left sends on with its own numbers.
  if (mosh && curTrusted_ && prev_.valid() && from == prev_ &&
      goesOn(seq, prevSeq_, prevHeard_, now)) {
    const bool crosses = !goesOnFromLast;
    if (crosses && now - movedAt_ < kOvertaken) {
      // Sent before the move, overtaken on the way.
      prevSeq_ = seq;
      prevHeard_ = now;
      return {true, false, Move::kNone};
    }
    if (crosses || now - movedAt_ < kSilence) {
      // Still sending: it keeps the replies, and the source that took them
      // is not kept to come back.
      cur_ = from;
      curHeard_ = now;
      curTrusted_ = true;
      last_ = seq;
      lastAt_ = now;
      prev_ = ClientEndpoint();
      contestedUntil_ = now + kContest;
      return {true, true, Move::kBack};
    }
    // Long after the move and going on from the new endpoint's numbers:
    // the client came back to this address (rule 3).
  }

  if (!cur_.valid()) {
    moveTo(from, goesOnFromLast, seq, now);
    return {true, goesOnFromLast, Move::kFirst};
  }
  // Rule 3.
  if (goesOnFromLast) {
    if (!curTrusted_ || !Contested(now)) {
      moveTo(from, true, seq, now);
      return {true, true, Move::kRoam};
    }
    contestedUntil_ = now + kContest;
  }
  // Rule 4.
  if (now - curHeard_ >= kSilence) {
    moveTo(from, goesOnFromLast, seq, now);
    return {true, goesOnFromLast, Move::kSilence};
  }
  // Rule 6.
  return {};
}

}  // namespace quovel::proxy
