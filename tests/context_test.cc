#include "helper/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace helper {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Context, WaitForEndsWhenTheSignalFiresFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto t0 = Clock::now();
  EXPECT_TRUE(ctx->WaitFor(30s));
  // A wait that missed the wake-up would sit out its whole time.
  EXPECT_LT(Clock::now() - t0, 10s);
  t.join();
}

TEST(Context, WaitForTimesOutWithoutTheSignal) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto t0 = Clock::now();
  EXPECT_FALSE(ctx->WaitFor(100ms));
  EXPECT_GE(Clock::now() - t0, 100ms);
  EXPECT_FALSE(ctx->Done());
}

TEST(Context, AFiredParentEndsTheChildsWaitAndRunsItsCallbacks) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  int ran = 0;
  EXPECT_NE(child->OnDone([&] { ++ran; }), 0u);
  std::thread t([c = cancelParent] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  EXPECT_TRUE(child->WaitFor(30s));
  t.join();
  EXPECT_EQ(ran, 1);
  // Already fired: a new callback runs at once, and waits return at once.
  EXPECT_EQ(child->OnDone([&] { ++ran; }), 0u);
  EXPECT_EQ(ran, 2);
  EXPECT_TRUE(child->WaitFor(0ns));
  cancelChild();
}

}  // namespace
}  // namespace helper
