/*
 * Puts echo, typing and keepalive load on a fleet of sessions from one epoll thread and gathers
 * round-trip times and per-kind datagram counts. Each public measurement builds a Program on its
 * own stack, hands it to the loop through Run, blocks until it is done and lets finish collect the
 * result. The loop calls Start once, then OnClient for arriving datagrams and OnTimer once NextDue
 * has passed. Between the handover and done_ the program belongs to the loop thread, which is why
 * programs use no locks. The counters and the posted_ slot are shared by all runs, so runs must
 * follow one another.
 */
#include "bench/fleet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <queue>
#include <random>

#include "bench/progress.h"
#include "bench/loopback_net.h"
#include "tests/support/loopback_ports.h"

namespace bench {

namespace {

// These values fill the top byte of the epoll key. The loop passes other values to OnEvent, so a
// derived class has to pick different ones for its own descriptors.
constexpr uint8_t kTypeWake = 1, kTypeTimer = 2, kTypeClient = 3, kTypeInbox = 4;
constexpr int64_t kNever = INT64_MAX;
constexpr int64_t kNanosPerMs = 1000000;
constexpr size_t kMaxDatagram = 2048;

// Key(3, 5) is 0x0300000000000005. The loop gets the type back with a shift by 56 and the index
// from the low 32 bits.
uint64_t Key(uint8_t type, uint32_t index) { return (uint64_t(type) << 56) | index; }

// The bytes are copied because a datagram buffer need not be aligned for the struct. The caller
// must have checked that a whole header is there.
ProbeHeader ReadHeader(const uint8_t* p) {
  ProbeHeader h;
  std::memcpy(&h, p, sizeof h);
  return h;
}

// Writes the header and pads the datagram to n bytes (at least the header).
size_t Fill(uint8_t* buf, size_t n, const ProbeHeader& h) {
  // A size of 0 gives a bare header and 5000 gives 2048 bytes, so a plan's sizes cannot run past a
  // kMaxDatagram buffer.
  n = std::clamp(n, sizeof h, kMaxDatagram);
  std::memcpy(buf, &h, sizeof h);
  std::memset(buf + sizeof h, 'q', n - sizeof h);
  return n;
}

// The sequence number holds the program id above bit 40 and the probe's index below it, so an
// index must stay under 2^40. Program 3, index 5 gives 3 * 2^40 + 5.
ProbeHeader Probe(uint32_t s, ProbeKind kind, uint64_t programId, uint64_t index, int64_t now) {
  ProbeHeader h{};
  h.session = s;
  h.kind = kind;
  h.seq = (programId << 40) | index;
  h.sentNs = now;
  return h;
}

// Answers to an earlier program can still arrive while the next one runs. Their id differs, so
// they do not reach its state.
bool Mine(const ProbeHeader& h, uint64_t programId) { return (h.seq >> 40) == programId; }
uint64_t IndexOf(const ProbeHeader& h) { return h.seq & ((uint64_t(1) << 40) - 1); }

}  // namespace

// Needs rttNs in ascending order, which finish sees to. The index is rounded down: with 4 samples,
// q = 0.5 gives floor(1.5) = 1, the second smallest. With no samples the result is NAN.
double RunResult::PercentileUs(double q) const {
  if (rttNs.empty()) return NAN;
  size_t i = size_t(std::floor(q * double(rttNs.size() - 1)));
  return rttNs[std::min(i, rttNs.size() - 1)] / 1000.0;
}

// ------------------------------------------------------------------ programs

// One echo per session, resent every 300 ms until it comes back.
class ActivateProgram : public Program {
 public:
  // Covers sessions a up to but not including b, so a must not exceed b. The per-session vectors
  // are indexed by s - a.
  ActivateProgram(Fleet* f, size_t a, size_t b, int window, int timeoutMs)
      : f_(f), a_(a), b_(b), window_(size_t(std::max(window, 1))),
        timeoutNs_(int64_t(timeoutMs) * kNanosPerMs),
        state_(b - a, 0), sentAt_(b - a, 0) {}

