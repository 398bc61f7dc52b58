// How the datagram relay tells errors it passes over from errors that end
// it.
#pragma once

#include "base/error.h"

namespace quovel::helper {

// An error that is present and carries (itself or through what it wraps)
// connection refused, network unreachable, host unreachable or connection
// reset.
bool isTransientUDPError(const Err& err);
// An error that is present and not transient.
bool isFatalUDPError(const Err& err);

}  // namespace quovel::helper
