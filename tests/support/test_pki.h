// Throwaway certificates for TLS tests, made with the openssl command line
// in a directory of the test: a CA, a server certificate it signed (for
// 127.0.0.1 and localhost), a client certificate it signed, and a client
// certificate signed by another CA that nobody trusts; and the same for
// certificates that serve both ends of a link.
#pragma once

#include <string>

namespace quovel::test {

struct TestPKI {
  std::string caCert;                    // the trusted CA
  std::string serverCert, serverKey;     // signed by caCert; 127.0.0.1, localhost
  std::string clientCert, clientKey;     // signed by caCert
  std::string strangerCert, strangerKey; // signed by another CA
  // For both ends of a mutual TLS link (server and client use), on
  // 127.0.0.1: one signed by caCert, one by the other CA.
  std::string peerCert, peerKey;
  std::string strangerPeerCert, strangerPeerKey;
};

// Writes the files into `dir` and fills *out with their paths. Empty on
// success, else what failed (with openssl's output).
std::string MakeTestPKI(const std::string& dir, TestPKI* out);

}  // namespace quovel::test
