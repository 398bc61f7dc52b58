#include "helper/helper.h"

namespace helper {

void handleProtoSocket(std::shared_ptr<UDPConn>, std::shared_ptr<UDPConn>) {}
void handleRawSocket(std::shared_ptr<UDPConn>, std::shared_ptr<UDPConn>, std::vector<std::string>) {}

}  // namespace helper
