/*
 * Builds each kind of change with just the fields that kind uses and words it for error messages.
 * The rest of `row` keeps its defaults, so a reader must look at `kind` before trusting a field.
 */
#include "proxy/stored_session.h"

namespace quovel::proxy {

StateChange StateChange::Save(const StoredSession& row) {
  StateChange c;
  c.kind = Kind::kSave;
  // Taken from the row, so the two ports agree.
  c.port = row.port;
  c.row = row;
  return c;
}

StateChange StateChange::Delete(int64_t port) {
  StateChange c;
  c.kind = Kind::kDelete;
  c.port = port;
  return c;
}

StateChange StateChange::QuovelAddr(int port, const net::UDPAddr& addr,
                                    const net::UDPAddr& local) {
  StateChange c;
  c.kind = Kind::kQuovelAddr;
  c.port = port;
  c.row.quovelAddr = addr;
  c.row.quovelLocal = local;
  return c;
}

StateChange StateChange::LastActive(int port, int64_t ms) {
  StateChange c;
  c.kind = Kind::kLastActive;
  c.port = port;
  c.row.lastActiveMs = ms;
  return c;
}

std::string StateChange::What() const {
  const std::string p = std::to_string(port);
  switch (kind) {
    case Kind::kSave: return "save session " + p;
    case Kind::kDelete: return "delete session " + p;
    case Kind::kQuovelAddr: return "save quovel's address for session " + p;
    case Kind::kLastActive: return "save the last activity of session " + p;
  }
  // Reached only when `kind` holds none of the enumerators.
  return "write session " + p;
}

}  // namespace quovel::proxy
