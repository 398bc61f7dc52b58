/*
 * Keeps a list of networks in one normal form and tests addresses against it. Add and Allows both
 * go through parseAddr, which turns IPv4-mapped addresses into plain IPv4, so the two spellings
 * compare equal. Add also clears the bits after the prefix, and contains relies on that.
 */
#include "proxy/allow_list.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace quovel::proxy {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// inet_pton wants a terminated string; addresses are short.
bool toBuffer(std::string_view text, char (&buf)[INET6_ADDRSTRLEN + 1]) {
  // A text as long as the buffer is refused too, since the terminator needs a byte.
  if (text.empty() || text.size() >= sizeof buf) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return true;
}

}  // namespace

bool AllowList::parseAddr(std::string_view text, Net* n, bool* mapped) {
  char buf[INET6_ADDRSTRLEN + 1];
  *mapped = false;
  if (!toBuffer(text, buf)) return false;
  *n = Net{};
  if (inet_pton(AF_INET, buf, n->addr) == 1) return true;
  if (inet_pton(AF_INET6, buf, n->addr) != 1) return false;
  n->v6 = true;
  if (std::memcmp(n->addr, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    // ::ffff:a.b.c.d is the IPv4 address a.b.c.d.
    std::memmove(n->addr, n->addr + 12, 4);
    // Wipes what the mapped form left behind the four IPv4 bytes.
    std::memset(n->addr + 4, 0, 12);
    n->v6 = false;
    *mapped = true;
  }
  return true;
}

bool AllowList::contains(const Net& net, const Net& a) {
  if (net.v6 != a.v6) return false;
  int full = net.bits / 8;
  if (std::memcmp(net.addr, a.addr, static_cast<size_t>(full)) != 0) return false;
  int rest = net.bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.addr[full] & mask) == net.addr[full];
}

Err AllowList::Add(std::string_view text) {
  // Entries gather here and join nets_ only after the last one has parsed, so an error leaves the
  // list as it was.
  std::vector<Net> added;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view entry =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry.empty()) return Err::New("empty network in " + Quote(text));
    std::string_view addr = entry, bitsText;
    bool hasBits = false;
    if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
      addr = entry.substr(0, slash);
      bitsText = entry.substr(slash + 1);
      hasBits = true;
    }
    Net n;
    bool mapped = false;
    if (!parseAddr(addr, &n, &mapped)) {
      return Err::New(Quote(entry) + " is not an IP address or network (CIDR)");
    }
    // A mapped entry is written in IPv6 notation, so its prefix counts up to 128 although n is
    // already IPv4.
    const int max = n.v6 || mapped ? 128 : 32;
    int bits = max;
    if (hasBits) {
      bits = 0;
      // Three characters at most also keep the sum below from overflowing.
      bool ok = !bitsText.empty() && bitsText.size() <= 3;
      for (char c : bitsText) {
        if (c < '0' || c > '9') ok = false;
        bits = bits * 10 + (c - '0');
      }
      if (!ok || bits > max) {
        return Err::New("bad prefix length in " + Quote(entry) + ": want 0 to " +
                        std::to_string(max));
      }
    }
    if (mapped) {
      // An IPv4-mapped network is the IPv4 network it names; a shorter
      // prefix reaches beyond ::ffff:0:0/96 and stays an IPv6 network.
      if (bits >= 96) {
        bits -= 96;
      } else {
        // Undoes the conversion in parseAddr. The IPv4 bytes must move first, because the prefix
        // is written over them.
        std::memmove(n.addr + 12, n.addr, 4);
        std::memcpy(n.addr, kMappedPrefix, sizeof kMappedPrefix);
        n.v6 = true;
      }
    }
    n.bits = bits;
    // Clear the host bits so that matching compares the prefix only.
    for (int i = 0; i < 16; ++i) {
      // For /12 the bytes keep 8, 4 and then 0 bits, giving the masks 0xff, 0xf0 and 0x00.
      int keep = std::clamp(bits - 8 * i, 0, 8);
      n.addr[i] &= static_cast<uint8_t>(0xff00 >> keep);
    }
    added.push_back(n);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  nets_.insert(nets_.end(), added.begin(), added.end());
  return {};
}

bool AllowList::Allows(std::string_view host) const {
  if (nets_.empty()) return true;
  // inet_pton does not accept a zone, so it is cut off before parsing.
  if (size_t zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  Net a;
  bool mapped = false;
  if (!parseAddr(host, &a, &mapped)) return false;
  for (const Net& n : nets_) {
    if (contains(n, a)) return true;
  }
  return false;
}

std::string AllowList::String() const {
  std::string s;
  for (const Net& n : nets_) {
    char buf[INET6_ADDRSTRLEN] = {};
    // buf holds the longest IPv6 text with its terminator, so the conversion always fits.
    inet_ntop(n.v6 ? AF_INET6 : AF_INET, n.addr, buf, sizeof buf);
    if (!s.empty()) s += ", ";
    s += buf;
    s += '/';
    s += std::to_string(n.bits);
  }
  return s;
}

}  // namespace quovel::proxy
