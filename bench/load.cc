/*
 * Measures round-trip time, loss and rate by sending numbered, time-stamped datagrams through a
 * Transport and matching what comes back. One receive thread lives as long as the Load and records
 * into the trial that cur_ points to. RunClosed and RunPaced each call Begin, send from the
 * calling thread and leave the waiting and summing up to Finish; as there is one cur_, trials have
 * to run one after another. FindMaxRate repeats RunPaced to search for the highest rate that still
 * passes.
 */
#include "bench/load.h"

#include <absl/time/clock.h>
#include <absl/time/time.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "bench/loopback_socket.h"
#include "bench/progress.h"

namespace bench {

namespace {

// Owns the connected socket. Stop only sets a flag, so a recv already under way has to return
// before Recv reports -1.
class RawUdp : public Transport {
 public:
  explicit RawUdp(int fd) : fd_(fd) {}
  ~RawUdp() override { close(fd_); }
  bool Send(const char* p, size_t n) override {
    ssize_t r = send(fd_, p, n, 0);
    // Other errors, such as a refused port, pass as sent, so the datagram shows up as loss.
    return r >= 0 || errno != EBADF;
  }
  ssize_t Recv(char* buf, size_t cap) override {
    if (stop_.load()) return -1;
    ssize_t r = recv(fd_, buf, cap, 0);
    // A timeout or error yields 0, which Receive skips as shorter than a header; -1 is kept for
    // the stop.
    if (r < 0) return stop_.load() ? -1 : 0;
    return r;
  }
  void Stop() override { stop_ = true; }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
};

constexpr size_t kHeader = 16;  // 8 bytes sequence (trial id, index), 8 bytes send time

}  // namespace

std::unique_ptr<Transport> NewRawUdpTransport(int port) {
  int fd = LoopbackSocket(0, 200);
  if (fd < 0 || ConnectLoopback(fd, port) != 0) return nullptr;
  return std::make_unique<RawUdp>(fd);
}

double TrialResult::PercentileUs(double q) const {
  if (rttNs.empty()) return NAN;
  // Needs rttNs sorted, as Finish leaves it. With 1000 samples and q 0.99, floor(0.99 * 999) = 989
  // picks the 990th smallest.
  size_t i = size_t(std::floor(q * double(rttNs.size() - 1)));
  return rttNs[std::min(i, rttNs.size() - 1)] / 1000.0;
}

Load::Load(Transport* t) : t_(t) { rx_ = std::thread([this] { Receive(); }); }

Load::~Load() {
  // Receive returns only on a negative Recv, so the stop has to come before the join.
  t_->Stop();
  rx_.join();
}

void Load::Receive() {
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = t_->Recv(buf.data(), buf.size());
    if (n < 0) return;
    if (size_t(n) < kHeader) continue;
    int64_t now = MonoNs();
    uint64_t seq;
    int64_t ts;
    std::memcpy(&seq, buf.data(), 8);
    std::memcpy(&ts, buf.data() + 8, 8);
    bool counted = false;
    {
      absl::MutexLock g(&mu_);
      Trial* t = cur_;
      uint64_t idx = seq & 0xffffffffu;
      // The upper half of seq names the trial, the lower half the index: 0x0000000300000005 is
      // datagram 5 of trial 3. An rtt of 0 means not yet back, so duplicates and answers to
      // earlier trials go to stray_.
      if (t && uint32_t(seq >> 32) == t->id && idx < t->n && t->rtt[idx] == 0) {
        // At least 1, so that a recorded time is never taken for a missing one; the top is what 32
        // bits hold, about 4.29 s.
        int64_t d = std::clamp<int64_t>(now - ts, 1, 0xffffffffLL);
        t->rtt[idx] = uint32_t(d);
        t->lastRecvNs.store(now, std::memory_order_relaxed);
        t->received.fetch_add(1);
        counted = true;
      }
    }
    if (!counted) stray_.fetch_add(1);
    if (senderWaiting_.load()) {
      absl::MutexLock g(&waitMu_);
      waitCv_.Signal();
    }
  }
}