  void Start(int64_t now) override {
    deadline_ = now + timeoutNs_;
    t0_ = now;
    // Resends are looked for once per tick, so an unanswered echo goes out again roughly 300 to
    // 400 ms after the last try.
    tick_ = now + 100 * kNanosPerMs;
    fill(now);
  }
  int64_t NextDue() const override { return tick_; }
  void OnTimer(int64_t now) override {
    tick_ = now + 100 * kNanosPerMs;
    if (now > deadline_) {
      timedOut_ = true;
      return;
    }
    for (uint32_t s : pending_)
      if (now - sentAt_[s - a_] > 300 * kNanosPerMs) send(s, now);
  }
  void OnClient(uint32_t s, const ProbeHeader& h, size_t, int64_t now) override {
    // After a resend two echoes may come back for one session. The first moves the state to 2, so
    // the second is dropped here and answered stays at one per session.
    if (h.kind != kEcho || !Mine(h, id) || s < a_ || s >= b_ || state_[s - a_] != 1) return;
    state_[s - a_] = 2;
    result.answered++;
    // The send time travels in the datagram, so the round trip is that of the copy that was
    // answered, not of the first try. The clamp fits it into 32 bits: anything beyond about 4.29 s
    // is stored as that.
    result.rttNs.push_back(uint32_t(std::clamp<int64_t>(now - h.sentNs, 1, UINT32_MAX)));
    result.seconds = double(now - t0_) / 1e9;
    auto it = std::find(pending_.begin(), pending_.end(), s);
    // The order of pending_ does not matter, so the last entry fills the gap and nothing is
    // shifted.
    if (it != pending_.end()) {
      *it = pending_.back();
      pending_.pop_back();
    }
    fill(now);
  }
  // An empty pending_ is not enough by itself, as sessions may still be waiting for their first
  // echo.
  bool Done() const override { return timedOut_ || (next_ >= b_ - a_ && pending_.empty()); }

 private:
  // Tops the window up after the start and after each answer. Sessions that are not open are
  // passed over: they are not counted as sent and not waited for.
  void fill(int64_t now) {
    while (pending_.size() < window_ && next_ < b_ - a_) {
      uint32_t s = uint32_t(a_ + next_++);
      if (!f_->IsOpen(s)) continue;
      state_[s - a_] = 1;
      result.sent++;
      pending_.push_back(s);
      send(s, now);
    }
  }
  void send(uint32_t s, int64_t now) {
    uint8_t buf[64];
    size_t n = Fill(buf, 64, Probe(s, kEcho, id, s - a_, now));
    sentAt_[s - a_] = now;
    f_->ClientSend(s, buf, n);
  }

  Fleet* f_;
  size_t a_, b_, window_;
  int64_t timeoutNs_, deadline_ = 0, t0_ = 0, tick_ = 0;
  size_t next_ = 0;
  bool timedOut_ = false;
  std::vector<uint8_t> state_;  // 0 not sent, 1 waiting, 2 answered
  std::vector<int64_t> sentAt_;
  std::vector<uint32_t> pending_;
};

// Closed loop over the sessions in turn.
class ClosedProgram : public Program {
 public:
  // State is kept per round trip, not per session, and the index in the sequence number finds it
  // again. Space for the samples is reserved here so that the vector need not grow during the
  // measurement.
  ClosedProgram(Fleet* f, size_t a, size_t b, uint64_t n, size_t payload, int window)
      : f_(f), a_(a), b_(b), n_(n), payload_(payload), window_(uint64_t(std::max(window, 1))), state_(n, 0) {
    result.rttNs.reserve(n);
  }
  void Start(int64_t now) override {
    t0_ = lastProgress_ = now;
    tick_ = now + 50 * kNanosPerMs;
    cur_ = a_;
    fill(now);
  }
  int64_t NextDue() const override { return tick_; }
  void OnTimer(int64_t now) override {
    tick_ = now + 50 * kNanosPerMs;
    // Lost datagrams would otherwise hold their window slots for good. After 200 ms without
    // progress the window is written off and refilled. Writing off moves lastProgress_ but not
    // lastAnswer_, so 5 s without a real answer still ends the run.
    if (inflight_ == 0 || now - lastProgress_ < 200 * kNanosPerMs) return;
    if (now - std::max(lastAnswer_, t0_) > 5000 * kNanosPerMs) {
      giveUp_ = true;  // nothing comes back any more
      return;
    }
    // Write off what is in flight and go on.
    for (uint64_t i = low_; i < sent_; ++i)
      if (state_[i] == 1) state_[i] = 3;
    low_ = sent_;
    inflight_ = 0;
    lastProgress_ = now;
    fill(now);
  }
  void OnClient(uint32_t, const ProbeHeader& h, size_t, int64_t now) override {
    if (h.kind != kEcho || !Mine(h, id)) return;
    uint64_t i = IndexOf(h);
    // An answer that comes after its probe was written off finds state 3 and is ignored. Counting
    // it would lower inflight_ a second time, and that counter is unsigned.
    if (i >= n_ || state_[i] != 1) return;
    state_[i] = 2;
    inflight_--;
    result.answered++;
    result.rttNs.push_back(uint32_t(std::clamp<int64_t>(now - h.sentNs, 1, UINT32_MAX)));
    lastAnswer_ = lastProgress_ = now;
    result.seconds = double(now - t0_) / 1e9;
    while (low_ < sent_ && state_[low_] != 1) ++low_;
    fill(now);
  }
  // With zero round trips both counts are equal from the start, so the program is over in the
  // loop's first check.
  bool Done() const override { return giveUp_ || (sent_ == n_ && inflight_ == 0); }

