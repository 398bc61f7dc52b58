// TLS client settings an embedder may hand to the gRPC transport.
#pragma once

#include <string>

namespace quovel::helper {

// Start works on a copy; the caller's value is never changed. Empty fields
// mean the TLS client's defaults (system roots, no client certificate, the
// server name taken from the target's host).
struct TLSClientConfig {
  std::string rootCertsPEM;
  std::string clientCertPEM;
  std::string clientKeyPEM;
  std::string serverName;
  bool insecureSkipVerify = false;
};

}  // namespace quovel::helper