Load::Trial* Load::Begin(uint64_t n) {
  auto* t = new Trial;
  t->id = nextId_++;
  t->n = n;
  // Filled before cur_ is set, since Receive may use the trial at once. Finish deletes it.
  t->rtt.assign(n, 0);
  absl::MutexLock g(&mu_);
  cur_ = t;
  return t;
}

void Load::Fill(char* buf, size_t payload, uint32_t id, uint64_t i) {
  // i has to stay below 2^32, or it would spill into the trial id.
  uint64_t seq = (uint64_t(id) << 32) | i;
  int64_t now = MonoNs();
  std::memcpy(buf, &seq, 8);
  std::memcpy(buf + 8, &now, 8);
  (void)payload;
}

TrialResult Load::Finish(Trial* t, uint64_t sent, int64_t firstSend, int64_t lastSend, int drainMs) {
  // Wait for the stragglers: until all are back or nothing came for drainMs.
  int64_t waitStart = MonoNs();
  while (t->received.load() < sent) {
    // Quiet time runs from the later of the last arrival and the start of the wait, so drainMs is
    // granted in full.
    int64_t last = std::max(t->lastRecvNs.load(), waitStart);
    if (MonoNs() - last > int64_t(drainMs) * 1000000) break;
    usleep(2000);
  }
  {
    absl::MutexLock g(&mu_);
    // After this Receive can't reach the trial, so rtt can be read without the lock and t deleted.
    cur_ = nullptr;
  }
  TrialResult r;
  r.planned = t->n;
  r.sent = sent;
  r.received = t->received.load();
  double sendSecs = double(lastSend - firstSend) / 1e9;
  // Sends span one gap fewer than their number: 101 sends in 1 s are 100 per second.
  r.achievedRate = sendSecs > 0 ? double(sent > 1 ? sent - 1 : sent) / sendSecs : 0;
  int64_t end = std::max(t->lastRecvNs.load(), lastSend);
  r.seconds = double(end - firstSend) / 1e9;
  r.rttNs.reserve(r.received);
  for (uint32_t v : t->rtt)
    if (v) r.rttNs.push_back(v);
  std::sort(r.rttNs.begin(), r.rttNs.end());
  delete t;
  return r;
}

TrialResult Load::RunClosed(uint64_t n, size_t payload, int window, int stallMs) {
  std::vector<char> buf(std::max(payload, kHeader), 'q');
  Trial* t = Begin(n);
  uint64_t sent = 0, writtenOff = 0;
  int64_t first = MonoNs(), last = first;
  for (uint64_t i = 0; i < n; ++i) {
    int64_t waitFrom = 0;
    while (sent - t->received.load() - writtenOff >= uint64_t(window)) {
      uint64_t before = t->received.load();
      {
        absl::MutexLock lk(&waitMu_);
        senderWaiting_ = true;
        // The 10 ms limit brings the sender back to check the stall time even when nothing arrives
        // to signal it.
        const absl::Time deadline = absl::Now() + absl::Milliseconds(10);
        while (sent - t->received.load() - writtenOff >= uint64_t(window) &&
               !waitCv_.WaitWithDeadline(&waitMu_, deadline)) {
        }
        senderWaiting_ = false;
      }
      if (t->received.load() != before) {
        waitFrom = 0;
        continue;
      }
      if (!waitFrom) waitFrom = MonoNs();
      if (MonoNs() - waitFrom > int64_t(stallMs) * 1000000) {
        writtenOff = sent - t->received.load();  // give up on what is in flight
        waitFrom = 0;
      }
    }
    Fill(buf.data(), payload, t->id, i);
    if (!t_->Send(buf.data(), buf.size())) break;
    ++sent;
    last = MonoNs();
  }
  return Finish(t, sent, first, last, stallMs);
}