 private:
  void fill(int64_t now) {
    uint8_t buf[kMaxDatagram];
    while (inflight_ < window_ && sent_ < n_) {
      uint32_t s = uint32_t(cur_);
      // Wraps from the last session to the first: for a = 10 and b = 12 the order is 10, 11, 10,
      // 11.
      cur_ = cur_ + 1 >= b_ ? a_ : cur_ + 1;
      size_t len = Fill(buf, payload_, Probe(s, kEcho, id, sent_, now));
      state_[sent_++] = 1;
      inflight_++;
      result.sent++;
      f_->ClientSend(s, buf, len);
    }
  }

  Fleet* f_;
  size_t a_, b_;
  uint64_t n_;
  size_t payload_;
  uint64_t window_;
  std::vector<uint8_t> state_;  // 0 unsent, 1 in flight, 2 answered, 3 written off
  // No probe below low_ is in flight, which lets a write-off scan just low_ to sent_ instead of
  // the whole run.
  uint64_t sent_ = 0, inflight_ = 0, low_ = 0;
  size_t cur_ = 0;
  int64_t t0_ = 0, tick_ = 0, lastProgress_ = 0, lastAnswer_ = 0;
  bool giveUp_ = false;
};

// Echoes at a fixed rate, the sessions in turn.
class PacedProgram : public Program {
 public:
  // A rate of 1000 over 2 s gives 2000 probes with a period of 1,000,000 ns. At least one probe is
  // sent, however small the product; the rate itself must be above zero.
  PacedProgram(Fleet* f, size_t a, size_t b, double rate, double seconds, size_t payload)
      : f_(f), a_(a), b_(b), n_(std::max<uint64_t>(1, uint64_t(rate * seconds))), period_(1e9 / rate),
        payload_(payload), state_(n_, 0) {
    result.rttNs.reserve(n_);
  }
  void Start(int64_t now) override {
    t0_ = now + kNanosPerMs;
    cur_ = a_;
  }
  // Once all probes are out, the due time becomes 300 ms after the last send or answer, whichever
  // is later. Each late answer therefore extends the wait, and OnTimer ends the run when it
  // finally passes.
  int64_t NextDue() const override {
    if (k_ < n_) return due(k_);
    return std::max(lastAnswer_, lastSend_) + 300 * kNanosPerMs;
  }
  void OnTimer(int64_t now) override {
    if (k_ >= n_) {
      drained_ = true;
      return;
    }
    uint8_t buf[kMaxDatagram];
    // After a late wake-up all overdue probes go out at once, so the average rate holds. Each
    // carries its own fresh send time, which keeps the generator's delay out of the round trips.
    while (k_ < n_ && due(k_) <= now) {
      uint32_t s = uint32_t(cur_);
      cur_ = cur_ + 1 >= b_ ? a_ : cur_ + 1;
      int64_t t = MonoNs();
      size_t len = Fill(buf, payload_, Probe(s, kEcho, id, k_, t));
      state_[k_++] = 1;
      result.sent++;
      f_->ClientSend(s, buf, len);
      if (!firstSend_) firstSend_ = t;
      lastSend_ = t;
    }
    // Runs from the first send to the last, so n probes span n - 1 periods: 2000 probes 1 ms apart
    // take 1.999 s.
    result.sendSeconds = double(lastSend_ - firstSend_) / 1e9;
  }
  void OnClient(uint32_t, const ProbeHeader& h, size_t, int64_t now) override {
    if (h.kind != kEcho || !Mine(h, id)) return;
    uint64_t i = IndexOf(h);
    if (i >= n_ || state_[i] != 1) return;
    state_[i] = 2;
    result.answered++;
    result.rttNs.push_back(uint32_t(std::clamp<int64_t>(now - h.sentNs, 1, UINT32_MAX)));
    lastAnswer_ = now;
    result.seconds = double(now - t0_) / 1e9;
  }
  bool Done() const override { return drained_ || (k_ >= n_ && result.answered == result.sent); }

 private:
  // Multiplied from the start time rather than added up step by step, so rounding does not
  // accumulate. With a period of 2.5 ms, probe 4 is due 10 ms after t0_.
  int64_t due(uint64_t k) const { return t0_ + int64_t(double(k) * period_); }

