// The gRPC keepalive both ends of a gRPC connection between quovel and the
// proxy agree on: quovel pings after 10 s without activity, also with no call
// open, and gives up after 3 s without an answer; a server that takes these
// connections (quovel-proxy, and the stand-ins for it in the tests and the
// benchmarks) answers such pings and never ends the connection over them.
#pragma once

namespace grpc {
class ChannelArguments;
class ServerBuilder;
}  // namespace grpc

namespace quovel::proto {

inline constexpr int kKeepaliveTimeMs = 10000;
inline constexpr int kKeepaliveTimeoutMs = 3000;
// The shortest interval between pings without data that the server counts
// as fair (half quovel's).
inline constexpr int kServerMinPingIntervalMs = 5000;

// quovel's side: pings after kKeepaliveTimeMs, given up after
// kKeepaliveTimeoutMs, also while no call is open, and without a cap on
// pings between data frames (the default cap of 2 would end the pings on an
// idle stream).
void SetClientKeepalive(grpc::ChannelArguments* args);

// The server's side: quovel's pings are fair, also with no call open, and
// no number of unfair ones ends the connection with GOAWAY "too_many_pings".
void SetServerPingPolicy(grpc::ServerBuilder* b);

}  // namespace quovel::proto
