// Counts the heap allocations of the threads that opt in, to show that a path
// allocates nothing. It replaces the global operator new, so only the test
// programs that use it link it (library quovel_heap_count).
#pragma once

namespace quovel::test {

// Counts (or stops counting) the allocations of the calling thread.
void CountHeapOnThisThread(bool on);
// Allocations counted so far, over every thread.
long HeapAllocations();

}  // namespace quovel::test