  Fleet* f_;
  size_t a_, b_;
  uint64_t n_;
  double period_;
  size_t payload_;
  // Sized from n_ in the constructor, so it has to be declared after n_.
  std::vector<uint8_t> state_;
  uint64_t k_ = 0;
  size_t cur_ = 0;
  int64_t t0_ = 0, firstSend_ = 0, lastSend_ = 0, lastAnswer_ = 0;
  bool drained_ = false;
};

// The traffic of Mosh sessions: heartbeats both ways, and a fixed share
// of the sessions typing (keystrokes answered by screen updates, output
// after every Enter).
class MixProgram : public Program {
 public:
  MixProgram(Fleet* f, size_t n, double seconds, const MixPlan& plan, uint64_t seed)
      : f_(f), n_(n), secondsNs_(int64_t(seconds * 1e9)), plan_(plan), rng_(seed), keysLeft_(n, 0) {}

  void Start(int64_t now) override {
    t0_ = now;
    end_ = now + secondsNs_;
    int64_t beat = int64_t(plan_.beatSeconds * 1e9);
    // Random phases spread the heartbeats over the interval instead of sending them all together.
    // The interval must be at least 1 ns for the range to be valid.
    std::uniform_int_distribution<int64_t> phase(0, beat - 1);
    for (size_t s = 0; s < n_; ++s) {
      push(now + phase(rng_), uint32_t(s), kBeatUp);
      push(now + phase(rng_), uint32_t(s), kBeatDown);
    }
    // Rounded to the nearest whole session: a share of 0.1 of 25 sessions is 2.5 and gives 3.
    // Taking them from the front of a shuffled list makes them distinct.
    size_t typing = size_t(std::llround(plan_.typingShare * double(n_)));
    std::vector<uint32_t> order(n_);
    for (size_t s = 0; s < n_; ++s) order[s] = uint32_t(s);
    std::shuffle(order.begin(), order.end(), rng_);
    for (size_t i = 0; i < typing && i < n_; ++i) startBurst(order[i], now);
  }
  // Events due at or after end_ are left in the heap. From then on the due time is that of the
  // drain: 500 ms after the end or the last update, whichever is later.
  int64_t NextDue() const override {
    if (!heap_.empty() && heap_.top().due < end_) return heap_.top().due;
    return std::max(end_, lastAnswer_) + 500 * kNanosPerMs;
  }
  void OnTimer(int64_t now) override {
    if (heap_.empty() || heap_.top().due >= end_) {
      if (now >= std::max(end_, lastAnswer_) + 500 * kNanosPerMs) done_ = true;
      // Capped at end_ so that the drain does not count as measuring time.
      result.seconds = double(std::min(now, end_) - t0_) / 1e9;
      return;
    }
    uint8_t buf[kMaxDatagram];
    int64_t beat = int64_t(plan_.beatSeconds * 1e9);
    while (!heap_.empty() && heap_.top().due <= now && heap_.top().due < end_) {
      Ev e = heap_.top();
      heap_.pop();
      int64_t t = MonoNs();
      switch (e.kind) {
        case kBeatUp: {
          size_t len = Fill(buf, plan_.beatBytes, Probe(e.s, kBeatUp, id, 0, t));
          f_->ClientSend(e.s, buf, len);
          // The next beat follows from the planned time, not from the time of sending, so delays
          // do not stretch the interval. A beat that is already overdue is sent by this same while
          // loop.
          push(e.due + beat, e.s, kBeatUp);
          break;
        }
        case kBeatDown: {
          size_t len = Fill(buf, plan_.beatBytes, Probe(e.s, kBeatDown, id, 0, t));
          f_->DownSend(e.s, buf, len);
          push(e.due + beat, e.s, kBeatDown);
          break;
        }
        case kKey: {
          ProbeHeader h = Probe(e.s, kKey, id, keys_++, t);
          h.updateBytes = uint16_t(plan_.updateBytes);
          h.outputBytes = uint16_t(plan_.outputBytes);
          // keys_ was incremented just above and counts the keys of all sessions together. With
          // enterEvery = 10, the 10th, 20th and 30th key ask for output.
          h.outputs = plan_.enterEvery > 0 && keys_ % uint64_t(plan_.enterEvery) == 0
                          ? uint8_t(plan_.outputDatagrams)
                          : 0;
          size_t len = Fill(buf, plan_.keyBytes, h);
          // Only keys count as sent, to match answered, which counts updates. Heartbeats show up
          // in the per-kind counters alone.
          result.sent++;
          f_->ClientSend(e.s, buf, len);
          if (--keysLeft_[e.s] > 0) {
            std::uniform_real_distribution<double> jitter(0.8, 1.2);
            push(e.due + int64_t(plan_.keySeconds * 1e9 * jitter(rng_)), e.s, kKey);
          } else {
            // The burst is over; another session starts typing.
            std::uniform_int_distribution<size_t> any(0, n_ - 1);
            // The tries are bounded because every other session may be typing already. If no idle
            // one is found, the number of typing sessions drops by one. The session that has just
            // finished is also idle now, hence the check against e.s.
            for (int tries = 0; tries < 64; ++tries) {
              size_t s2 = any(rng_);
              if (keysLeft_[s2] == 0 && s2 != e.s) {
                startBurst(uint32_t(s2), e.due);
                break;
              }
            }
          }
          break;
        }
        default:
          break;
      }
    }
  }
  // The update carries the key's send time, so this is the time from keystroke to screen update.
  // Output datagrams are not samples and do not prolong the drain.
  void OnClient(uint32_t, const ProbeHeader& h, size_t, int64_t now) override {
    if (h.kind != kUpdate || !Mine(h, id)) return;
    result.answered++;
    result.rttNs.push_back(uint32_t(std::clamp<int64_t>(now - h.sentNs, 1, UINT32_MAX)));
    lastAnswer_ = now;
  }
  bool Done() const override { return done_; }

