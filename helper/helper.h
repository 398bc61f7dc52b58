// The helper package: one proxy session in a Helper record. The command
// fills in the inputs, calls Start to open the session with the proxy
// server, then RunMoshServer, which runs mosh-server with the relay for the
// chosen transport and closes the session at its end.
//
// This header is the package's face: the record, and through the headers it
// includes, the package functions handleProtoSocket and handleRawSocket
// (udp_relay.h), isTransientUDPError and isFatalUDPError (udp_errors.h),
// getFreeUDPPort (run_mosh_server.h), parseMoshServerPID (mosh_patterns.h),
// waitForProcessExit (process_exit.h) and parseServerTarget
// (server_target.h).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "helper/context.h"
#include "helper/mosh_patterns.h"
#include "helper/process_exit.h"
#include "helper/run_mosh_server.h"
#include "helper/server_target.h"
#include "helper/tls_client_config.h"
#include "helper/udp_errors.h"
#include "helper/udp_relay.h"
#include "proto/quovel.pb.h"

namespace quovel::net {
class UDPConn;
}  // namespace quovel::net

namespace helper {

using quovel::Err;
namespace net = quovel::net;

class GRPCConn;
class ProxyStreamClient;

class Helper {
 public:
  // ---- inputs, set by the caller before Start ----
  // Proxy server target: "grpcs://ADDR", "grpc://ADDR", "udp://ADDR" or ADDR.
  std::string Server;
  // Skip verification of the proxy's certificate (grpcs:// only).
  bool Insecure = false;
  // Base TLS configuration, owned by the caller; null means the defaults.
  const TLSClientConfig* TLSConfig = nullptr;
  // Session token; a preset one skips asking the proxy for a session.
  std::string SessionToken;

  // ---- internal state, written by Start ----
  std::shared_ptr<quovel::proto::NewSessionResponse> resp;
  std::shared_ptr<net::UDPConn> serverConn;       // datagram transport
  std::shared_ptr<GRPCConn> grpcConn;             // gRPC transport
  std::shared_ptr<ProxyStreamClient> grpcStream;  // first stream, gRPC only
  CancelFunc streamCancel;                        // ends grpcStream's call
  bool useGRPC = false;
  bool useTLS = false;

  // Opens the session over the transport that Server names. On failure it
  // releases whatever it opened and returns the error. (session.cc)
  Err Start();
  // Tells the proxy server that the session is over. Sends nothing when no
  // token is held or the chosen transport's connection is absent.
  // (session.cc)
  Err CloseSession();
  // Runs mosh-server with the relay until the detached server is gone, then
  // closes the session. (run_mosh_server.cc)
  Err RunMoshServer();
  // gRPC-mode relay, run as a task until ctx fires. (grpc_supervisor.cc)
  void RunGRPCSupervisor(ContextPtr ctx, std::shared_ptr<net::UDPConn> localSocket);

  // Builds resp from a preset SessionToken and the target address.
  // (session.cc; public for its tests)
  void presetToken(const std::string& targetAddr);

 private:
  // The transport halves of Start and CloseSession. (session_udp.cc,
  // session_grpc.cc)
  Err startUDP(const std::string& targetAddr);
  Err closeUDP();
  Err startGRPC(const std::string& targetAddr);
  Err closeGRPC();
  // Releases what a failed Start opened. (session.cc)
  void failureCleanup();
};

}  // namespace helper
