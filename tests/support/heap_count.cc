#include "tests/support/heap_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
thread_local bool tCount = false;
std::atomic<long> gCount{0};
}  // namespace

namespace quovel::test {

void CountHeapOnThisThread(bool on) { tCount = on; }
long HeapAllocations() { return gCount.load(); }

}  // namespace quovel::test

// g++ 12 at -O2 inlines these into gtest's CreateTest and then takes the
// free() for a mismatch with operator new: they are a matched pair here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (tCount) gCount.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
