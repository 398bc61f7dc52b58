#include <cerrno>

#include "helper/helper.h"

namespace helper {

bool isTransientUDPError(const Err& err) {
  if (!err) return false;
  return err.HasErrno(ECONNREFUSED) || err.HasErrno(ENETUNREACH) ||
         err.HasErrno(EHOSTUNREACH) || err.HasErrno(ECONNRESET);
}

bool isFatalUDPError(const Err& err) { return err && !isTransientUDPError(err); }

}  // namespace helper
