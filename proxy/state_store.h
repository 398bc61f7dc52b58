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
#include "proxy/stored_session.h"

namespace quovel::proxy {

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
