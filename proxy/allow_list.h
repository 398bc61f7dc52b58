// Which source addresses may open sessions (--allow): IPv4 and IPv6
// networks in CIDR notation. Checked once per session request, never per
// datagram: datagrams of open sessions are vouched for by their token.
//
//   AllowList a;
//   a.Add("10.0.0.0/8,2001:db8::/32");  // one --allow value
//   a.Add("192.0.2.7");                 // a bare address is one host
//   a.Allows("10.1.2.3");               // true
//   a.Allows("::ffff:10.1.2.3");        // true: an IPv4 peer on an IPv6 socket
//   a.Allows("198.51.100.1");           // false
//
// An empty list allows every source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quovel::proxy {

class AllowList {
 public:
  // Adds the networks of one --allow value: "CIDR[,CIDR...]", each entry an
  // address with an optional "/bits", blanks around it ignored. Host bits after the prefix are
  // ignored ("10.1.2.3/8" is 10.0.0.0/8). IPv4-mapped IPv6 entries
  // ("::ffff:10.0.0.0/104") are taken as the IPv4 network they name. On an
  // error nothing is added.
  Err Add(std::string_view text);

  bool empty() const { return nets_.empty(); }

  // Whether the numeric address `host` (no brackets, no port; an IPv6 zone
  // "%eth0" is ignored) lies in one of the networks. An IPv4-mapped IPv6
  // address counts as its IPv4 address. Text that is no IP address is
  // allowed only by an empty list.
  bool Allows(std::string_view host) const;

  // The networks, normalised, for the log: "10.0.0.0/8, 2001:db8::/32".
  std::string String() const;

 private:
  struct Net {
    bool v6 = false;
    uint8_t addr[16] = {};  // IPv4 in the first 4 bytes; bits past the prefix are 0
    int bits = 0;
  };
  // Parses one address into *n (v6, addr); false when it is none. An
  // IPv4-mapped IPv6 address becomes the IPv4 address, with *mapped set.
  static bool parseAddr(std::string_view text, Net* n, bool* mapped);
  static bool contains(const Net& net, const Net& addr);

  std::vector<Net> nets_;
};

}  // namespace quovel::proxy
