// Which failures of a datagram socket pass: the system reports them for a
// peer that is briefly unreachable (an ICMP answer to an earlier datagram),
// and the next datagram may well get through.
#pragma once

#include "base/error.h"

namespace quovel::net {

// Whether `err` is present and carries, itself or through any error it
// wraps, connection refused, network unreachable, host unreachable or
// connection reset.
bool HasTransientErrno(const Err& err);

}  // namespace quovel::net