 private:
  struct Ev {
    int64_t due;
    uint32_t s;
    uint8_t kind;
    // Together with std::greater this puts the earliest event on top of the heap; the default
    // order would put the latest there.
    bool operator>(const Ev& o) const { return due > o.due; }
  };
  void push(int64_t due, uint32_t s, uint8_t kind) { heap_.push(Ev{due, s, kind}); }
  // The burst must have at least one key, because a count of zero marks a session as idle. The
  // random wait keeps bursts from starting in step.
  void startBurst(uint32_t s, int64_t from) {
    std::uniform_int_distribution<int> keys(plan_.burstMin, plan_.burstMax);
    std::uniform_int_distribution<int64_t> wait(0, int64_t(plan_.keySeconds * 1e9));
    keysLeft_[s] = keys(rng_);
    push(from + wait(rng_), s, kKey);
  }

  Fleet* f_;
  size_t n_;
  int64_t secondsNs_;
  MixPlan plan_;
  std::mt19937_64 rng_;
  std::vector<int> keysLeft_;  // > 0: typing
  std::priority_queue<Ev, std::vector<Ev>, std::greater<Ev>> heap_;
  uint64_t keys_ = 0;
  int64_t t0_ = 0, end_ = 0, lastAnswer_ = 0;
  bool done_ = false;
};

// quovel's keepalives alone, evenly spread over the sessions.
class KeepaliveProgram : public Program {
 public:
  // One keepalive goes out every interval / n: 1000 sessions at 25 s make one every 25 ms, and
  // each session's turn comes round every 25 s. Raising n to at least 1 avoids dividing by zero
  // here and in the modulo below.
  KeepaliveProgram(Fleet* f, size_t n, double seconds, double interval)
      : f_(f), n_(std::max<size_t>(n, 1)), secondsNs_(int64_t(seconds * 1e9)),
        stepNs_(interval * 1e9 / double(std::max<size_t>(n, 1))) {}
  void Start(int64_t now) override {
    t0_ = now;
    end_ = now + secondsNs_;
  }
  int64_t NextDue() const override { return std::min(due(k_), end_); }
  void OnTimer(int64_t now) override {
    while (due(k_) <= now && due(k_) < end_) {
      f_->QuovelKeepalive(uint32_t(k_ % n_));
      result.keepalives++;
      k_++;
    }
    if (now >= end_) done_ = true;
    result.seconds = double(now - t0_) / 1e9;
  }
  bool Done() const override { return done_; }

 private:
  int64_t due(uint64_t k) const { return t0_ + int64_t(double(k) * stepNs_); }
  Fleet* f_;
  size_t n_;
  int64_t secondsNs_;
  double stepNs_;
  uint64_t k_ = 0;
  int64_t t0_ = 0, end_ = 0;
  bool done_ = false;
};

// Echoes to each of a set of sessions until one comes back from each.
class ReachProgram : public Program {
 public:
  ReachProgram(Fleet* f, const std::vector<uint32_t>& sessions, int resendMs, int timeoutMs)
      : f_(f), resendNs_(int64_t(std::max(resendMs, 1)) * kNanosPerMs), timeoutNs_(int64_t(timeoutMs) * kNanosPerMs),
        pending_(sessions), sentAt_(f->Capacity(), 0) {}

