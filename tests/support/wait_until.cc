/*
 * Runs the condition on the calling thread, with a steady-clock deadline that a change of the wall
 * time cannot move.
 */
#include "tests/support/wait_until.h"

#include <thread>

namespace quovel::test {

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit,
               std::chrono::milliseconds every) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace quovel::test
