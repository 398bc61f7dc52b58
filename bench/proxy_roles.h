// The benchmark's stand-ins for the proxy server: the datagram envelope
// peer and an in-process gRPC Quovel service. Each hands out a Transport
// that speaks data envelopes / ProxyStream messages, so the load generator
// drives quovel exactly as a proxy server would.
#pragma once

#include <memory>
#include <string>

#include "bench/load.h"

namespace bench {

// Datagram transport: a socket on 127.0.0.1 that answers quovel's session
// request and then exchanges PROXY_DATA envelopes with it.
class UdpProxy {
 public:
  UdpProxy();
  ~UdpProxy();
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  // Answers session requests in the background until Session() succeeds
  // or the wait times out. Call before starting quovel.
  void StartHandshake(const std::string& token);
  // Waits (up to timeoutMs) for the session to be open; then the proxy's
  // socket is connected to quovel and becomes the returned transport.
  std::unique_ptr<Transport> Session(int timeoutMs, std::string* err);

 private:
  int fd_ = -1;
  int port_ = 0;
  struct Handshake;
  std::unique_ptr<Handshake> hs_;
};

// gRPC transport: the Quovel service on 127.0.0.1, plaintext, with server
// keepalive settings that accept quovel's 10 s pings.
class GrpcProxy {
 public:
  GrpcProxy();
  ~GrpcProxy();
  bool ok() const;
  int port() const;
  // The token the next NewSession call will hand out.
  std::string NextToken() const;
  // Waits (up to timeoutMs) for the ProxyStream of `token` and returns it
  // as a transport. The stream's handler returns once the transport is gone.
  std::unique_ptr<Transport> Session(const std::string& token, int timeoutMs, std::string* err);
  int Closes() const;
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
