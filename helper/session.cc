// The transport-independent steps of opening and closing a session.
#include <cstdlib>
#include <string>

#include "helper/grpc_conn.h"
#include "helper/helper.h"
#include "helper/server_target.h"
#include "net/udp_conn.h"

namespace quovel::helper {

Err Helper::Start() {
  // The failure cleanup covers every error, a refused target included: it
  // also releases what a caller left in the record before Start.
  ServerTarget t;
  Err err = parseServerTarget(Server, &t);
  if (!err) {
    useGRPC = t.isGRPC;
    useTLS = t.useTLS;
    err = useGRPC ? startGRPC(t.addr) : startUDP(t.addr);
  }
  if (err) failureCleanup();
  return err;
}

void Helper::failureCleanup() {
  if (serverConn) {
    serverConn->Close().Ignore();  // failing already: the first error is the one told
    serverConn.reset();
  }
  if (grpcConn) {
    grpcConn->Close();
    grpcConn.reset();
  }
  if (streamCancel) {
    streamCancel();
    streamCancel = nullptr;
  }
}

void Helper::presetToken(const std::string& targetAddr) {
  // The token holds the decimal client port before its first ".".
  std::string first = SessionToken.substr(0, SessionToken.find('.'));
  uint32_t port = 0;
  if (!first.empty()) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(first.c_str(), &end, 10);
    bool digitsOnly = first.find_first_not_of("+-0123456789") == std::string::npos;
    if (digitsOnly && end && *end == '\0' && errno == 0) port = static_cast<uint32_t>(v);
  }
  std::string host, portText;
  if (net::SplitHostPort(targetAddr, &host, &portText) || host.empty()) host = targetAddr;
  resp = std::make_shared<quovel::proto::NewSessionResponse>();
  resp->mutable_client_addr()->set_host(host);
  resp->mutable_client_addr()->set_port(port);
  resp->set_session_token(SessionToken);
}

Err Helper::CloseSession() {
  if (SessionToken.empty()) return {};
  if (useGRPC) {
    if (!grpcConn) return {};
    return closeGRPC();
  }
  if (!serverConn) return {};
  return closeUDP();
}

}  // namespace quovel::helper
