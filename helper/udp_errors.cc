#include "helper/helper.h"
#include "net/transient_errors.h"

namespace helper {

bool isTransientUDPError(const Err& err) { return net::HasTransientErrno(err); }

bool isFatalUDPError(const Err& err) { return err && !isTransientUDPError(err); }

}  // namespace helper
