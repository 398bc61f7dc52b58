// Certificates and keys for the TLS tests, valid 2000-2126.
#pragma once

namespace quovel::test {

// The server certificate is self-signed for the name "quovel-test.invalid"
// only; the client one is self-signed too.
extern const char kTestServerCertPEM[];
extern const char kTestServerKeyPEM[];
extern const char kTestClientCertPEM[];
extern const char kTestClientKeyPEM[];
inline constexpr char kTestServerName[] = "quovel-test.invalid";

}  // namespace quovel::test
