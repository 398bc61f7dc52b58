/*
 * Keeps sessions as rows of one SQLite table keyed by port. Open inspects an existing database
 * before writing to it, then sets the journal and locking modes, creates the table if the database
 * is empty and prepares the write statements. Load turns rows back into sessions and sets aside
 * those that fail validation, while Apply writes a batch of changes in one transaction through the
 * prepared statements. They share one connection opened without SQLite's own mutex, so mu_ must be
 * held around its use.
 */
#include "proxy/state_store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/unique_fd.h"
#include "proxy/transport.h"

namespace quovel::proxy {
namespace {

// What the operator can do about a file the proxy will not use.
constexpr char kAside[] =
    "; move it aside (the proxy then starts with no stored sessions) or give another --state-dir";

// The port is the rowid, so there is at most one row per port, and the INSERT OR REPLACE in
// prepare() overwrites an earlier session on the same port.
constexpr char kCreate[] =
    "CREATE TABLE sessions ("
    " port INTEGER PRIMARY KEY,"
    " bind TEXT NOT NULL,"
    " transport TEXT NOT NULL,"
    " token_sha256 BLOB NOT NULL,"
    " source TEXT NOT NULL,"
    " quovel_addr TEXT NOT NULL,"
    " quovel_local TEXT NOT NULL,"
    " created_ms INTEGER NOT NULL,"
    " last_active_ms INTEGER NOT NULL)";

// The order matters: readRow() takes columns by index (0 is port, 8 is last_active_ms), and the
// INSERT in prepare() numbers its parameters ?1 to ?9 in the same order.
constexpr char kColumns[] =
    "port, bind, transport, token_sha256, source, quovel_addr, quovel_local, created_ms, "
    "last_active_ms";

// A numeric address (no name lookup) with `port`.
bool parseHost(const std::string& host, int port, net::UDPAddr* out) {
  net::UDPAddr a;
  auto& sin = reinterpret_cast<sockaddr_in&>(a.ss);
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(a.ss);
  // IPv4 is tried first, then IPv6. Family, port and length are set only for the form that parsed,
  // and *out is written only on success.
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
bool parseAddr(const std::string& text, net::UDPAddr* out) {
  *out = net::UDPAddr{};
  if (text.empty()) return true;
  std::string host, port;
  // At most five digits keeps p at 99999 or below, so the sum cannot overflow; the range check at
  // the end then turns away values such as 65536.
  if (net::SplitHostPort(text, &host, &port) || port.empty() || port.size() > 5) return false;
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + (c - '0');
  }
  return p >= 1 && p <= 65535 && parseHost(host, p, out);
}

// An address that is not valid() is stored as empty text, which parseAddr() and readRow() take
// back as unset, so the columns can stay NOT NULL.
std::string addrText(const net::UDPAddr& a) { return a.valid() ? a.String() : ""; }
std::string hostText(const net::UDPAddr& a) { return a.valid() ? a.Host() : ""; }

std::string columnText(sqlite3_stmt* st, int i) {
  // The text is fetched before its byte count, since fetching may convert the value and change its
  // size. Using the count keeps embedded zero bytes, and NULL comes out as "".
  const unsigned char* t = sqlite3_column_text(st, i);
  return t ? std::string(reinterpret_cast<const char*>(t),
                         static_cast<size_t>(sqlite3_column_bytes(st, i)))
           : "";
}

// Checks one row of the SELECT of kColumns; the reason when it fails.
std::string readRow(sqlite3_stmt* st, StoredSession* s) {
  // SQLite column types are only preferences, so a TEXT column can hold a blob. The types are
  // checked before any value is read because sqlite3_column_type is undefined after a conversion.
  for (int i : {0, 7, 8}) {
    if (sqlite3_column_type(st, i) != SQLITE_INTEGER) {
      return std::string(sqlite3_column_name(st, i)) + " is not a number";
    }
  }
  for (int i : {1, 2, 4, 5, 6}) {
    if (sqlite3_column_type(st, i) != SQLITE_TEXT) {
      return std::string(sqlite3_column_name(st, i)) + " is not text";
    }
  }
  int64_t port = sqlite3_column_int64(st, 0);
  // Checked as 64 bits before narrowing: 65537 cut down to 16 bits would otherwise pass for port
  // 1.
  if (port < 1 || port > 65535) return "port out of range";
  s->port = static_cast<int>(port);
  if (!parseHost(columnText(st, 1), s->port, &s->bind)) {
    return "bind address \"" + columnText(st, 1) + "\" is not a numeric address";
  }
  const std::string via = columnText(st, 2);
  std::optional<Transport> transport = ParseTransport(via);
  if (!transport) return "unknown transport \"" + via + "\"";
  s->transport = *transport;
  // The length must match exactly, since the memcpy below fills the whole tokenHash from the blob.
  if (sqlite3_column_type(st, 3) != SQLITE_BLOB ||
      sqlite3_column_bytes(st, 3) != static_cast<int>(s->tokenHash.size())) {
    return "token hash is not " + std::to_string(s->tokenHash.size()) + " bytes";
  }
  std::memcpy(s->tokenHash.data(), sqlite3_column_blob(st, 3), s->tokenHash.size());
  s->source = columnText(st, 4);
  if (!parseAddr(columnText(st, 5), &s->quovelAddr)) {
    return "quovel address \"" + columnText(st, 5) + "\" is not a numeric HOST:PORT";
  }
  const std::string local = columnText(st, 6);
  // Only a host is stored for the local address, so it is parsed with port 0.
  if (!local.empty() && !parseHost(local, 0, &s->quovelLocal)) {
    return "quovel's local address \"" + local + "\" is not a numeric address";
  }
  if (s->transport == Transport::kGRPC && s->quovelAddr.valid()) {
    return "a grpc session with a quovel address";
  }
  s->createdMs = sqlite3_column_int64(st, 7);
  s->lastActiveMs = sqlite3_column_int64(st, 8);
  if (s->createdMs <= 0 || s->lastActiveMs <= 0) return "times are not positive";
  return "";
}

// Runs a statement and hands its first row to `read` (nothing when it
// yields no row).
template <typename Read>
int queryOne(sqlite3* db, const char* sql, Read read) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      // The statement is finalized below, so `read` must copy what it needs. With no row, rc stays
      // SQLITE_DONE, which callers comparing with SQLITE_OK treat as a failure.
      read(st);
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(st);
  return rc;
}

// Runs a statement that yields one integer.
int queryInt(sqlite3* db, const char* sql, int64_t* out) {
  return queryOne(db, sql, [out](sqlite3_stmt* st) { *out = sqlite3_column_int64(st, 0); });
}

// Runs a statement that yields one text (the first row's first column).
int queryText(sqlite3* db, const char* sql, std::string* out) {
  return queryOne(db, sql, [out](sqlite3_stmt* st) { *out = columnText(st, 0); });
}

// What PRAGMA quick_check finds, on one line: "ok", or its problems (at most
// 10) joined with "; ". SQLite puts a heading ("*** in database main ***")
// and a line break into the first problem's row; both go.
int quickCheck(sqlite3* db, std::string* out) {
  constexpr int kMaxProblems = 10;
  sqlite3_stmt* st = nullptr;
  const std::string sql = "PRAGMA quick_check(" + std::to_string(kMaxProblems) + ")";
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  std::string all;
  int problems = 0;
  // The loop ends with SQLITE_DONE after the last row; any other code is an error and is returned
  // with *out untouched.
  while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
    rc = SQLITE_OK;
    const std::string row = columnText(st, 0);
    // One row can hold several lines: "*** in database main ***\nPage 3: x" yields only "Page 3:
    // x". With <=, an empty row or a trailing line break gives one more empty line, which is
    // skipped.
    for (size_t start = 0; start <= row.size();) {
      size_t end = row.find('\n', start);
      if (end == std::string::npos) end = row.size();
      std::string line = row.substr(start, end - start);
      start = end + 1;
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (line.empty() || (line.rfind("*** ", 0) == 0 && line.size() >= 8 &&
                           line.compare(line.size() - 4, 4, " ***") == 0)) {
        continue;
      }
      if (!all.empty()) all += "; ";
      all += line;
      ++problems;
    }
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return rc;
  if (problems >= kMaxProblems) all += "; ...";
  *out = all;
  return SQLITE_OK;
}

bool isNotOurs(int rc) {
  // The connection reports extended codes, whose low byte is the primary one: SQLITE_CORRUPT_VTAB
  // is 267, and 267 & 0xff is 11, SQLITE_CORRUPT.
  int primary = rc & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || primary == SQLITE_FORMAT;
}

}  // namespace

