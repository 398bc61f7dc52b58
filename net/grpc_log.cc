#include "net/grpc_log.h"

#include <grpc/support/log.h>

#include <string>

#include "base/log.h"

namespace quovel::net {
namespace {

void grpcLog(gpr_log_func_args* args) {
  // gRPC's own lines: keep them, but as our diagnostics, not raw.
  std::string line = "grpc: ";
  line += gpr_log_severity_string(args->severity);
  line += ' ';
  line += args->message ? args->message : "";
  log::Print(line);
}

}  // namespace

void RouteGrpcLogs() { gpr_set_log_function(grpcLog); }

}  // namespace quovel::net