TrialResult Load::RunPaced(double rate, double seconds, size_t payload) {
  // Sets this thread's timer slack to 1 ns; Linux's usual 50 us would let the sleeps below
  // overshoot.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  uint64_t n = std::max<uint64_t>(1, uint64_t(rate * seconds));
  std::vector<char> buf(std::max(payload, kHeader), 'q');
  Trial* t = Begin(n);
  double period = 1e9 / rate;
  int64_t t0 = MonoNs() + 1000000;
  uint64_t sent = 0;
  int64_t first = 0, last = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // Counted from t0, not from the last send, so delays don't add up: at 1000/s datagram 3 is due
    // at t0 + 3 ms, and late ones go out back to back.
    int64_t due = t0 + int64_t(double(i) * period);
    int64_t now = MonoNs();
    // Closer than 20 us there is no sleep, so a datagram may leave that much early.
    if (due - now > 20000) {
      timespec ts{time_t(due / 1000000000), long(due % 1000000000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
    Fill(buf.data(), payload, t->id, i);
    if (!t_->Send(buf.data(), buf.size())) break;
    last = MonoNs();
    if (!sent) first = last;
    ++sent;
  }
  TrialResult r = Finish(t, sent, first, last, 300);
  r.targetRate = rate;
  return r;
}

}  // namespace bench

namespace bench {

Lat LatOf(const TrialResult& r) {
  Lat l;
  l.rate = r.targetRate;
  l.achieved = r.achievedRate;
  l.loss = r.Loss();
  l.samples = r.received;
  l.p50 = r.PercentileUs(0.5);
  l.p99 = r.PercentileUs(0.99);
  l.p999 = r.PercentileUs(0.999);
  return l;
}

// Doubles the rate until one fails, then tries the geometric mean of the highest pass and the
// lowest failure. If 10000 passes and 20000 fails, sqrt(10000 * 20000) = 14142 rounds to 14100.
// While nothing has passed, it drops to a quarter of the failed rate.
RateSearch FindMaxRate(Load* load, const std::string& name, double start, double seconds, int trials,
                       size_t payload) {
  RateSearch s;
  double lo = 0, hi = INFINITY, rate = start;
  for (int i = 0; i < trials; ++i) {
    TrialResult r;
    bool pass = false;
    // A failed rate gets a second attempt, so a single hiccup doesn't settle it; both attempts are
    // recorded in trials.
    for (int attempt = 0; attempt < 2 && !pass; ++attempt) {
      r = load->RunPaced(rate, seconds, payload);
      s.received += r.received;
      s.trials.push_back(LatOf(r));
      // At 10000/s this asks for at least 9500/s and fewer than 1 lost in 1000.
      pass = r.achievedRate >= 0.95 * rate && r.Loss() < 0.001;
    }
    Lat l = LatOf(r);
    Progress("  %s rate %.0f/s: achieved %.0f/s, loss %.3f%%, p50 %.1f us -> %s", name.c_str(), rate,
             r.achievedRate, 100 * r.Loss(), l.p50, pass ? "ok" : "too fast");
    if (pass) {
      lo = std::max(lo, rate);
      if (std::isnan(s.maxRate) || r.achievedRate > s.maxRate) s.maxRate = r.achievedRate;
      // A rate can pass with slight loss, so the highest one without any is kept separately.
      if (r.received == r.sent && (std::isnan(s.atMaxZeroLoss.rate) || rate > s.atMaxZeroLoss.rate))
        s.atMaxZeroLoss = l;
    } else {
      hi = std::min(hi, rate);
    }
    // The search ends once the failure lies less than 8% above the pass: 15000 against 14100 is
    // about 1.064.
    if (std::isinf(hi)) rate *= 2;
    else if (hi / std::max(lo, 1.0) < 1.08) break;
    else rate = lo > 0 ? std::sqrt(lo * hi) : hi / 4;
    rate = std::round(rate / 100) * 100;
    if (rate > 1e6) break;
  }
  return s;
}

}  // namespace bench