StateStore::~StateStore() {
  absl::MutexLock lk(&mu_);
  // Statements go first, because sqlite3_close refuses with SQLITE_BUSY while any is left.
  // Finalizing null does nothing, which covers an Open that failed before prepare().
  for (sqlite3_stmt* st : {insert_, delete_, setQuovel_, setActive_}) sqlite3_finalize(st);
  // Closing the last connection checkpoints the log into the database.
  if (db_) sqlite3_close(db_);
}

// Runs all statements in `sql` in turn and stops at the first error. A batch that fails after its
// BEGIN can leave the transaction open, so the caller must roll back or close the connection.
Err StateStore::exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string text = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return Err::New(text);
}

// sqlite3_errmsg describes the latest call on the connection, so this must run before another
// call, such as a ROLLBACK, replaces the message.
Err StateStore::fail(const std::string& what) {
  return Err::New("state file " + path_ + ": cannot " + what + ": " + sqlite3_errmsg(db_));
}

Err StateStore::Open(const std::string& path, std::unique_ptr<StateStore>* out) {
  std::unique_ptr<StateStore> s(new StateStore);
  s->path_ = path;
  // Declared after `s`, so on an early return the mutex is released before ~StateStore takes it
  // again. On success the store moves to *out but stays at the same address, and the unlock
  // remains valid.
  absl::MutexLock lk(&s->mu_);
  const std::string unreadable = "cannot use state file " + path + ": ";
  const std::string access =
      "; make the file and its directory readable and writable for the proxy's user";
  // SQLite would follow a symbolic link, and would open a file it cannot
  // write read-only without a word (every write failing from then on):
  // the file and its write-ahead log must be the proxy's to write.
  bool fresh = true;
  for (const std::string& f : {path, path + "-wal"}) {
    struct stat st{};
    if (::lstat(f.c_str(), &st) != 0) {
      int e = errno;
      // A missing file is fine: SQLite creates the database and the log itself.
      if (e == ENOENT) continue;
      return Err::Sys(e, unreadable + ErrnoText(e) + access);
    }
    if (S_ISLNK(st.st_mode)) {
      return Err::New("state file " + f +
                      " is a symbolic link, which the proxy does not follow; put the file "
                      "itself there, or give another --state-dir");
    }
    if (!S_ISREG(st.st_mode)) return Err::New("state file " + f + " is not a regular file" + kAside);
    // Opened only to test write access, and closed again before SQLite opens the file: closing any
    // descriptor of a file drops the process's POSIX locks on it, including SQLite's.
    UniqueFd fd(::open(f.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      int e = errno;
      return Err::Sys(e, "state file " + f + " cannot be written (" + ErrnoText(e) + ")" + access);
    }
    // Only the database file counts, not its log. A missing file leaves `fresh` true, and one of
    // zero bytes is treated the same.
    if (f == path) fresh = st.st_size == 0;
  }
  int rc = sqlite3_open_v2(path.c_str(), &s->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                               SQLITE_OPEN_EXRESCODE,
                           nullptr);
  // SQLite usually hands back a handle even when opening fails; it carries the message, and
  // ~StateStore closes it.
  if (rc != SQLITE_OK) {
    return Err::New(unreadable + (s->db_ ? sqlite3_errmsg(s->db_) : sqlite3_errstr(rc)) + access);
  }
  // Comes before the switch to WAL, because SQLite gives the log file the permissions of the
  // database.
  if (fresh) ::chmod(path.c_str(), 0600);
  // Someone reading the file with the sqlite3 shell holds it only briefly.
  sqlite3_busy_timeout(s->db_, 2000);

  // What the file is, read before anything is written to it.
  int64_t appId = 0, version = 0, objects = 0;
  // sqlite3_open_v2 does not read the file's header, so a file that is no database is first
  // noticed by these queries.
  rc = queryInt(s->db_, "PRAGMA application_id", &appId);
  if (rc == SQLITE_OK) rc = queryInt(s->db_, "PRAGMA user_version", &version);
  if (rc == SQLITE_OK) rc = queryInt(s->db_, "SELECT count(*) FROM sqlite_schema", &objects);
  if (rc != SQLITE_OK) {
    if (isNotOurs(rc)) {
      return Err::New("state file " + path + " is not a quovel-proxy state database (" +
                      sqlite3_errmsg(s->db_) + ")" + kAside);
    }
    return Err::New(unreadable + sqlite3_errmsg(s->db_) + access);
  }
  // All three must be zero. A database with tables but no application id belongs to someone else
  // and is refused below as 0x00000000.
  const bool empty = appId == 0 && version == 0 && objects == 0;
  if (!empty && static_cast<int32_t>(appId) != kApplicationId) {
    char id[16];
    // The id is a signed 32-bit number in SQLite, so it is printed through uint32_t: -1 shows as
    // 0xffffffff.
    std::snprintf(id, sizeof id, "0x%08x", static_cast<uint32_t>(appId));
    return Err::New("state file " + path +
                    " is not a quovel-proxy state database (it belongs to another program: "
                    "application_id " + id + ")" + kAside);
  }
  if (!empty && version > kSchemaVersion) {
    return Err::New("state file " + path + " was written by a newer quovel-proxy (schema " +
                    std::to_string(version) + ", this one knows " +
                    std::to_string(kSchemaVersion) +
                    "); run that version, or move the file aside to start with no stored "
                    "sessions");
  }
  // Newer schemas have returned above, so only a lower number gets here.
  if (!empty && version != kSchemaVersion) {
    return Err::New("state file " + path + " is damaged (schema " + std::to_string(version) +
                    ")" + kAside);
  }

  if (!empty) {
    // Still only reading: the file stays as it is when it is not usable.
    std::string check;
    rc = quickCheck(s->db_, &check);
    if (rc != SQLITE_OK || check != "ok") {
      return Err::New("state file " + path + " is damaged (" +
                      (rc != SQLITE_OK ? std::string(sqlite3_errmsg(s->db_)) : check) + ")" +
                      kAside);
    }
    // Compiling the SELECT is enough to prove that the table and the named columns exist; it is
    // never stepped. Extra columns do not matter.
    std::string probe = std::string("SELECT ") + kColumns + " FROM sessions LIMIT 0";
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(s->db_, probe.c_str(), -1, &st, nullptr);
    sqlite3_finalize(st);
    if (rc != SQLITE_OK) {
      return Err::New("state file " + path + " is damaged (" + sqlite3_errmsg(s->db_) + ")" +
                      kAside);
    }
  }

  std::string mode;
  rc = queryText(s->db_, "PRAGMA journal_mode=WAL", &mode);
  if (rc != SQLITE_OK || mode != "wal") {
    return Err::New(unreadable + "no write-ahead log (" +
                    (rc != SQLITE_OK ? std::string(sqlite3_errmsg(s->db_)) : "mode " + mode) +
                    ")" + access);
  }
  // In WAL mode NORMAL syncs at checkpoints, not at each commit. A power cut may lose the latest
  // commits but does not corrupt the database, and a killed process loses none of them.
  if (Err e = s->exec("PRAGMA synchronous=NORMAL")) return Err::New(unreadable + e.Text() + access);
  // One proxy per directory anyway (StateDir's lock): holding the database
  // exclusively spares every commit its file locks and the shared-memory
  // index, which halves the cost of a commit.
  if (Err e = s->exec("PRAGMA locking_mode=EXCLUSIVE")) {
    return Err::New(unreadable + e.Text() + access);
  }
  // Takes the write lock (held from here on) without writing anything:
  // a file the proxy could read but not write stops the start here, a
  // full disk does not.
  if (sqlite3_db_readonly(s->db_, "main") == 1) {
    return Err::New("state file " + path + " cannot be written (SQLite opened it read-only)" +
                    access);
  }
  if (Err e = s->exec("BEGIN IMMEDIATE; COMMIT")) {
    s->exec("ROLLBACK").Ignore();  // the error of the transaction is the one told
    return Err::New("state file " + path + " cannot be written (" + e.Text() + ")" + access);
  }

  if (empty) {
    // The id and the version live in the database header and are part of the transaction. A crash
    // midway therefore leaves the database empty, and the next start creates it again.
    std::string create = std::string("BEGIN IMMEDIATE; ") + kCreate + "; PRAGMA application_id=" +
                         std::to_string(kApplicationId) + "; PRAGMA user_version=" +
                         std::to_string(kSchemaVersion) + "; COMMIT";
    if (Err e = s->exec(create.c_str())) {
      return Err::New("cannot create state file " + path + ": " + e.Text() + access);
    }
  }
  // Must follow the creation, since the statements compile against the sessions table.
  if (Err e = s->prepare()) {
    return Err::New("state file " + path + " is damaged (" + e.Text() + ")" + kAside);
  }
  *out = std::move(s);
  return {};
}

// Each statement goes straight into its member, so those already prepared are finalized by
// ~StateStore even when a later one fails. The updates and the delete succeed without effect when
// the port has no row.
Err StateStore::prepare() {
  struct {
    sqlite3_stmt** st;
    std::string sql;
  } all[] = {
      {&insert_, std::string("INSERT OR REPLACE INTO sessions (") + kColumns +
                     ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"},
      {&delete_, "DELETE FROM sessions WHERE port = ?1"},
      {&setQuovel_, "UPDATE sessions SET quovel_addr = ?2, quovel_local = ?3 WHERE port = ?1"},
      {&setActive_, "UPDATE sessions SET last_active_ms = ?2 WHERE port = ?1"},
  };
  for (auto& p : all) {
    if (sqlite3_prepare_v3(db_, p.sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, p.st, nullptr) !=
        SQLITE_OK) {
      return Err::New(sqlite3_errmsg(db_));
    }
  }
  return {};
}

// Appends to both lists and goes on past a bad row. If reading itself fails partway, the rows
// found so far stay in the lists, so callers must look at the error first.
Err StateStore::Load(std::vector<StoredSession>* good, std::vector<BadRow>* bad) {
  absl::MutexLock lk(&mu_);
  std::string sql = std::string("SELECT ") + kColumns + " FROM sessions ORDER BY port";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    return fail("read the sessions");
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    StoredSession s;
    std::string why = readRow(st, &s);
    if (why.empty()) {
      good->push_back(std::move(s));
    } else {
      // The raw 64-bit port is kept, so a row with port 70000 can still be named although it fits
      // no session.
      bad->push_back(BadRow{sqlite3_column_int64(st, 0), std::move(why)});
    }
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return fail("read the sessions");
  return {};
}

// Runs one change inside the transaction Apply() has opened and returns SQLITE_DONE on success.
// The key is c.port; the kind decides which fields of c.row are used.
int StateStore::step(const StateChange& c) {
  sqlite3_stmt* st = nullptr;
  // Bound texts must live until the step.
  std::string a, b, d;
  switch (c.kind) {
    case StateChange::Kind::kSave: {
      const StoredSession& s = c.row;
      a = s.bind.Host();
      b = addrText(s.quovelAddr);
      d = hostText(s.quovelLocal);
      st = insert_;
      sqlite3_bind_int64(st, 1, c.port);
      sqlite3_bind_text(st, 2, a.data(), static_cast<int>(a.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 3, TransportName(s.transport), -1, SQLITE_STATIC);
      sqlite3_bind_blob(st, 4, s.tokenHash.data(), static_cast<int>(s.tokenHash.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(st, 5, s.source.data(), static_cast<int>(s.source.size()),
                        SQLITE_STATIC);
      // An empty string still has a non-null data(), so it is bound as empty text; a null pointer
      // would bind NULL and break the NOT NULL rule.
      sqlite3_bind_text(st, 6, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 7, d.data(), static_cast<int>(d.size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, 8, s.createdMs);
      sqlite3_bind_int64(st, 9, s.lastActiveMs);
      break;
    }
    case StateChange::Kind::kDelete:
      st = delete_;
      sqlite3_bind_int64(st, 1, c.port);
      break;
    case StateChange::Kind::kQuovelAddr:
      b = addrText(c.row.quovelAddr);
      d = hostText(c.row.quovelLocal);
      st = setQuovel_;
      sqlite3_bind_int64(st, 1, c.port);
      sqlite3_bind_text(st, 2, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 3, d.data(), static_cast<int>(d.size()), SQLITE_STATIC);
      break;
    case StateChange::Kind::kLastActive:
      st = setActive_;
      sqlite3_bind_int64(st, 1, c.port);
      sqlite3_bind_int64(st, 2, c.row.lastActiveMs);
      break;
  }
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  // SQLITE_STATIC made SQLite keep pointers into a, b, d and the row. The statement outlives them,
  // so the bindings are dropped here, after the reset that ends its run.
  sqlite3_clear_bindings(st);
  return rc;
}

// All or nothing: if the second of three changes fails, the first is undone as well. An empty list
// succeeds without a transaction, and *code is written only on failure.
Err StateStore::Apply(const std::vector<StateChange>& changes, int* code) {
  if (changes.empty()) return {};
  absl::MutexLock lk(&mu_);
  auto failed = [&](const std::string& what) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // Code and message are taken before the ROLLBACK, which would replace them. The ROLLBACK may
    // fail itself, when BEGIN was what failed or SQLite has already rolled back.
    if (code) *code = sqlite3_errcode(db_) & 0xff;
    Err e = fail(what);
    exec("ROLLBACK").Ignore();  // the failure above is the one told
    return e;
  };
  if (exec("BEGIN")) return failed(changes.front().What());
  for (const StateChange& c : changes) {
    if (step(c) != SQLITE_DONE) return failed(c.What());
  }
  if (exec("COMMIT")) {
    return failed(changes.size() == 1 ? changes.front().What()
                                      : "write " + std::to_string(changes.size()) + " changes");
  }
  return {};
}

// These codes blame the values of a change, not the disk or the database. Expects a primary code
// as Apply() gives it: SQLITE_CONSTRAINT_NOTNULL (1299) matches only once masked to 19.
bool StateStore::IsChangeFault(int code) {
  return code == SQLITE_CONSTRAINT || code == SQLITE_MISMATCH || code == SQLITE_TOOBIG ||
         code == SQLITE_RANGE;
}

// Lists ports without validating rows, so it includes those Load() puts in `bad`. Like Load(), it
// appends, and may have added some ports before an error.
Err StateStore::StoredPorts(std::vector<int64_t>* out) {
  absl::MutexLock lk(&mu_);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT port FROM sessions ORDER BY port", -1, &st, nullptr) !=
      SQLITE_OK) {
    return fail("read the sessions");
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) out->push_back(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return fail("read the sessions");
  return {};
}

}  // namespace quovel::proxy
