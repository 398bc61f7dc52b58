// The gRPC library's own log lines, routed into the diagnostics logger
// (base/log.h) as "grpc: SEVERITY message".
#pragma once

namespace quovel::net {

// From now on, the gRPC library writes its log lines through log::Print.
void RouteGrpcLogs();

}  // namespace quovel::net
