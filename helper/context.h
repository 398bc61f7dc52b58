// Cancellation signals: a one-shot "done" signal that fires when its cancel
// handle is called or when its parent fires, whichever comes first. Waits can
// be combined with a timer, and callbacks can be hooked to the signal (used
// to cancel gRPC calls).
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace quovel::helper {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A signal that never fires on its own.
  static ContextPtr Background();
  // A child of `parent` (may be null) and the handle that fires it. The
  // handle may be called any number of times, from any thread.
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const;
  // Waits until the signal fires or `d` has passed; true when it fired.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Waits until the signal fires.
  void Wait() const;

  // Runs `fn` once when the signal fires (at once, on this thread, when it
  // already has). Returns an id for RemoveOnDone; 0 when `fn` already ran.
  uint64_t OnDone(std::function<void()> fn);
  void RemoveOnDone(uint64_t id);

 private:
  Context() = default;
  void fire();
  // Takes the hook out of the parent, once.
  void unlinkParent();

  mutable absl::Mutex mu_;
  // Timed waits sleep here: abseil times its own waits on the wall clock,
  // which an adjustment of the clock would stretch; this one counts on the
  // steady clock.
  mutable std::condition_variable_any cv_;
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t nextId_ ABSL_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> callbacks_ ABSL_GUARDED_BY(mu_);
  // Link to the parent, set by WithCancel and removed when this context
  // fires or goes away.
  std::weak_ptr<Context> parent_ ABSL_GUARDED_BY(mu_);
  uint64_t parentHook_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace quovel::helper
