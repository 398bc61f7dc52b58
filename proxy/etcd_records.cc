/*
 * Turns session and member records into one line of name=value text and back, and finds the port
 * in a session's key. The encoders pass free text through clean, so that splitting at spaces in
 * fields recovers the values. The decoders look the fields up in a map, check them and return an
 * empty string, or the reason for refusing the record. No state is shared, and addresses must be
 * numeric, so nothing here waits for a name lookup.
 */
#include "proxy/etcd_records.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string_view>

#include "proxy/transport.h"

namespace quovel::proxy {
namespace {

// name=value fields of a record; false when a field has no "=".
bool fields(const std::string& text, std::map<std::string, std::string>* out) {
  // Only the first "=" splits a field, so "a=b=c" gives a the value "b=c", while "=x" is refused.
  // A repeated name keeps its last value, and empty text counts as a valid record without fields.
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    size_t end = text.find(' ', i);
    if (end == std::string::npos) end = text.size();
    std::string_view f(text.data() + i, end - i);
    size_t eq = f.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    (*out)[std::string(f.substr(0, eq))] = std::string(f.substr(eq + 1));
    i = end;
  }
  return true;
}

bool number(const std::string& text, int64_t* out) {
  // Digits only: a sign, a blank or an empty text is refused, and *out then keeps what the caller
  // put there.
  if (text.empty() || text.size() > 19) return false;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *out = n;
  return true;
}

// A numeric address (no name lookup) with `port`.
bool numericHost(const std::string& host, int port, net::UDPAddr* out) {
  net::UDPAddr a;
  auto& sin = reinterpret_cast<sockaddr_in&>(a.ss);
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(a.ss);
  if (::inet_pton(AF_INET, host.c_str(), &sin.sin_addr) == 1) {
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof sin;
  } else if (::inet_pton(AF_INET6, host.c_str(), &sin6.sin6_addr) == 1) {
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof sin6;
  } else {
    return false;
  }
  *out = a;
  return true;
}

// "HOST:PORT" with a numeric host ("[v6]:PORT"); "" leaves *out unset.
bool numericAddr(const std::string& text, net::UDPAddr* out) {
  *out = net::UDPAddr{};
  if (text.empty()) return true;
  std::string host, port;
  int p = 0;
  if (net::SplitHostPort(text, &host, &port) || net::ParsePort(port, &p) || p < 1) return false;
  return numericHost(host, p, out);
}

constexpr char kHex[] = "0123456789abcdef";

std::string hex(const TokenHash& h) {
  std::string s;
  s.reserve(h.size() * 2);
  for (uint8_t b : h) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

bool unhex(const std::string& s, TokenHash* out) {
  // The length check keeps the index 2 * i + 1 below within the string. Uppercase digits are
  // refused, as hex writes lowercase only.
  if (s.size() != out->size() * 2) return false;
  auto val = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < out->size(); ++i) {
    int hi = val(s[2 * i]), lo = val(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

// No spaces or control characters in a value.
std::string clean(std::string v) {
  for (char& c : v) {
    // The cast keeps UTF-8 bytes: as a signed char, 0xC3 would be negative and be replaced like a
    // blank.
    if (static_cast<unsigned char>(c) <= ' ') c = '_';
  }
  return v;
}

std::string firstLine(const char* path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

}  // namespace

int EtcdKeys::SessionPort(const std::string& key) const {
  const std::string dir = Sessions();
  // The key must go on after the directory: under "/quovel/", "/quovel/sessions/443" gives 443,
  // while "/quovel/sessions/", "/quovel/sessions/70000" and "/quovel/sessions/443/x" give -1.
  if (key.size() <= dir.size() || key.compare(0, dir.size(), dir) != 0) return -1;
  int64_t n = 0;
  if (!number(key.substr(dir.size()), &n) || n < 1 || n > 65535) return -1;
  return static_cast<int>(n);
}

std::string EncodeSessionRecord(const StoredSession& s, const std::string& slot) {
  std::string r = "v=1 slot=" + clean(slot) + " via=" + TransportName(s.transport) +
                  " sha256=" + hex(s.tokenHash) + " source=" + clean(s.source) +
                  " quovel=" + (s.quovelAddr.valid() ? s.quovelAddr.String() : "") +
                  " local=" + (s.quovelLocal.valid() ? s.quovelLocal.Host() : "") +
                  " created=" + std::to_string(s.createdMs) +
                  " active=" + std::to_string(s.lastActiveMs);
  return r;
}

std::string RecordField(const std::string& text, const std::string& name) {
  std::map<std::string, std::string> f;
  if (!fields(text, &f)) return "";
  auto it = f.find(name);
  return it == f.end() ? "" : it->second;
}

std::string DecodeSessionRecord(const std::string& text, int port, StoredSession* out,
                                std::string* slot) {
  std::map<std::string, std::string> f;
  if (!fields(text, &f)) return "not a session record";
  // quovel and local may be missing: the lookups below then read them as empty, that is, unset.
  for (const char* name : {"v", "slot", "via", "sha256", "source", "created", "active"}) {
    if (!f.count(name)) return std::string("no ") + name + " field";
  }
  if (f["v"] != "1") return "record version " + f["v"] + " is not known to this proxy";
  if (port < 1 || port > 65535) return "port out of range";
  StoredSession s;
  s.port = port;
  *slot = f["slot"];
  net::UDPAddr slotAddr;
  // *slot is already set when this or a later check fails; *out is written only once all have
  // passed.
  if (!numericHost(*slot, 0, &slotAddr)) return "slot \"" + *slot + "\" is not a numeric address";
  std::optional<Transport> transport = ParseTransport(f["via"]);
  if (!transport) return "unknown transport \"" + f["via"] + "\"";
  s.transport = *transport;
  if (!unhex(f["sha256"], &s.tokenHash)) return "token hash is not 64 hex digits";
  s.source = f["source"];
  if (!numericAddr(f["quovel"], &s.quovelAddr)) {
    return "quovel address \"" + f["quovel"] + "\" is not a numeric HOST:PORT";
  }
  const std::string local = f["local"];
  if (!local.empty() && !numericHost(local, 0, &s.quovelLocal)) {
    return "quovel's local address \"" + local + "\" is not a numeric address";
  }
  if (s.transport == Transport::kGRPC && s.quovelAddr.valid()) {
    return "a grpc session with a quovel address";
  }
  if (!number(f["created"], &s.createdMs) || !number(f["active"], &s.lastActiveMs) ||
      s.createdMs <= 0 || s.lastActiveMs <= 0) {
    return "times are not positive numbers";
  }
  *out = std::move(s);
  return "";
}

MemberRecord MemberRecord::Own(std::string peer, std::string slot, std::string version) {
  MemberRecord m;
  m.peer = std::move(peer);
  m.slot = std::move(slot);
  m.version = std::move(version);
  m.startedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The buffer starts as zeros and its last byte is withheld from gethostname, so a truncated name
  // still ends in a null.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) m.host = host;
  m.boot = firstLine("/proc/sys/kernel/random/boot_id");
  struct stat st{};
  // stat follows the link to the namespace itself, so processes of one pid namespace get the same
  // inode. On failure pidNs stays 0, meaning unknown.
  if (::stat("/proc/self/ns/pid", &st) == 0) m.pidNs = st.st_ino;
  m.pid = ::getpid();
  return m;
}

bool MemberRecord::IsDeadRunOfThisMachine(const MemberRecord& other) const {
  // A pid means something only within one boot and one pid namespace. Unknown values are refused
  // first, else two empty boot ids would match. The range check keeps kill below from getting 0 or
  // a negative pid, which address process groups, or a number cut off by the cast.
  if (boot.empty() || pidNs == 0 || other.boot != boot || other.pidNs != pidNs ||
      other.host != host || other.pid <= 0 || other.pid > 0x7fffffff) {
    return false;
  }
  if (other.pid == pid) return false;
  // Signal 0 delivers nothing and only tests for existence. EPERM means the process exists under
  // another user, so only ESRCH counts as dead. A pid reused by another process gives false too,
  // and the start then has to wait for the lease.
  return ::kill(static_cast<pid_t>(other.pid), 0) != 0 && errno == ESRCH;
}

std::string EncodeMemberRecord(const MemberRecord& m) {
  return "v=1 peer=" + clean(m.peer) + " slot=" + clean(m.slot) + " version=" + clean(m.version) +
         " started=" + std::to_string(m.startedMs) + " host=" + clean(m.host) +
         " boot=" + clean(m.boot) + " pidns=" + std::to_string(m.pidNs) +
         " pid=" + std::to_string(m.pid);
}

std::string DecodeMemberRecord(const std::string& text, MemberRecord* out) {
  std::map<std::string, std::string> f;
  if (!fields(text, &f)) return "not a member record";
  if (f["v"] != "1") return "record version \"" + f["v"] + "\" is not known to this proxy";
  MemberRecord m;
  m.peer = f["peer"];
  m.slot = f["slot"];
  m.version = f["version"];
  m.host = f["host"];
  m.boot = f["boot"];
  int64_t n = 0;
  // A missing or malformed number keeps its default of 0, and with pid or pidns at 0 the record is
  // never taken for a dead run.
  if (number(f["started"], &n)) m.startedMs = n;
  if (number(f["pidns"], &n)) m.pidNs = static_cast<uint64_t>(n);
  if (number(f["pid"], &n)) m.pid = n;
  *out = std::move(m);
  return "";
}

}  // namespace quovel::proxy
