#include "helper/helper.h"

namespace helper {

Err Helper::startUDP(const std::string&) {
  return Err::New("the datagram transport is not available in this build");
}

Err Helper::closeUDP() { return Err::New("the datagram transport is not available in this build"); }

}  // namespace helper
