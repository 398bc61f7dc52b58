/*
 * Hashes a token's text with SHA-256 and checks a presented token by hashing it again, so the
 * check needs only the stored digest.
 */
#include "proxy/token_hash.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace quovel::proxy {

TokenHash HashToken(std::string_view token) {
  TokenHash h;
  static_assert(sizeof h == SHA256_DIGEST_LENGTH);
  ::SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), h.data());
  return h;
}

bool TokenMatchesHash(std::string_view token, const TokenHash& hash) {
  TokenHash h = HashToken(token);
  return CRYPTO_memcmp(h.data(), hash.data(), h.size()) == 0;
}

}  // namespace quovel::proxy
