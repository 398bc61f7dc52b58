#include "helper/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quovel::helper {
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

// Children made on this thread while their parents fire on another: a
// parent may run the child's hook before WithCancel has returned. Every child
// ends fired (and under TSan, its link to the parent is not raced for).
TEST(Context, ChildMadeWhileItsParentFiresOnAnotherThread) {
  constexpr int kRounds = 3000;
  std::atomic<CancelFunc*> toFire{nullptr};
  std::atomic<int> fired{0};
  std::atomic<bool> stop{false};
  std::thread firer([&] {
    while (!stop.load()) {
      CancelFunc* c = toFire.exchange(nullptr);
      if (c) {
        (*c)();
        fired.fetch_add(1);
      } else {
        std::this_thread::yield();
      }
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    auto [parent, cancelParent] = Context::WithCancel(Context::Background());
    toFire.store(&cancelParent);
    auto [child, cancelChild] = Context::WithCancel(parent);
    ASSERT_TRUE(child->WaitFor(30s)) << "round " << i;
    while (fired.load() != i + 1) std::this_thread::yield();  // the firer is done with it
    cancelChild();
  }
  stop.store(true);
  firer.join();
}

}  // namespace
}  // namespace quovel::helper
