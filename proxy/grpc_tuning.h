// How the proxy runs gRPC 1.51: the process-wide library settings and the
// server's channel arguments, each with the reason it was chosen (the
// measurements are in bench/README.md, "gRPC side: knobs tried"). The
// keepalive policy here is what quovel's channels need: pings every 10 s,
// also with no call open, answered and never punished with GOAWAY.
#pragma once

#include <grpcpp/server_builder.h>

namespace quovel::proxy {

// Settings read once when gRPC initialises: call first thing in main,
// before any gRPC object exists. A GRPC_EXPERIMENTS the user set is kept
// and wins over ours.
void PrepareGrpcProcess();

// The server's channel arguments (every connection gets them).
void ApplyServerChannelArgs(grpc::ServerBuilder* b);

}  // namespace quovel::proxy
