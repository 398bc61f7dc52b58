// The waits between attempts to re-open the attach stream: exponential from
// a base to a cap, each wait drawn at random from [0.5, 1] of its step so
// that clients cut off together do not come back together.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace quovel::client {

class Backoff {
 public:
  // `unit` gives a number in [0, 1); tests pass their own.
  Backoff(std::chrono::milliseconds base, std::chrono::milliseconds cap,
          std::function<double()> unit);
  // The same with the process's own random source.
  Backoff(std::chrono::milliseconds base, std::chrono::milliseconds cap);

  // The wait before the next attempt; each call doubles the step up to the cap.
  std::chrono::milliseconds Next();
  // Back to the base step (after an attempt that worked).
  void Reset() { step_ = base_; }

 private:
  std::chrono::milliseconds base_, cap_, step_;
  std::function<double()> unit_;
};

}  // namespace quovel::client
