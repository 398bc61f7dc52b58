// The load generator: sequence-numbered, timestamped payloads sent through
// one path by the calling thread (closed loop with a window, or paced at a
// fixed rate) and matched by one receiver thread when they come back.
#pragma once

#include <sys/types.h>

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// One way of getting a payload to the echo responder and back. Send is
// called by one thread, Recv by another.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one payload; false when the path is broken for good.
  virtual bool Send(const char* p, size_t n) = 0;
  // Waits for the next datagram of the path. Returns the payload length,
  // 0 for anything that carries no payload (keepalives, timeouts, refused
  // datagrams), -1 once the path has ended or Stop was called.
  virtual ssize_t Recv(char* buf, size_t cap) = 0;
  // Makes Recv return -1 soon (it may take until the path ends).
  virtual void Stop() = 0;
};

// Plain datagrams on a socket connected to 127.0.0.1:port.
std::unique_ptr<Transport> NewRawUdpTransport(int port);

struct TrialResult;

// The latency figures of one trial.
struct Lat {
  double rate = NAN, achieved = NAN, loss = NAN, p50 = NAN, p99 = NAN, p999 = NAN;
  uint64_t samples = 0;
};
Lat LatOf(const TrialResult& r);

struct TrialResult {
  uint64_t planned = 0, sent = 0, received = 0;
  double targetRate = 0;    // 0: closed loop
  double achievedRate = 0;  // sends per second while sending
  double seconds = 0;       // from the first send to the last answer
  std::vector<uint32_t> rttNs;  // of the answered ones, sorted
  double Loss() const { return sent ? 1.0 - double(received) / double(sent) : 1.0; }
  double PercentileUs(double q) const;
};

class Load {
 public:
  explicit Load(Transport* t);
  ~Load();  // stops the transport and joins the receiver
  // Closed loop: at most `window` payloads in flight; payloads that do not
  // come back within stallMs are written off.
  TrialResult RunClosed(uint64_t n, size_t payload, int window, int stallMs = 100);
  // Paced at `rate` per second for `seconds`.
  TrialResult RunPaced(double rate, double seconds, size_t payload);
  uint64_t Stray() const { return stray_.load(); }

 private:
  struct Trial {
    uint32_t id = 0;
    uint64_t n = 0;
    std::vector<uint32_t> rtt;
    std::atomic<uint64_t> received{0};
    std::atomic<int64_t> lastRecvNs{0};
  };
  void Receive();
  Trial* Begin(uint64_t n);
  TrialResult Finish(Trial* t, uint64_t sent, int64_t firstSend, int64_t lastSend, int drainMs);
  void Fill(char* buf, size_t payload, uint32_t id, uint64_t i);

  Transport* t_;
  std::thread rx_;
  absl::Mutex mu_;
  Trial* cur_ ABSL_GUARDED_BY(mu_) = nullptr;  // the receiver matches against it
  uint32_t nextId_ = 1;
  std::atomic<uint64_t> stray_{0};
  // The receiver wakes the closed-loop sender through these when an answer
  // comes while the sender waits for room in its window.
  absl::Mutex waitMu_;
  absl::CondVar waitCv_;
  std::atomic<bool> senderWaiting_{false};
};

// The highest sustained rate of a path: paced trials of `seconds`,
// doubling from `start` until a trial loses >= 0.1% or the sender cannot
// keep the rate, then bisecting, `trials` steps at most. A trial that fails
// is run once more: on a shared machine one burst of someone else's work
// must not decide the rate.
struct RateSearch {
  std::vector<Lat> trials;
  double maxRate = NAN;  // highest achieved rate with < 0.1% loss
  Lat atMaxZeroLoss;     // highest rate with no loss at all
  uint64_t received = 0;
};
RateSearch FindMaxRate(Load* load, const std::string& name, double start, double seconds, int trials,
                       size_t payload = 100);

}  // namespace bench
