#include "helper/helper.h"

namespace helper {

Err Helper::RunMoshServer() { return Err::New("running mosh-server is not available in this build"); }
Err getFreeUDPPort(int*) { return Err::New("not available in this build"); }
int64_t parseMoshServerPID(std::string_view) { return 0; }
void waitForProcessExit(int64_t) {}

}  // namespace helper
