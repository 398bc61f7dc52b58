// ThreadSanitizer builds only: tells TSan when abseil's Mutex is taken and
// given back. Debian's abseil is built without TSan, so TSan does not see
// its locking and reports every access guarded by an absl::Mutex as a race.
// These definitions take the place of abseil's own for our programs (and
// for the shared libraries that call them through the program), annotate
// the operation and call abseil's function, found with dlsym(RTLD_NEXT).
//
// A wait (Await, CondVar::Wait) is modelled as an unlock followed by a
// lock: the mutex is free for others while the waiter sleeps. What runs
// inside abseil between the annotations (conditions evaluated on behalf of
// waiters) is not checked, as for any mutex's own internals.
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <absl/base/options.h>
#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>

namespace {

#define QUOVEL_TSAN_STR2(x) #x
#define QUOVEL_TSAN_STR(x) QUOVEL_TSAN_STR2(x)

// abseil's function by its mangled name without the "_ZN4absl<ns>" lead.
template <typename F>
F real(const char* rest) {
  static const std::string ns = QUOVEL_TSAN_STR(ABSL_OPTION_INLINE_NAMESPACE_NAME);
  const std::string name = "_ZN4absl" + std::to_string(ns.size()) + ns + rest;
  void* f = ::dlsym(RTLD_NEXT, name.c_str());
  if (f == nullptr) {
    std::fprintf(stderr, "tsan_absl_mutex: abseil has no %s\n", name.c_str());
    std::abort();
  }
  return reinterpret_cast<F>(f);
}

// abseil's functions call each other (AwaitWithTimeout calls
// AwaitWithDeadline, through the program's definition): only the outermost
// call is annotated.
thread_local int depth = 0;
struct Outer {
  const bool outer = depth++ == 0;
  Outer() = default;
  Outer(const Outer&) = delete;
  Outer& operator=(const Outer&) = delete;
  ~Outer() { --depth; }
};

void lockAnnotated(const Outer& o, void* mu, unsigned flags) {
  if (o.outer) __tsan_mutex_pre_lock(mu, flags);
}
void lockedAnnotated(const Outer& o, void* mu, unsigned flags) {
  if (o.outer) __tsan_mutex_post_lock(mu, flags, 0);
}
void unlockAnnotated(const Outer& o, void* mu, unsigned flags) {
  if (!o.outer) return;
  __tsan_mutex_pre_unlock(mu, flags);
  __tsan_mutex_post_unlock(mu, flags);
}

}  // namespace

