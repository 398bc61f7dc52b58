/*
 * Tests an error against four errno values in turn, stopping at the first match.
 */
#include "net/transient_errors.h"

#include <cerrno>

namespace quovel::net {

bool HasTransientErrno(const Err& err) {
  if (!err) return false;
  for (int errnum : {ECONNREFUSED, ENETUNREACH, EHOSTUNREACH, ECONNRESET}) {
    if (err.HasErrno(errnum)) return true;
  }
  return false;
}

}  // namespace quovel::net
