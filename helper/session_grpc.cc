#include "helper/helper.h"

namespace helper {

Err Helper::startGRPC(const std::string&) {
  return Err::New("the gRPC transport is not available in this build");
}

Err Helper::closeGRPC() { return Err::New("the gRPC transport is not available in this build"); }

}  // namespace helper
