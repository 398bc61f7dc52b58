// The helper package: one proxy session in a Helper record. The command
// fills in the inputs, calls Start to open the session with the proxy
// server, then RunMoshServer, which runs mosh-server with the relay for the
// chosen transport and closes the session at its end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "helper/context.h"
#include "proto/quovel.pb.h"

namespace quovel::net {
class UDPConn;
}  // namespace quovel::net

namespace helper {

using quovel::Err;
namespace net = quovel::net;

class GRPCConn;
class ProxyStreamClient;

// TLS client settings an embedder may hand to the gRPC transport. Start
// works on a copy; the caller's value is never changed. Empty fields mean
// the TLS client's defaults (system roots, no client certificate, the
// server name taken from the target's host).
struct TLSClientConfig {
  std::string rootCertsPEM;
  std::string clientCertPEM;
  std::string clientKeyPEM;
  std::string serverName;
  bool insecureSkipVerify = false;
};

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
  std::shared_ptr<net::UDPConn> serverConn;           // datagram transport
  std::shared_ptr<GRPCConn> grpcConn;            // gRPC transport
  std::shared_ptr<ProxyStreamClient> grpcStream; // first stream, gRPC only
  CancelFunc streamCancel;                       // ends grpcStream's call
  bool useGRPC = false;
  bool useTLS = false;

  // Opens the session over the transport that Server names. On failure it
  // releases whatever it opened and returns the error.
  Err Start();
  // Tells the proxy server that the session is over. Sends nothing when no
  // token is held or the chosen transport's connection is absent.
  Err CloseSession();
  // Runs mosh-server with the relay until the detached server is gone, then
  // closes the session.
  Err RunMoshServer();
  // gRPC-mode relay, run as a task until ctx fires.
  void RunGRPCSupervisor(ContextPtr ctx, std::shared_ptr<net::UDPConn> localSocket);

  // ---- transport halves (session_udp.cc, session_grpc.cc) ----
  Err startUDP(const std::string& targetAddr);
  Err closeUDP();
  Err startGRPC(const std::string& targetAddr);
  Err closeGRPC();
  // Builds resp from a preset SessionToken and the target address.
  void presetToken(const std::string& targetAddr);
  // Releases what a failed Start opened.
  void failureCleanup();
};

struct ServerTarget {
  std::string addr;
  bool isGRPC = false;
  bool useTLS = false;
};

// Splits the target into the address to connect to and the transport.
Err parseServerTarget(std::string_view target, ServerTarget* out);

// An error that is present and carries (itself or through what it wraps)
// connection refused, network unreachable, host unreachable or connection
// reset.
bool isTransientUDPError(const Err& err);
// An error that is present and not transient.
bool isFatalUDPError(const Err& err);

// Datagram-mode relay tasks.
void handleProtoSocket(std::shared_ptr<net::UDPConn> in, std::shared_ptr<net::UDPConn> out);
void handleRawSocket(std::shared_ptr<net::UDPConn> in, std::shared_ptr<net::UDPConn> out,
                     std::vector<std::string> tokenOpt = {});

// mosh-server supervision.
Err getFreeUDPPort(int* port);
int64_t parseMoshServerPID(std::string_view text);
void waitForProcessExit(int64_t pid);

}  // namespace helper
