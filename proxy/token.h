// Session tokens: the decimal public port, a ".", and 128 random bits in
// hex. The port lets the proxy find the session at once; the random part is
// the secret, compared in constant time.
#pragma once

#include <string>
#include <string_view>

namespace quovel::proxy {

// Number of random bytes in a token (128 bits).
constexpr size_t kTokenRandomBytes = 16;

// A fresh token for the session on `port`. Random bits come from the
// kernel (getrandom); failure to get them ends the process, since a
// predictable token would be worse than none.
std::string NewToken(int port);

// The port before the first ".", or -1 when the token has no valid port.
int TokenPort(std::string_view token);

// Compares two tokens without an early exit on the first differing byte.
bool TokensEqual(std::string_view a, std::string_view b);

}  // namespace quovel::proxy
