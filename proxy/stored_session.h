// What a session store keeps of one session (a row of the state
// directory's table, a record in etcd), and the changes the proxy makes to
// it: a session saved, deleted, or given a new quovel address or last
// activity. Both back-ends of SessionStore (session_store.h) use them.
#pragma once

#include <cstdint>
#include <string>

#include "net/udp_addr.h"
#include "proxy/token_hash.h"
#include "proxy/transport.h"

namespace quovel::proxy {

struct StoredSession {
  int port = 0;
  net::UDPAddr bind;         // the public port's address (its port is `port`)
  Transport transport = Transport::kUDP;
  TokenHash tokenHash{};
  std::string source;
  net::UDPAddr quovelAddr;   // udp: where envelopes for quovel go; else unset
  net::UDPAddr quovelLocal;  // udp: the local address quovel sent to (port 0); may be unset
  int64_t createdMs = 0;     // Unix time
  int64_t lastActiveMs = 0;  // Unix time
};

// A stored row that failed its sanity check.
struct BadRow {
  int64_t port = 0;
  std::string why;
};

// One write to the table.
struct StateChange {
  enum class Kind {
    kSave,        // insert `row`, replacing a row with the same port
    kDelete,      // delete the row of `port`
    kQuovelAddr,  // set row.quovelAddr and row.quovelLocal of `port`
    kLastActive,  // set row.lastActiveMs of `port`
  };
  Kind kind = Kind::kSave;
  int64_t port = 0;  // also row.port for kSave (a bad row's port may be any number)
  StoredSession row;

  static StateChange Save(const StoredSession& row);
  static StateChange Delete(int64_t port);
  static StateChange QuovelAddr(int port, const net::UDPAddr& addr, const net::UDPAddr& local);
  static StateChange LastActive(int port, int64_t ms);
  // "save session 4711" and the like, for error messages.
  std::string What() const;
};

}  // namespace quovel::proxy
