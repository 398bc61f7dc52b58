#include "proxy/grpc_tuning.h"

#include <grpc/grpc.h>

#include <cstdlib>
#include <string>

#include "proto/grpc_keepalive.h"

namespace quovel::proxy {

void PrepareGrpcProcess() {
  // gRPC 1.51's "tcp_read_chunks" experiment (on by default) reads into
  // fixed 8 KiB blocks and keeps the unused rest of the last one for the
  // next read: every idle connection holds one. Without it reads follow
  // the read chunk sizes below. Later entries of the list win, so the
  // user's own setting still decides.
  std::string exp = "-tcp_read_chunks";
  if (const char* user = std::getenv("GRPC_EXPERIMENTS"); user && *user) exp += std::string(",") + user;
  ::setenv("GRPC_EXPERIMENTS", exp.c_str(), 1);
}

void ApplyServerChannelArgs(grpc::ServerBuilder* b) {
  // quovel pings every 10 s, also with no call open; a default server
  // would answer with GOAWAY "too_many_pings" after a few of them.
  proto::SetServerPingPolicy(b);
  // Our own pings find connections whose client is gone. (Each frame read
  // re-arms this timer: about 8% of an idle connection's work.)
  b->AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 60000);
  b->AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  // The bandwidth-delay probe pings the client after data arrives and
  // arms a timer for the next probe, to grow the flow-control windows; a
  // datagram of at most 1.2 KB never needs a larger window. Off, an idle
  // session's keepalive costs 41% fewer instructions and a relayed
  // datagram 26% fewer.
  b->AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // Reads start at 1 KiB and grow with what arrives (see PrepareGrpcProcess):
  // an idle connection keeps at most the rest of its last read buffer.
  b->AddChannelArgument(GRPC_ARG_TCP_READ_CHUNK_SIZE, 1024);
  b->AddChannelArgument(GRPC_ARG_TCP_MIN_READ_CHUNK_SIZE, 256);
}

}  // namespace quovel::proxy
