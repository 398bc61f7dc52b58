// Throwaway certificates for TLS tests, made with the openssl command line
// in a directory of the test: a CA, a server certificate it signed (for
// 127.0.0.1 and localhost), a client certificate it signed, and a client
// certificate signed by another CA that nobody trusts.
#pragma once

#include <string>

namespace quovel::test {

struct TestPKI {
  std::string caCert;                    // the trusted CA
  std::string serverCert, serverKey;     // signed by caCert; 127.0.0.1, localhost
  std::string clientCert, clientKey;     // signed by caCert
  std::string strangerCert, strangerKey; // signed by another CA
};

// Writes the files into `dir` and fills *out with their paths. Empty on
// success, else what failed (with openssl's output).
std::string MakeTestPKI(const std::string& dir, TestPKI* out);

}  // namespace quovel::test
