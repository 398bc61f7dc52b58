/*
 * Keeps a doubling step and draws each wait from its upper half.
 */
#include "cmd/quovel-client/backoff.h"

#include <algorithm>
#include <random>

namespace quovel::client {

Backoff::Backoff(std::chrono::milliseconds base, std::chrono::milliseconds cap,
                 std::function<double()> unit)
    : base_(base), cap_(cap), step_(base), unit_(std::move(unit)) {}

Backoff::Backoff(std::chrono::milliseconds base, std::chrono::milliseconds cap)
    : Backoff(base, cap, [] {
        thread_local std::mt19937_64 gen{std::random_device{}()};
        return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
      }) {}

std::chrono::milliseconds Backoff::Next() {
  // With step 200 ms and unit 0.5 the factor is 0.75, so the wait is 150 ms; a 1 ms step would
  // truncate to 0, hence the floor below.
  auto wait = std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(step_.count()) * (0.5 + 0.5 * unit_())));
  step_ = std::min(cap_, step_ * 2);
  return std::max(wait, std::chrono::milliseconds(1));
}

}  // namespace quovel::client
