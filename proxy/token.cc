/*
 * Makes session tokens, reads the port back out of them and compares them.
 */
#include "proxy/token.h"

#include <sys/random.h>

#include <cerrno>

#include "base/error.h"
#include "base/log.h"

namespace quovel::proxy {

std::string NewToken(int port) {
  unsigned char raw[kTokenRandomBytes];
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so it is called until the array
  // is full.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Fatal("getrandom failed: " + ErrnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string t = std::to_string(port);
  t += '.';
  for (unsigned char b : raw) {
    // High half first: the byte 0xa7 becomes "a7".
    t += kHex[b >> 4];
    t += kHex[b & 15];
  }
  return t;
}

int TokenPort(std::string_view token) {
  size_t dot = token.find('.');
  std::string_view p = token.substr(0, dot);
  // Five digits at most keep the sum below 100000, so it cannot overflow. Without a dot the whole
  // text counts as the port.
  if (p.empty() || p.size() > 5) return -1;
  int port = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return -1;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return -1;
  return port;
}

bool TokensEqual(std::string_view a, std::string_view b) {
  // The length is no secret (every token has the same form).
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from ending the loop early.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace quovel::proxy