  void Start(int64_t now) override {
    t0_ = now;
    // Due at once, so the loop calls OnTimer in the same pass. The zeros in sentAt_ then make the
    // sessions look overdue, and that sends the first round.
    tick_ = now;
    // Counts sessions, not datagrams; resends do not change it.
    result.sent = pending_.size();
  }
  int64_t NextDue() const override { return tick_; }
  void OnTimer(int64_t now) override {
    // A quarter of the resend interval, at most 20 ms: 40 ms gives ticks of 10 ms, 200 ms gives 20
    // ms rather than 50.
    tick_ = now + std::min<int64_t>(resendNs_ / 4, 20 * kNanosPerMs);
    if (now - t0_ > timeoutNs_) {
      timedOut_ = true;
      return;
    }
    for (uint32_t s : pending_)
      if (s < sentAt_.size() && now - sentAt_[s] >= resendNs_) send(s, now);
  }
  void OnClient(uint32_t s, const ProbeHeader& h, size_t, int64_t now) override {
    if (h.kind != kEcho || !Mine(h, id)) return;
    auto it = std::find(pending_.begin(), pending_.end(), s);
    if (it == pending_.end()) return;  // a repeated answer
    *it = pending_.back();
    pending_.pop_back();
    result.answered++;
    // Measured from the start of the program, not from the probe that was answered, so time spent
    // on lost probes is included.
    result.reachNs.push_back(now - t0_);
    result.seconds = double(now - t0_) / 1e9;
  }
  bool Done() const override { return timedOut_ || pending_.empty(); }

 private:
  void send(uint32_t s, int64_t now) {
    uint8_t buf[64];
    size_t n = Fill(buf, 64, Probe(s, kEcho, id, s, now));
    sentAt_[s] = now;
    f_->ClientSend(s, buf, n);
  }

  Fleet* f_;
  int64_t resendNs_, timeoutNs_, t0_ = 0, tick_ = 0;
  bool timedOut_ = false;
  std::vector<uint32_t> pending_;
  std::vector<int64_t> sentAt_;  // by session
};

// ------------------------------------------------------------------ fleet

Fleet::Fleet(std::string name, size_t capacity)
    : name_(std::move(name)), capacity_(std::min(capacity, loopnet::kMaxSessions)) {}

// The thread is joined before the descriptors it waits on are closed. A derived class has lost its
// own members by this point, so if the loop uses them it must call StopLoop in its own destructor.
Fleet::~Fleet() {
  StopLoop();
  for (int fd : {ep_, wake_, timer_, clientFd_, inboxFd_})
    if (fd >= 0) close(fd);
}

// The watch is level-triggered: a handler that leaves its descriptor readable is called again at
// once. That is why the loop reads the eventfds and the timer even though it ignores the values.
bool Fleet::Watch(int fd, uint8_t type, uint32_t index) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = Key(type, index);
  return epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Fleet::OnEvent(uint8_t, uint32_t, int64_t) {}

// The thread starts last, when every descriptor is registered. On failure, whatever was opened
// stays in the members and the destructor closes it.
bool Fleet::Start(std::string* err) {
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  inboxFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ep_ < 0 || wake_ < 0 || timer_ < 0 || inboxFd_ < 0 || !Watch(wake_, kTypeWake, 0) ||
      !Watch(timer_, kTypeTimer, 0) || !Watch(inboxFd_, kTypeInbox, 0)) {
    *err = name_ + ": event loop: " + std::strerror(errno);
    return false;
  }
  clientFd_ = loopnet::OpenSocket(err);
  if (clientFd_ < 0 || !Watch(clientFd_, kTypeClient, 0)) {
    *err = name_ + ": " + *err;
    return false;
  }
  thread_ = std::thread([this] { loop(); });
  return true;
}

// Can be called again, as a joined thread is no longer joinable. The loop leaves without setting
// done_, so no Run may be waiting at that time.
void Fleet::StopLoop() {
  if (!thread_.joinable()) return;
  {
    absl::MutexLock lk(&mu_);
    quit_ = true;
  }
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  thread_.join();
}

// Sessions numbered from and above send through this function instead of the client socket. Both
// members are set without a lock, so this belongs before a run, not during one.
void Fleet::LinkClients(size_t from, ClientLink send) {
  link_ = std::move(send);
  linkFrom_ = from;
}

// Just queues the header, length and arrival time for the loop thread. A link that answers from
// within its send call therefore cannot re-enter a program that is walking its pending list, and
// time in the queue is not added to the round trip.
void Fleet::ClientArrived(uint32_t s, const uint8_t* p, size_t n, int64_t arrivedNs) {
  Arrived a{s, uint32_t(n), {}, arrivedNs};
  if (n >= sizeof a.h) a.h = ReadHeader(p);
  bool first;
  {
    absl::MutexLock lk(&inboxMu_);
    first = inbox_.empty();
    inbox_.push_back(a);
  }
  // The loop empties the inbox after it has read the eventfd: one wake-up
  // for whatever came meanwhile.
  if (first) {
    uint64_t one = 1;
    (void)!write(inboxFd_, &one, sizeof one);
  }
}

