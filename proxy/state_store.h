// The sessions kept in the state directory, so that they outlive the
// process: one SQLite database, DIR/sessions.db, in write-ahead-log mode
// with one table.
//
//   CREATE TABLE sessions (
//     port           INTEGER PRIMARY KEY,  -- the public port (1-65535)
//     bind           TEXT NOT NULL,        -- numeric address it was bound on
//     transport      TEXT NOT NULL,        -- 'udp' or 'grpc'
//     token_sha256   BLOB NOT NULL,        -- SHA-256 of the token (32 bytes)
//     source         TEXT NOT NULL,        -- requesting host (per-source cap)
//     quovel_addr    TEXT NOT NULL,        -- udp: quovel's HOST:PORT, else ''
//     quovel_local   TEXT NOT NULL,        -- udp: the address quovel sent to (no port), or ''
//     created_ms     INTEGER NOT NULL,     -- Unix time in milliseconds
//     last_active_ms INTEGER NOT NULL      -- Unix time in milliseconds
//   );
//
// The file carries application_id 0x51564c50 ("QVLP") and user_version 1;
// a file without them is refused, never written over. The token itself is
// never stored. Commits do not wait for the disk (synchronous=NORMAL): a
// killed proxy loses nothing, a power cut may lose the last moments. The
// proxy holds the database exclusively (locking_mode=EXCLUSIVE, its write
// lock taken at Open) until it ends.
//
// The proxy reads the file once at start and then writes to it only from
// its StateWriter thread; one mutex serialises the methods all the same.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <absl/synchronization/mutex.h>

#include "base/error.h"
#include "net/udp_addr.h"
#include "proxy/token_hash.h"

namespace quovel::proxy {

struct StoredSession {
  int port = 0;
  net::UDPAddr bind;         // the public port's address (its port is `port`)
  std::string transport;     // "udp" or "grpc"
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

class StateStore {
 public:
  static constexpr char kFileName[] = "sessions.db";
  static constexpr int32_t kApplicationId = 0x51564c50;
  static constexpr int kSchemaVersion = 1;

  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // Opens the database at `path`, creating it when the file is missing or
  // empty. A file that is not a SQLite database, belongs to another program,
  // comes from a newer version or fails its integrity check is an error
  // naming the file and what to do; it is left as it is. So is a file (or
  // write-ahead log) that is a symbolic link, no regular file, or one the
  // proxy cannot write. Opening takes the write lock, which is held until
  // the store is destroyed.
  static Err Open(const std::string& path, std::unique_ptr<StateStore>* out);

  const std::string& path() const { return path_; }

  // Every stored session; rows that fail the sanity check (port out of
  // range, unknown transport, a hash that is not 32 bytes, an address that
  // is not numeric...) go to *bad instead.
  Err Load(std::vector<StoredSession>* good, std::vector<BadRow>* bad);

  // Writes the changes in order, in one transaction: all or none. On
  // failure *code (when given) gets SQLite's primary result code.
  Err Apply(const std::vector<StateChange>& changes, int* code = nullptr);
  // Whether a failure with that code concerns the changes written rather
  // than the file (a full disk, an I/O error, a lock): only then may the
  // same changes fare differently one by one.
  static bool IsChangeFault(int code);

  // The ports of the rows in the file, in order.
  Err StoredPorts(std::vector<int64_t>* out);

 private:
  StateStore() = default;
  Err exec(const char* sql) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Err fail(const std::string& what) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Err prepare() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // One change, inside the caller's transaction; SQLite's result code.
  int step(const StateChange& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  std::string path_;
  absl::Mutex mu_;
  sqlite3* db_ ABSL_GUARDED_BY(mu_) = nullptr;
  sqlite3_stmt* insert_ ABSL_GUARDED_BY(mu_) = nullptr;
  sqlite3_stmt* delete_ ABSL_GUARDED_BY(mu_) = nullptr;
  sqlite3_stmt* setQuovel_ ABSL_GUARDED_BY(mu_) = nullptr;
  sqlite3_stmt* setActive_ ABSL_GUARDED_BY(mu_) = nullptr;
};

}  // namespace quovel::proxy
