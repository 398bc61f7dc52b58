#include "helper/helper.h"

namespace helper {

void Helper::RunGRPCSupervisor(ContextPtr, std::shared_ptr<UDPConn>) {}

}  // namespace helper