// The eventfd must be read before the inbox is taken. The other way round, a datagram queued in
// between would have its wake-up swallowed and, with the inbox no longer empty, later ones would
// not signal either.
void Fleet::readInbox() {
  uint64_t v;
  (void)!read(inboxFd_, &v, sizeof v);
  thread_local std::vector<Arrived> batch;
  batch.clear();
  {
    absl::MutexLock lk(&inboxMu_);
    // The swap keeps the lock short and hands the emptied buffer back to the inbox, so both
    // vectors keep their memory from round to round.
    batch.swap(inbox_);
  }
  for (const Arrived& a : batch) {
    if (a.n < sizeof(ProbeHeader) || a.s >= capacity_) {
      downByKind_[0].fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    clientReceived(a.s, a.h, a.n, a.at);
  }
}

void Fleet::ClientSend(uint32_t s, const uint8_t* p, size_t n) {
  if (s >= linkFrom_) {
    if (!link_(s, p, n)) {
      sendErrors_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Takes the kind straight from the raw bytes, so it must stay at offset 4 of ProbeHeader.
    // Short datagrams and unknown kinds are counted under 0.
    uint8_t kind = n >= sizeof(ProbeHeader) ? p[4] : 0;
    sentUpByKind_[kind < kKinds ? kind : 0].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const sockaddr_in to = s < capacity_ ? PublicAddress(s) : sockaddr_in{};
  // Each session sends from a loopback address of its own, which readClients later turns back into
  // the session number. A port of 0 means there is no public address to send to and counts as a
  // send error.
  if (!to.sin_port || !loopnet::SendFrom(clientFd_, loopnet::Addr(loopnet::kClients, s), to, p, n)) {
    sendErrors_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  uint8_t kind = n >= sizeof(ProbeHeader) ? p[4] : 0;
  sentUpByKind_[kind < kKinds ? kind : 0].fetch_add(1, std::memory_order_relaxed);
}

sockaddr_in Fleet::PublicAddress(size_t i) const {
  const int port = PublicPort(i);
  return port ? quovel::test::Loopback(port) : sockaddr_in{};
}

// Counted before the send, so this is the number of attempts, while ClientSend counts what went
// out.
void Fleet::DownSend(uint32_t s, const uint8_t* p, size_t n) {
  uint8_t kind = n >= sizeof(ProbeHeader) ? p[4] : 0;
  sentDownByKind_[kind < kKinds ? kind : 0].fetch_add(1, std::memory_order_relaxed);
  QuovelSend(s, p, n);
}

void Fleet::QuovelReceived(uint32_t s, const uint8_t* p, size_t n) {
  if (n < sizeof(ProbeHeader)) {
    upByKind_[0].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ProbeHeader h = ReadHeader(p);
  upByKind_[h.kind < kKinds ? h.kind : 0].fetch_add(1, std::memory_order_relaxed);
  switch (h.kind) {
    case kEcho:
      DownSend(s, p, n);
      break;
    case kKey: {
      thread_local uint8_t buf[kMaxDatagram];
      ProbeHeader r = h;
      r.kind = kUpdate;
      DownSend(s, buf, Fill(buf, h.updateBytes, r));
      r.kind = kOutput;
      for (int i = 0; i < h.outputs; ++i) DownSend(s, buf, Fill(buf, h.outputBytes, r));
      break;
    }
    default:
      break;
  }
}

// An all-zero time disarms a timerfd. That is what kNever needs, and it is why a real due time is
// raised to at least 1. The time is absolute, so one already past fires at once.
void Fleet::arm(int64_t due) {
  itimerspec its{};
  if (due != kNever) {
    due = std::max<int64_t>(due, 1);
    its.it_value.tv_sec = time_t(due / 1000000000);
    its.it_value.tv_nsec = long(due % 1000000000);
  }
  timerfd_settime(timer_, TFD_TIMER_ABSTIME, &its, nullptr);
}

void Fleet::readClients(int64_t now) {
  loopnet::Drain(clientFd_, [&](const uint8_t* p, size_t n, const sockaddr_in&, in_addr dst) {
    size_t s;
    if (n < sizeof(ProbeHeader) || !loopnet::Index(loopnet::kClients, dst, &s) || s >= capacity_) {
      downByKind_[0].fetch_add(1, std::memory_order_relaxed);
      return;
    }
    clientReceived(uint32_t(s), ReadHeader(p), n, now);
  });
}

// Datagrams are counted even when no program is running.
void Fleet::clientReceived(uint32_t s, const ProbeHeader& h, size_t n, int64_t now) {
  downByKind_[h.kind < kKinds ? h.kind : 0].fetch_add(1, std::memory_order_relaxed);
  if (prog_) prog_->OnClient(s, h, n, now);
}

void Fleet::loop() {
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  epoll_event evs[256];
  int64_t armed = kNever;
  for (;;) {
    int n = epoll_wait(ep_, evs, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Progress("%s: epoll_wait: %s", name_.c_str(), std::strerror(errno));
      return;
    }
    int64_t now = MonoNs();
    for (int i = 0; i < n; ++i) {
      uint64_t k = evs[i].data.u64;
      uint8_t type = uint8_t(k >> 56);
      uint32_t index = uint32_t(k);
      switch (type) {
        case kTypeWake: {
          uint64_t v;
          (void)!read(wake_, &v, sizeof v);
          Program* p;
          {
            absl::MutexLock lk(&mu_);
            if (quit_) return;
            p = posted_;
            posted_ = nullptr;
          }
          if (p) {
            prog_ = p;
            p->Start(now);
          }
          break;
        }
        case kTypeTimer: {
          uint64_t v;
          (void)!read(timer_, &v, sizeof v);
          // The timer fires once per setting. Forgetting the armed time makes the comparison below
          // set it again, even for an unchanged due time.
          armed = kNever;
          break;
        }
        case kTypeClient:
          readClients(now);
          break;
        case kTypeInbox:
          readInbox();
          break;
        default:
          OnEvent(type, index, now);
          break;
      }
    }
    if (prog_) {
      // Handling the events may have taken a while, so the clock is read again before deciding
      // what is due.
      now = MonoNs();
      if (!prog_->Done() && prog_->NextDue() <= now) prog_->OnTimer(now);
      if (prog_->Done()) {
        // The pointer has to go before done_ is set: Run may then return, and the program on its
        // caller's stack is destroyed.
        prog_ = nullptr;
        absl::MutexLock lk(&mu_);
        done_ = true;
      }
    }
    int64_t due = prog_ ? prog_->NextDue() : kNever;
    if (due != armed) {
      arm(due);
      armed = due;
    }
  }
}

void Fleet::Run(Program* p) {
  p->id = nextProgramId_++;
  // Reset before the program is posted, so its own traffic is not lost from the counts. Stragglers
  // from an earlier run can still be included, as these counters do not look at the program id.
  for (int k = 0; k < kKinds; ++k) {
    upByKind_[k] = 0;
    downByKind_[k] = 0;
    sentUpByKind_[k] = 0;
    sentDownByKind_[k] = 0;
  }
  sendErrors_ = 0;
  {
    absl::MutexLock lk(&mu_);
    posted_ = p;
    // Cleared under the same lock that posts the program; otherwise Await could see the previous
    // run's true and return at once.
    done_ = false;
  }
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  absl::MutexLock lk(&mu_);
  mu_.Await(absl::Condition(&done_));
}

// Call this only after Run has returned, when the loop has let go of the program. Sorting here is
// what PercentileUs depends on.
RunResult Fleet::finish(Program* p) {
  RunResult r = std::move(p->result);
  for (int k = 0; k < kKinds; ++k) {
    r.upByKind[k] = upByKind_[k].load();
    r.downByKind[k] = downByKind_[k].load();
    r.sentUpByKind[k] = sentUpByKind_[k].load();
    r.sentDownByKind[k] = sentDownByKind_[k].load();
    r.up += r.upByKind[k];
    r.down += r.downByKind[k];
  }
  r.sendErrors = sendErrors_.load();
  std::sort(r.rttNs.begin(), r.rttNs.end());
  std::sort(r.reachNs.begin(), r.reachNs.end());
  return r;
}

RunResult Fleet::Activate(size_t a, size_t b, int window, int timeoutMs) {
  ActivateProgram p(this, a, std::min(b, Size()), window, timeoutMs);
  Run(&p);
  return finish(&p);
}

// Unlike Activate, this neither limits the range to Size() nor skips closed sessions. A probe that
// cannot be sent adds to sendErrors and holds its window slot until it is written off.
RunResult Fleet::Closed(size_t a, size_t b, uint64_t roundTrips, size_t payload, int window) {
  ClosedProgram p(this, a, b, roundTrips, payload, window);
  Run(&p);
  return finish(&p);
}

RunResult Fleet::Paced(size_t a, size_t b, double rate, double seconds, size_t payload) {
  PacedProgram p(this, a, b, rate, seconds, payload);
  Run(&p);
  return finish(&p);
}

RunResult Fleet::Mix(size_t n, double seconds, const MixPlan& plan, uint64_t seed) {
  MixProgram p(this, n, seconds, plan, seed);
  Run(&p);
  return finish(&p);
}

RunResult Fleet::Keepalives(size_t n, double seconds, double interval) {
  KeepaliveProgram p(this, n, seconds, interval);
  Run(&p);
  return finish(&p);
}

RunResult Fleet::Reach(const std::vector<uint32_t>& sessions, int resendMs, int timeoutMs) {
  ReachProgram p(this, sessions, resendMs, timeoutMs);
  Run(&p);
  return finish(&p);
}

}  // namespace bench
