#include "proxy/fd_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace quovel::proxy {

namespace {
long asLong(rlim_t v) {
  return v == RLIM_INFINITY || v > static_cast<rlim_t>(INT_MAX) ? -1 : static_cast<long>(v);
}
}  // namespace

long RaiseFdLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    // A hard limit above the kernel's nr_open cannot be the soft one; the
    // soft limit then stays where it was.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return asLong(rl.rlim_cur);
}

long FdLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  return asLong(rl.rlim_cur);
}

long FdReserve(long limit) { return std::clamp(limit / 8, 16L, 4096L); }

bool IsOutOfDescriptors(int errnum) { return errnum == EMFILE || errnum == ENFILE; }

}  // namespace quovel::proxy
