/*
 * Sorts socket errors for the datagram relay; an empty Err is neither transient nor fatal.
 */
#include "helper/udp_errors.h"

#include "net/transient_errors.h"

namespace quovel::helper {

bool isTransientUDPError(const Err& err) { return quovel::net::HasTransientErrno(err); }

bool isFatalUDPError(const Err& err) { return err && !isTransientUDPError(err); }

}  // namespace quovel::helper
