/*
 * Matches the target against a small table of scheme prefixes and, when none fits, takes the whole
 * text as a datagram address.
 */
#include "helper/server_target.h"

#include <string>

#include "base/text.h"

namespace quovel::helper {

Err parseServerTarget(std::string_view target, ServerTarget* out) {
  // Schemes are compared byte for byte, case-sensitive, in this order.
  struct Scheme {
    std::string_view prefix;
    bool isGRPC;
    bool useTLS;
  };
  static constexpr Scheme kSchemes[] = {
      {"grpcs://", true, true},
      {"grpc://", true, false},
      {"udp://", false, false},
  };
  *out = ServerTarget{};
  for (const Scheme& s : kSchemes) {
    if (target.substr(0, s.prefix.size()) == s.prefix) {
      out->addr = std::string(target.substr(s.prefix.size()));
      out->isGRPC = s.isGRPC;
      out->useTLS = s.useTLS;
      return {};
    }
  }
  if (target.find("://") != std::string_view::npos) {
    return Err::New("unsupported scheme in server target " + quovel::Quote(target));
  }
  out->addr = std::string(target);
  return {};
}

}  // namespace quovel::helper
