// quovel-proxy's server in the test's own process, started on construction
// on 127.0.0.1 and stopped on destruction, with the options the proxy tests
// start from.
#pragma once

#include <string>

#include "proxy/server.h"

namespace quovel::test {

// The datagram front end on 127.0.0.1 (a port the system picks), without
// rate limits, per-source limits or statistics lines.
proxy::Options BaseOptions();
// As BaseOptions, with the gRPC front end instead of the datagram one.
proxy::Options GRPCOnlyOptions();

class Proxy {
 public:
  explicit Proxy(proxy::Options o);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  bool ok() const { return ok_; }
  proxy::Server& server() { return server_; }
  std::string UDPTarget();   // the envelope socket, "127.0.0.1:PORT"
  std::string GRPCTarget();  // the gRPC front end, "127.0.0.1:PORT"
  proxy::Counters& counters() { return server_.counters(); }

 private:
  proxy::Server server_;
  bool ok_ = false;
};

}  // namespace quovel::test
