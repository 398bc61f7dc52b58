// What the state directory keeps of a session token: its SHA-256. A token
// carries 128 random bits, so the hash alone cannot be turned back into a
// token, and a stolen state file lets nobody take over a session.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quovel::proxy {

using TokenHash = std::array<uint8_t, 32>;

// SHA-256 of the whole token text.
TokenHash HashToken(std::string_view token);

// Whether `token` hashes to `hash`; the hashes are compared in constant time.
bool TokenMatchesHash(std::string_view token, const TokenHash& hash);

}  // namespace quovel::proxy
