// Waiting in tests for something that happens on another thread or in
// another process: a condition polled until it holds or a time limit passes.
#pragma once

#include <chrono>
#include <functional>

namespace quovel::test {

// Checks `cond` at once and then every `every` until it holds; true when it
// did. The last check comes after `limit` has passed, so a condition that
// became true during the final pause still counts.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit,
               std::chrono::milliseconds every = std::chrono::milliseconds(20));

}  // namespace quovel::test