namespace absl {
ABSL_NAMESPACE_BEGIN

void Mutex::Lock() {
  static auto f = real<void (*)(Mutex*)>("5Mutex4LockEv");
  const Outer o;
  lockAnnotated(o, this, 0);
  f(this);
  lockedAnnotated(o, this, 0);
}

void Mutex::ReaderLock() {
  static auto f = real<void (*)(Mutex*)>("5Mutex10ReaderLockEv");
  const Outer o;
  lockAnnotated(o, this, __tsan_mutex_read_lock);
  f(this);
  lockedAnnotated(o, this, __tsan_mutex_read_lock);
}

bool Mutex::TryLock() {
  static auto f = real<bool (*)(Mutex*)>("5Mutex7TryLockEv");
  const Outer o;
  if (o.outer) __tsan_mutex_pre_lock(this, __tsan_mutex_try_lock);
  const bool ok = f(this);
  if (o.outer) {
    __tsan_mutex_post_lock(this, __tsan_mutex_try_lock | (ok ? 0 : __tsan_mutex_try_lock_failed), 0);
  }
  return ok;
}

bool Mutex::ReaderTryLock() {
  static auto f = real<bool (*)(Mutex*)>("5Mutex13ReaderTryLockEv");
  const Outer o;
  if (o.outer) __tsan_mutex_pre_lock(this, __tsan_mutex_try_read_lock);
  const bool ok = f(this);
  if (o.outer) {
    __tsan_mutex_post_lock(this, ok ? __tsan_mutex_try_read_lock : __tsan_mutex_try_read_lock_failed,
                           0);
  }
  return ok;
}

void Mutex::Unlock() {
  static auto f = real<void (*)(Mutex*)>("5Mutex6UnlockEv");
  const Outer o;
  if (o.outer) __tsan_mutex_pre_unlock(this, 0);
  f(this);
  if (o.outer) __tsan_mutex_post_unlock(this, 0);
}

void Mutex::ReaderUnlock() {
  static auto f = real<void (*)(Mutex*)>("5Mutex12ReaderUnlockEv");
  const Outer o;
  if (o.outer) __tsan_mutex_pre_unlock(this, __tsan_mutex_read_lock);
  f(this);
  if (o.outer) __tsan_mutex_post_unlock(this, __tsan_mutex_read_lock);
}

void Mutex::LockWhen(const Condition& cond) {
  static auto f = real<void (*)(Mutex*, const Condition&)>("5Mutex8LockWhenERKNS0_9ConditionE");
  const Outer o;
  lockAnnotated(o, this, 0);
  f(this, cond);
  lockedAnnotated(o, this, 0);
}

void Mutex::ReaderLockWhen(const Condition& cond) {
  static auto f =
      real<void (*)(Mutex*, const Condition&)>("5Mutex14ReaderLockWhenERKNS0_9ConditionE");
  const Outer o;
  lockAnnotated(o, this, __tsan_mutex_read_lock);
  f(this, cond);
  lockedAnnotated(o, this, __tsan_mutex_read_lock);
}

bool Mutex::LockWhenWithTimeout(const Condition& cond, Duration timeout) {
  static auto f = real<bool (*)(Mutex*, const Condition&, Duration)>(
      "5Mutex19LockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE");
  const Outer o;
  lockAnnotated(o, this, 0);
  const bool ok = f(this, cond, timeout);
  lockedAnnotated(o, this, 0);
  return ok;
}

bool Mutex::LockWhenWithDeadline(const Condition& cond, Time deadline) {
  static auto f = real<bool (*)(Mutex*, const Condition&, Time)>(
      "5Mutex20LockWhenWithDeadlineERKNS0_9ConditionENS0_4TimeE");
  const Outer o;
  lockAnnotated(o, this, 0);
  const bool ok = f(this, cond, deadline);
  lockedAnnotated(o, this, 0);
  return ok;
}

bool Mutex::ReaderLockWhenWithTimeout(const Condition& cond, Duration timeout) {
  static auto f = real<bool (*)(Mutex*, const Condition&, Duration)>(
      "5Mutex25ReaderLockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE");
  const Outer o;
  lockAnnotated(o, this, __tsan_mutex_read_lock);
  const bool ok = f(this, cond, timeout);
  lockedAnnotated(o, this, __tsan_mutex_read_lock);
  return ok;
}

bool Mutex::ReaderLockWhenWithDeadline(const Condition& cond, Time deadline) {
  static auto f = real<bool (*)(Mutex*, const Condition&, Time)>(
      "5Mutex26ReaderLockWhenWithDeadlineERKNS0_9ConditionENS0_4TimeE");
  const Outer o;
  lockAnnotated(o, this, __tsan_mutex_read_lock);
  const bool ok = f(this, cond, deadline);
  lockedAnnotated(o, this, __tsan_mutex_read_lock);
  return ok;
}

void Mutex::Await(const Condition& cond) {
  static auto f = real<void (*)(Mutex*, const Condition&)>("5Mutex5AwaitERKNS0_9ConditionE");
  const Outer o;
  unlockAnnotated(o, this, 0);
  lockAnnotated(o, this, 0);
  f(this, cond);
  lockedAnnotated(o, this, 0);
}

bool Mutex::AwaitWithTimeout(const Condition& cond, Duration timeout) {
  static auto f = real<bool (*)(Mutex*, const Condition&, Duration)>(
      "5Mutex16AwaitWithTimeoutERKNS0_9ConditionENS0_8DurationE");
  const Outer o;
  unlockAnnotated(o, this, 0);
  lockAnnotated(o, this, 0);
  const bool ok = f(this, cond, timeout);
  lockedAnnotated(o, this, 0);
  return ok;
}

bool Mutex::AwaitWithDeadline(const Condition& cond, Time deadline) {
  static auto f = real<bool (*)(Mutex*, const Condition&, Time)>(
      "5Mutex17AwaitWithDeadlineERKNS0_9ConditionENS0_4TimeE");
  const Outer o;
  unlockAnnotated(o, this, 0);
  lockAnnotated(o, this, 0);
  const bool ok = f(this, cond, deadline);
  lockedAnnotated(o, this, 0);
  return ok;
}

void CondVar::Wait(Mutex* mu) {
  static auto f = real<void (*)(CondVar*, Mutex*)>("7CondVar4WaitEPNS0_5MutexE");
  const Outer o;
  unlockAnnotated(o, mu, 0);
  lockAnnotated(o, mu, 0);
  f(this, mu);
  lockedAnnotated(o, mu, 0);
}

bool CondVar::WaitWithTimeout(Mutex* mu, Duration timeout) {
  static auto f = real<bool (*)(CondVar*, Mutex*, Duration)>(
      "7CondVar15WaitWithTimeoutEPNS0_5MutexENS0_8DurationE");
  const Outer o;
  unlockAnnotated(o, mu, 0);
  lockAnnotated(o, mu, 0);
  const bool timedOut = f(this, mu, timeout);
  lockedAnnotated(o, mu, 0);
  return timedOut;
}

bool CondVar::WaitWithDeadline(Mutex* mu, Time deadline) {
  static auto f = real<bool (*)(CondVar*, Mutex*, Time)>(
      "7CondVar16WaitWithDeadlineEPNS0_5MutexENS0_4TimeE");
  const Outer o;
  unlockAnnotated(o, mu, 0);
  lockAnnotated(o, mu, 0);
  const bool timedOut = f(this, mu, deadline);
  lockedAnnotated(o, mu, 0);
  return timedOut;
}

ABSL_NAMESPACE_END
}  // namespace absl
