// The helper package: one proxy session in a Helper record. The command
// fills in the inputs, calls Start to open the session with the proxy
// server, then RunMoshServer, which runs mosh-server with the relay for the
// chosen transport and closes the session at its end.
//
// This header is the package's face: the record, and through the headers it
// includes, the package functions handleProtoSocket and handleRawSocket
// (udp_relay.h), isTransientUDPError and isFatalUDPError (udp_errors.h),
// getFreeUDPPort (run_mosh_server.h), parseMoshServerPID (mosh_patterns.h),
// waitForProcessExit (process_exit.h), stopProcess (stop_process.h) and
// parseServerTarget (server_target.h), and the SessionEnd signal
// (session_end.h).
//
// The names of the Helper record, its fields and operations, and of those
// package functions do not all follow the house style (capitalised fields,
// lower-case package functions): these names are the ones the project's
// design documents use; kept as they are.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "helper/context.h"
#include "helper/mosh_patterns.h"
#include "helper/process_exit.h"
#include "helper/run_mosh_server.h"
#include "helper/server_target.h"
#include "helper/session_end.h"
#include "helper/stop_process.h"
#include "helper/tls_client_config.h"
#include "helper/udp_errors.h"
#include "helper/udp_relay.h"
#include "proto/quovel.pb.h"

namespace quovel::net {
class UDPConn;
}  // namespace quovel::net

namespace quovel::helper {

class GRPCConn;
class ProxyStreamClient;
class SessionEnd;

// How the end of a session that the proxy server has ended is told and
// carried out. Not options: quovel reads nothing but its command line; the
// tests shorten them.
struct SessionEndTimes {
  // gRPC: the proxy must refuse every re-open of the stream with NOT_FOUND
  // (it does not know the session) for this long, counted from the first
  // refusal of an unbroken run, before the session counts as ended. Long
  // enough that a proxy restarting, or one that a stream reached by
  // mistake, cannot end a session.
  std::chrono::nanoseconds notFoundWindow = std::chrono::minutes(5);
  // How long mosh-server has to end after SIGTERM before it is killed.
  // mosh-server takes about 2 s to say goodbye to a client that no longer
  // answers.
  std::chrono::nanoseconds moshServerGrace = std::chrono::seconds(15);
};

// Field and operation names as the design documents give them (see the top
// of this file).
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
  SessionEndTimes endTimes;

  // Opens the session over the transport that Server names. On failure it
  // releases whatever it opened and returns the error. (session.cc)
  Err Start();
  // Tells the proxy server that the session is over. Sends nothing when no
  // token is held or the chosen transport's connection is absent.
  // (session.cc)
  Err CloseSession();
  // Runs mosh-server with the relay until the detached server is gone, then
  // closes the session. When the proxy server ends the session first, it
  // ends mosh-server and closes nothing. (run_mosh_server.cc)
  Err RunMoshServer();
  // gRPC-mode relay, run as a task until ctx fires, or until the proxy has
  // refused every re-open of the stream with NOT_FOUND for
  // endTimes.notFoundWindow: then it fires `ended` and returns (without
  // `ended`, it never gives up). (grpc_supervisor.cc)
  void RunGRPCSupervisor(ContextPtr ctx, std::shared_ptr<net::UDPConn> localSocket,
                         std::shared_ptr<SessionEnd> ended = nullptr);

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

}  // namespace quovel::helper
