#include "helper/grpc_conn.h"

namespace helper {

void GRPCConn::Close() {}

}  // namespace helper
