// quovel-proxy's state directory with the real program: which stops keep
// the sessions and which end them, sessions that relay again after a
// restart (also after SIGKILL, also during the startup grace period) and
// still refuse a wrong token, no token in clear on disk, idle time that
// counts the downtime, quovel's new address and the last activity kept,
// and state input the proxy refuses (each with a clear error and exit
// status 1) or skips row by row. quovel and the Mosh client are played by
// sockets of the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "proxy/token_hash.h"
#include "proto/readers.h"
#include "tests/support/file_io.h"
#include "tests/support/in_process_proxy.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/mosh_client_socket.h"
#include "tests/support/proxy_grpc_client.h"
#include "tests/support/prom_text.h"
#include "tests/support/proxy_process.h"
#include "tests/support/quovel_socket.h"
#include "tests/support/request_envelopes.h"
#include "tests/support/run_program.h"
#include "tests/support/small_fs.h"
#include "tests/support/wait_until.h"

namespace {

using namespace quovel::test;
using namespace std::chrono_literals;
using quovel::proto::Response;

// A scratch directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quovel-state-test-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every byte of every file in `dir`.
std::string allFiles(const std::string& dir) {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(dir)) all += readFile(e.path());
  return all;
}

// Runs SQL on the database file (while no proxy runs: a running one holds
// it). Returns sqlite's error text, empty on success.
std::string sql(const std::string& db, const std::string& text) {
  sqlite3* h = nullptr;
  std::string err;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) {
    err = h ? sqlite3_errmsg(h) : "open failed";
  } else {
    sqlite3_busy_timeout(h, 5000);
    char* msg = nullptr;
    if (sqlite3_exec(h, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      err = msg ? msg : "exec failed";
    }
    sqlite3_free(msg);
  }
  sqlite3_close(h);
  return err;
}

int64_t rowCount(const std::string& db) {
  sqlite3* h = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT count(*) FROM sessions", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return n;
}

std::vector<std::string> proxyArgs(const std::string& stateDir, int udpPort,
                                   const std::vector<std::string>& extra = {}) {
  std::vector<std::string> a = {"--listen", "127.0.0.1:" + std::to_string(udpPort),
                                "--public-host=127.0.0.1", "--session-rate=0",
                                "--max-sessions-per-source=0", "--log-level=debug"};
  if (!stateDir.empty()) a.insert(a.end(), {"--state-dir", stateDir});
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// Starts quovel-proxy (inside `fs`'s mount namespace when given) and
// waits until it serves; *udpPort gets the envelope port (pass the old one
// back to restart on the same address).
std::unique_ptr<ProxyProcess> startProxy(const std::vector<std::string>& args, int* udpPort,
                                         const SmallFs* fs = nullptr) {
  std::vector<std::string> argv = {QUOVEL_PROXY_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  if (fs) argv = fs->Inside(argv);
  auto p = std::make_unique<ProxyProcess>(argv[0],
                                          std::vector<std::string>(argv.begin() + 1, argv.end()));
  auto m = p->WaitFor(R"(listening udp 127\.0\.0\.1:(\d+))");
  EXPECT_FALSE(m.empty()) << p->err();
  if (m.empty()) return nullptr;
  *udpPort = std::stoi(m[1]);
  EXPECT_FALSE(p->WaitFor("public host").empty()) << p->err();
  return p;
}

struct UDPSession {
  std::string token;
  int port = 0;
};

UDPSession openSession(QuovelSock& q) {
  UDPSession s;
  q.Send(SessionRequest());
  Response r;
  if (!q.Recv(&r)) {
    ADD_FAILURE() << "no answer to the session request";
    return s;
  }
  quovel::proto::NewSessionResponse ns;
  EXPECT_EQ(quovel::proto::GetType(r), Response::NEW_SESSION);
  EXPECT_TRUE(ns.ParseFromString(r.message()));
  s.token = ns.session_token();
  s.port = static_cast<int>(ns.client_addr().port());
  return s;
}

// A datagram each way through the session: from the Mosh client to quovel
// (as an envelope), and from quovel (with the token) back to the client.
::testing::AssertionResult relays(QuovelSock& q, MoshClient& c, const UDPSession& s,
                                  const std::string& tag) {
  c.SendTo(s.port, "up-" + tag);
  Response r;
  if (!q.Recv(&r)) return ::testing::AssertionFailure() << tag << ": nothing reached quovel";
  quovel::proto::ProxyDataResponse d;
  if (quovel::proto::GetType(r) != Response::PROXY_DATA || !d.ParseFromString(r.message()) ||
      d.message() != "up-" + tag) {
    return ::testing::AssertionFailure() << tag << ": quovel got something else";
  }
  const std::string down = "down-" + tag;
  q.Send(DataRequest(s.token, &down));
  std::string got;
  if (!c.Recv(&got)) return ::testing::AssertionFailure() << tag << ": nothing reached the client";
  if (got != down) return ::testing::AssertionFailure() << tag << ": client got " << got;
  return ::testing::AssertionSuccess();
}

// The token with another secret part: the same session's port, wrong token.
std::string forged(const std::string& token) {
  std::string t = token;
  t.back() = t.back() == '0' ? '1' : '0';
  return t;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t i = text.find(part); i != std::string::npos; i = text.find(part, i + 1)) ++n;
  return n;
}

// What each way of stopping the proxy does to an open session.
TEST(ProxyState, StopsThatKeepAndStopsThatEndTheSessions) {
  struct Case {
    const char* name;
    bool stateDir;
    std::vector<std::string> extra;
    int sig;
    bool kept;
  };
  const Case cases[] = {
      {"no --state-dir, SIGTERM", false, {}, SIGTERM, false},
      {"no --state-dir, SIGUSR2", false, {}, SIGUSR2, false},
      {"--state-dir, SIGTERM", true, {}, SIGTERM, true},
      {"--state-dir, SIGINT", true, {}, SIGINT, true},
      {"--state-dir, SIGKILL", true, {}, SIGKILL, true},
      {"--state-dir --drain-on-exit, SIGTERM", true, {"--drain-on-exit"}, SIGTERM, false},
      {"--state-dir, SIGUSR2", true, {}, SIGUSR2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = c.stateDir ? tmp.path() + "/state" : "";
    int udpPort = 0;
    auto p = startProxy(proxyArgs(dir, 0, c.extra), &udpPort);
    ASSERT_TRUE(p);
    QuovelSock q("127.0.0.1:" + std::to_string(udpPort));
    MoshClient client;
    UDPSession s = openSession(q);
    ASSERT_GT(s.port, 0);
    ASSERT_TRUE(relays(q, client, s, "before"));

    int status = p->Stop(c.sig);
    EXPECT_EQ(status, c.sig == SIGKILL ? -1 : 0) << p->err();
    Response r;
    std::string raw;
    if (!c.kept) {
      // As without a state directory: quovel hears that the session is over.
      ASSERT_TRUE(q.Recv(&r, 5s)) << p->err();
      EXPECT_EQ(quovel::proto::GetType(r), Response::CLOSE_SESSION);
      EXPECT_NE(p->err().find("closed (proxy shutting down)"), std::string::npos) << p->err();
      if (!c.stateDir) continue;
      p = startProxy(proxyArgs(dir, udpPort, c.extra), &udpPort);
      ASSERT_TRUE(p);
      EXPECT_FALSE(p->WaitFor(R"(restored 0 sessions, dropped 0)").empty()) << p->err();
      EXPECT_FALSE(PortInUse(s.port));
      EXPECT_EQ(p->Stop(SIGTERM), 0) << p->err();
      continue;
    }
    // Kept: quovel is told nothing.
    EXPECT_FALSE(q.RecvRaw(&raw, 300ms)) << "quovel was sent something";
    if (c.sig != SIGKILL) {
      EXPECT_NE(p->err().find("kept 1 session in " + dir + "/sessions.db"), std::string::npos)
          << p->err();
    }
    // The startup grace period holds new sessions back, not restored ones.
    std::vector<std::string> again = c.extra;
    again.push_back("--grace=30s");
    p = startProxy(proxyArgs(dir, udpPort, again), &udpPort);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->WaitFor(R"(restored 1 session, dropped 0)").empty()) << p->err();
    QuovelSock newcomer("127.0.0.1:" + std::to_string(udpPort));
    newcomer.Send(SessionRequest());
    ASSERT_TRUE(newcomer.Recv(&r)) << p->err();
    EXPECT_EQ(quovel::proto::GetType(r), Response::ERROR) << "a new session during the grace period";
    // A wrong token is refused before and after the right one has been seen.
    const std::string nope = "nope";
    q.Send(DataRequest(forged(s.token), &nope));
    EXPECT_FALSE(p->WaitFor("dropped envelope with unknown token").empty()) << p->err();
    EXPECT_TRUE(relays(q, client, s, "after"));
    q.Send(DataRequest(forged(s.token), &nope));
    EXPECT_FALSE(p->WaitFor(R"((dropped envelope with unknown token[\s\S]*){2})").empty())
        << p->err();
    std::string got;
    EXPECT_FALSE(client.Recv(&got, 200ms)) << "a wrong token reached the client: " << got;
    EXPECT_EQ(p->Stop(SIGTERM), 0) << p->err();
  }
}

// A stolen state file must not let anyone take over a session: only the
// token's hash is on disk, never the token, also while the proxy runs.
TEST(ProxyState, TheStateFileNeverHoldsATokenInClear) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/state";  // missing: created, mode 0700
  int udpPort = 0;
  auto p = startProxy(proxyArgs(dir, 0, {"--grpc-listen=127.0.0.1:0"}), &udpPort);
  ASSERT_TRUE(p);
  auto g = p->WaitFor(R"(listening grpc 127\.0\.0\.1:(\d+))");
  ASSERT_FALSE(g.empty()) << p->err();
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  QuovelSock q("127.0.0.1:" + std::to_string(udpPort));
  UDPSession u = openSession(q);
  ASSERT_FALSE(u.token.empty());
  auto stub = quovel::proto::Quovel::NewStub(PlainChannel("127.0.0.1:" + g[1]));
  grpc::ClientContext ctx;
  quovel::proto::NewSessionRequest req;
  quovel::proto::NewSessionResponse resp;
  ASSERT_TRUE(stub->NewSession(&ctx, req, &resp).ok());
  const std::string tokens[] = {u.token, resp.session_token()};

  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    // The rows reach the disk a moment after the sessions open.
    auto hashes = [&](const std::string& disk) {
      for (const std::string& t : tokens) {
        quovel::proxy::TokenHash h = quovel::proxy::HashToken(t);
        if (disk.find(std::string(h.begin(), h.end())) == std::string::npos) return false;
      }
      return true;
    };
    WaitUntil([&] { return hashes(allFiles(dir)); }, 5s);
    std::string disk = allFiles(dir);
    for (const std::string& t : tokens) {
      EXPECT_EQ(disk.find(t), std::string::npos) << "token on disk";
      EXPECT_EQ(disk.find(t.substr(t.find('.') + 1)), std::string::npos) << "secret on disk";
      // What is there instead (so this looks at the right files).
      quovel::proxy::TokenHash h = quovel::proxy::HashToken(t);
      EXPECT_NE(disk.find(std::string(h.begin(), h.end())), std::string::npos) << "no hash";
    }
  };
  check("while running");
  EXPECT_EQ(p->Stop(SIGKILL), -1);
  check("after SIGKILL");
  p = startProxy(proxyArgs(dir, udpPort, {"--grpc-listen=127.0.0.1:" + g[1]}), &udpPort);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->WaitFor(R"(restored 2 sessions, dropped 0)").empty()) << p->err();
  EXPECT_EQ(p->Stop(SIGTERM), 0) << p->err();
  check("after SIGTERM");
}

// Idle time counts while the proxy is down: a session within the idle
// timeout comes back; once the downtime has pushed it over, it is dropped,
// its row deleted and its port free.
TEST(ProxyState, IdleTimeCountsTheDowntime) {
  TempDir tmp;
  const std::string dir = tmp.path();
  const std::vector<std::string> idle = {"--idle-timeout=3s"};
  int udpPort = 0;
  auto p = startProxy(proxyArgs(dir, 0, idle), &udpPort);
  ASSERT_TRUE(p);
  const auto opened = std::chrono::steady_clock::now();
  QuovelSock q("127.0.0.1:" + std::to_string(udpPort));
  UDPSession s = openSession(q);
  ASSERT_GT(s.port, 0);
  EXPECT_EQ(p->Stop(SIGKILL), -1);

  std::this_thread::sleep_for(1s);
  p = startProxy(proxyArgs(dir, udpPort, idle), &udpPort);
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->WaitFor(R"(restored 1 session, dropped 0)").empty()) << p->err();
  EXPECT_TRUE(PortInUse(s.port));
  EXPECT_EQ(p->Stop(SIGKILL), -1);

  std::this_thread::sleep_until(opened + 3500ms);
  p = startProxy(proxyArgs(dir, udpPort, idle), &udpPort);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->WaitFor("stored session " + std::to_string(s.port) +
                          R"( dropped: idle for \d+s, over --idle-timeout 3s)")
                   .empty())
      << p->err();
  EXPECT_FALSE(p->WaitFor(R"(restored 0 sessions, dropped 1)").empty()) << p->err();
  EXPECT_FALSE(PortInUse(s.port));
  const std::string data = "late";
  q.Send(DataRequest(s.token, &data));
  EXPECT_FALSE(p->WaitFor("dropped envelope with unknown token").empty()) << p->err();
  EXPECT_EQ(p->Stop(SIGTERM), 0) << p->err();
  // (The proxy holds the database while it runs.)
  EXPECT_EQ(rowCount(dir + "/sessions.db"), 0) << "the dropped session's row is still there";
}

// What changes while the proxy runs reaches the disk: quovel's new address
// (NAT rebinding) and the last activity, written in batches. A session
// kept busy for longer than the idle timeout comes back after SIGKILL, and
// the Mosh client's datagrams go to quovel's new address.
TEST(ProxyState, NewQuovelAddressAndActivityAreKept) {
  TempDir tmp;
  const std::vector<std::string> idle = {"--idle-timeout=3s"};
  int udpPort = 0;
  auto p = startProxy(proxyArgs(tmp.path(), 0, idle), &udpPort);
  ASSERT_TRUE(p);
  const auto opened = std::chrono::steady_clock::now();
  QuovelSock before("127.0.0.1:" + std::to_string(udpPort));
  UDPSession s = openSession(before);
  ASSERT_GT(s.port, 0);
  // quovel now sends from another address; its keepalives keep the
  // session busy past the idle timeout.
  QuovelSock after("127.0.0.1:" + std::to_string(udpPort));
  while (std::chrono::steady_clock::now() < opened + 3300ms) {
    after.Send(DataRequest(s.token, nullptr));
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_FALSE(p->WaitFor("session " + std::to_string(s.port) + ": quovel now at").empty())
      << p->err();
  EXPECT_EQ(p->Stop(SIGKILL), -1);

  p = startProxy(proxyArgs(tmp.path(), udpPort, idle), &udpPort);
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->WaitFor(R"(restored 1 session, dropped 0)").empty()) << p->err();
  MoshClient client;
  client.SendTo(s.port, "to-the-new-address");
  Response r;
  ASSERT_TRUE(after.Recv(&r)) << p->err();
  EXPECT_EQ(quovel::proto::GetType(r), Response::PROXY_DATA);
  std::string raw;
  EXPECT_FALSE(before.RecvRaw(&raw, 200ms)) << "sent to quovel's old address";
  EXPECT_EQ(p->Stop(SIGTERM), 0) << p->err();
}

// A kept session keeps its port when the public port range has changed
// since and no longer covers it; new sessions take ports of the new range,
// and the restored port is not handed out twice.
TEST(ProxyState, ARestoredSessionKeepsItsPortOutsideAChangedRange) {
  TempDir tmp;
  const int low = FreePortRange(3);
  auto range = [](int a, int b) {
    return std::vector<std::string>{"--public-ports=" + std::to_string(a) + "-" + std::to_string(b)};
  };
  int udpPort = 0;
  auto p = startProxy(proxyArgs(tmp.path(), 0, range(low, low)), &udpPort);
  ASSERT_TRUE(p);
  QuovelSock q("127.0.0.1:" + std::to_string(udpPort));
  MoshClient client;
  UDPSession s = openSession(q);
  ASSERT_EQ(s.port, low);
  EXPECT_EQ(p->Stop(SIGTERM), 0) << p->err();

  // The new range: low + 1 and low + 2; the old port is outside it.
  p = startProxy(proxyArgs(tmp.path(), udpPort, range(low + 1, low + 2)), &udpPort);
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->WaitFor(R"(restored 1 session, dropped 0)").empty()) << p->err();
  EXPECT_FALSE(p->WaitFor("1 restored session keeps its public port outside --public-ports " +
                          std::to_string(low + 1) + "-" + std::to_string(low + 2) + ": " +
                          std::to_string(low) + "\n")
                   .empty())
      << p->err();
  EXPECT_TRUE(relays(q, client, s, "after"));
  QuovelSock q2("127.0.0.1:" + std::to_string(udpPort));
  UDPSession n = openSession(q2);
  EXPECT_TRUE(n.port == low + 1 || n.port == low + 2) << n.port;
  EXPECT_EQ(p->Stop(SIGTERM), 0) << p->err();
}

// A state directory `dir` with the database the proxy made there, holding
// one session; the proxy stopped with `sig`.
void madeByTheProxy(const std::string& dir, int sig = SIGTERM) {
  int udpPort = 0;
  auto p = startProxy(proxyArgs(dir, 0), &udpPort);
  ASSERT_TRUE(p);
  QuovelSock q("127.0.0.1:" + std::to_string(udpPort));
  EXPECT_GT(openSession(q).port, 0);
  p->Stop(sig);
}

// The line with the proxy's error (it logs nothing else before it).
std::string errorLine(const std::string& err) {
  std::smatch m;
  std::regex_search(err, m, std::regex("quovel-proxy: [^\n]*"));
  return m.empty() ? "" : m[0].str();
}

// State the proxy will not start on: a clear one-line error that names the
// file or directory and what to do, exit status 1, the file left alone.
TEST(ProxyState, RefusesBadStateWithAClearError) {
  struct Case {
    const char* name;
    // Prepares dir (which does not exist yet) and returns the --state-dir.
    std::function<std::string(const std::string& dir)> setup;
    std::vector<std::string> want;  // parts of the error line
  };
  auto db = [](const std::string& dir) { return dir + "/sessions.db"; };
  const Case cases[] = {
      {"corrupt database file",
       [&](const std::string& dir) {
         std::filesystem::create_directory(dir);
         std::ofstream(db(dir)) << std::string(8192, 'x');
         return dir;
       },
       {"state file ", "/sessions.db is not a quovel-proxy state database",
        "move it aside"}},
      {"database of another program",
       [&](const std::string& dir) {
         std::filesystem::create_directory(dir);
         EXPECT_EQ(sql(db(dir), "CREATE TABLE t(x); INSERT INTO t VALUES (1);"), "");
         return dir;
       },
       {"/sessions.db is not a quovel-proxy state database (it belongs to another program",
        "move it aside"}},
      {"database from a newer version",
       [&](const std::string& dir) {
         std::filesystem::create_directory(dir);
         EXPECT_EQ(sql(db(dir), "PRAGMA application_id=1364610128; PRAGMA user_version=2; "
                                "CREATE TABLE sessions(port INTEGER PRIMARY KEY);"),
                   "");
         return dir;
       },
       {"/sessions.db was written by a newer quovel-proxy (schema 2"}},
      {"our database without its table",
       [&](const std::string& dir) {
         std::filesystem::create_directory(dir);
         EXPECT_EQ(sql(db(dir), "PRAGMA application_id=1364610128; PRAGMA user_version=1; "
                                "CREATE TABLE other(x);"),
                   "");
         return dir;
       },
       {"/sessions.db is damaged (no such table: sessions)", "move it aside"}},
      {"database with damaged pages",
       [&](const std::string& dir) {
         std::filesystem::create_directory(dir);
         EXPECT_EQ(sql(db(dir), "PRAGMA application_id=1364610128; PRAGMA user_version=1; "
                                "CREATE TABLE sessions(port INTEGER PRIMARY KEY, bind, transport, "
                                "token_sha256, source, quovel_addr, quovel_local, created_ms, "
                                "last_active_ms);"),
                   "");
         // Two pages more than any table holds, and a free list that
         // says three: SQLite's check finds three problems.
         std::fstream f(db(dir), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(0, std::ios::end);
         const auto pages = static_cast<uint32_t>(f.tellp() / 4096) + 2;
         f << std::string(2 * 4096, '\0');
         auto be32 = [&](std::streamoff at, uint32_t v) {
           const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                              static_cast<char>(v >> 8), static_cast<char>(v)};
           f.seekp(at);
           f.write(b, 4);
         };
         be32(28, pages);  // the page count in the header
         be32(36, 3);      // pages on the free list
         return dir;
       },
       {"/sessions.db is damaged (Main freelist: size is 0 but should be 3; Page 3 is never "
        "used; Page 4 is never used); move it aside"}},
      {"a file in place of the directory",
       [](const std::string& dir) {
         std::ofstream(dir) << "x";
         return dir;
       },
       {"is not a directory", "--state-dir"}},
      {"a directory that cannot be created",
       [](const std::string& dir) { return dir + "/missing/state"; },
       {"cannot create state directory ", "/missing/state: no such file or directory",
        "create it"}},
      {"a directory without write permission",
       [](const std::string& dir) {
         std::filesystem::create_directory(dir);
         ::chmod(dir.c_str(), 0500);
         return dir;
       },
       {"cannot write in state directory ", "permission denied", "--state-dir"}},
      // SQLite would open these read-only without a word, and every write
      // would then fail.
      {"a read-only database file",
       [&](const std::string& dir) {
         madeByTheProxy(dir);
         ::chmod(db(dir).c_str(), 0400);
         return dir;
       },
       {"state file ", "/sessions.db cannot be written (permission denied)",
        "make the file and its directory readable and writable"}},
      {"a read-only write-ahead log",
       [&](const std::string& dir) {
         madeByTheProxy(dir, SIGKILL);  // leaves its log behind
         EXPECT_TRUE(std::filesystem::exists(db(dir) + "-wal"));
         ::chmod((db(dir) + "-wal").c_str(), 0400);
         return dir;
       },
       {"state file ", "/sessions.db-wal cannot be written (permission denied)",
        "make the file and its directory readable and writable"}},
      {"a symbolic link in place of the database file",
       [&](const std::string& dir) {
         const std::string elsewhere = dir + "-elsewhere";
         madeByTheProxy(elsewhere);
         std::filesystem::create_directory(dir);
         std::filesystem::create_symlink(db(elsewhere), db(dir));
         return dir;
       },
       {"state file ", "/sessions.db is a symbolic link", "does not follow"}},
      {"a directory in place of the database file",
       [&](const std::string& dir) {
         std::filesystem::create_directories(db(dir));
         return dir;
       },
       {"state file ", "/sessions.db is not a regular file", "move it aside"}},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Root ignores the permission bits unless it drops its capabilities (as
  // below); an immutable file it cannot write either way, where the file
  // system has the flag.
  {
    TempDir probe;
    const std::string f = probe.path() + "/f";
    std::ofstream(f) << "x";
    if (RunProgram("/usr/bin/chattr", {"+i", f}, 10).status == 0) {
      RunProgram("/usr/bin/chattr", {"-i", f}, 10);
      all.push_back({"an immutable database file",
                     [&](const std::string& dir) {
                       madeByTheProxy(dir);
                       EXPECT_EQ(RunProgram("/usr/bin/chattr", {"+i", db(dir)}, 10).status, 0);
                       return dir;
                     },
                     {"state file ", "/sessions.db cannot be written (operation not permitted)",
                      "make the file and its directory readable and writable"}});
    } else {
      std::cerr << "no immutable files on " << probe.path() << ": that case is left out\n";
    }
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string stateDir = c.setup(tmp.path() + "/state");
    const std::string before = std::filesystem::is_regular_file(db(stateDir))
                                   ? readFile(db(stateDir))
                                   : "";
    std::vector<std::string> args = proxyArgs(stateDir, 0);
    std::string program = QUOVEL_PROXY_BIN;
    if (::geteuid() == 0) {
      // root writes anywhere; without these capabilities it obeys the
      // permission bits like the service's own user.
      args.insert(args.begin(), {"--bounding-set=-dac_override,-dac_read_search", "--",
                                 QUOVEL_PROXY_BIN});
      program = "/usr/bin/setpriv";
    }
    auto r = RunProgram(program, args, 20);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string line = errorLine(r.err);
    for (const std::string& part : c.want) {
      EXPECT_NE(line.find(part), std::string::npos) << "want \"" << part << "\" in: " << r.err;
    }
    EXPECT_NE(line.find(stateDir), std::string::npos) << r.err;
    // The version line, then the error on one line.
    EXPECT_EQ(count(r.err, "\n"), 2u) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(^\S+ \S+ quovel-proxy \S+ starting\n\S+ \S+ )"
                                                    R"(quovel-proxy: [^\n]*\n$)")))
        << r.err;
    if (!before.empty()) {
      EXPECT_TRUE(readFile(db(stateDir)) == before) << "the file was changed";
    }
    if (std::string(c.name).find("immutable") != std::string::npos) {
      RunProgram("/usr/bin/chattr", {"-i", db(stateDir)}, 10);
    }
  }
}

// Two proxies never share a state directory: the second refuses to start,
// the first goes on serving.
TEST(ProxyState, SecondProxyOnTheSameDirectoryRefusesToStart) {
  TempDir tmp;
  int udpPort = 0;
  auto first = startProxy(proxyArgs(tmp.path(), 0), &udpPort);
  ASSERT_TRUE(first);
  auto second = RunProgram(QUOVEL_PROXY_BIN, proxyArgs(tmp.path(), 0), 20);
  EXPECT_TRUE(second.exited);
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_NE(errorLine(second.err)
                .find("state directory " + tmp.path() + " is in use by another quovel-proxy (pid " +
                      std::to_string(first->pid()) + "); stop that one first"),
            std::string::npos)
      << second.err;
  QuovelSock q("127.0.0.1:" + std::to_string(udpPort));
  MoshClient client;
  UDPSession s = openSession(q);
  EXPECT_TRUE(relays(q, client, s, "first"));
  EXPECT_EQ(first->Stop(SIGTERM), 0) << first->err();
}

// Rows that fail the sanity check, and a session whose port is taken, are
// dropped one by one, with a line each; the good session still comes back.
TEST(ProxyState, BadRowsAreSkippedAndTheRestComesBack) {
  TempDir tmp;
  const std::string db = tmp.path() + "/sessions.db";
  int udpPort = 0;
  auto p = startProxy(proxyArgs(tmp.path(), 0), &udpPort);
  ASSERT_TRUE(p);
  QuovelSock q("127.0.0.1:" + std::to_string(udpPort));
  MoshClient client;
  UDPSession s = openSession(q);
  ASSERT_GT(s.port, 0);
  EXPECT_EQ(p->Stop(SIGTERM), 0) << p->err();

  // A port some other program holds now.
  MoshClient squatter;
  const int taken = squatter.Port();
  const std::string cols =
      "bind, transport, token_sha256, source, quovel_addr, quovel_local, created_ms, "
      "last_active_ms";
  auto copyAs = [&](const std::string& port, const std::string& change) {
    std::string sel = cols;
    if (!change.empty()) {
      std::string column = change.substr(0, change.find(' '));
      sel.replace(sel.find(column), column.size(), change.substr(change.find(' ') + 1));
    }
    return "INSERT INTO sessions (port, " + cols + ") SELECT " + port + ", " + sel +
           " FROM sessions WHERE port = " + std::to_string(s.port) + ";";
  };
  struct Bad {
    std::string port;
    std::string change;  // "column replacement-expression", or none
    std::string why;
  };
  const Bad bad[] = {
      {"70000", "", "port out of range"},
      {"-5", "", "port out of range"},
      {"1", "transport 'tcp'", "unknown transport \"tcp\""},
      {"2", "token_sha256 x'0102'", "token hash is not 32 bytes"},
      {"3", "bind 'proxy.example.net'", "bind address \"proxy.example.net\" is not a numeric"},
      {"4", "quovel_addr '127.0.0.1'", "quovel address \"127.0.0.1\" is not a numeric HOST:PORT"},
      {"5", "last_active_ms 'yesterday'", "last_active_ms is not a number"},
  };
  std::string inserts;
  for (const Bad& b : bad) inserts += copyAs(b.port, b.change);
  inserts += copyAs(std::to_string(taken), "");
  ASSERT_EQ(sql(db, inserts), "");
  ASSERT_EQ(rowCount(db), 9);

  p = startProxy(proxyArgs(tmp.path(), udpPort), &udpPort);
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->WaitFor(R"(restored 1 session, dropped 8)").empty()) << p->err();
  for (const Bad& b : bad) {
    EXPECT_NE(p->err().find("stored session " + b.port + " skipped: " + b.why), std::string::npos)
        << p->err();
  }
  EXPECT_NE(p->err().find("stored session " + std::to_string(taken) +
                          " dropped: its port cannot be bound again"),
            std::string::npos)
      << p->err();
  EXPECT_TRUE(relays(q, client, s, "after"));
  EXPECT_EQ(p->Stop(SIGTERM), 0) << p->err();
  EXPECT_EQ(rowCount(db), 1) << "the dropped rows are still there";
}

// The value of one series on the metrics page at `url` (-1 when missing).
double scrapeValue(const std::string& url, const std::string& series) {
  auto r = RunProgram("/usr/bin/curl", {"-sS", "--max-time", "5", url}, 10);
  PromPage page;
  if (!r.exited || r.status != 0 || ParsePromText(r.out, &page) != "") return -1;
  auto it = page.samples.find(series);
  return it == page.samples.end() ? -1 : it->second;
}

// A full disk (a small tmpfs, filled up): sessions opened while it refuses
// every write still open at once and relay, are counted as not durable
// (one log line, not one each) and are written once there is room again;
// one that closes meanwhile needs no write, a delete waits for its turn
// too. A stop while the disk is full says how many sessions it could not
// keep, and the next start restores exactly the ones it kept; a drain
// says how many rows it could not delete.
TEST(ProxyState, AFullDiskIsRetriedAndTheStopCountsWhatIsInTheFile) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/state";
  std::filesystem::create_directory(dir);
  SmallFs fs(dir, 1024);
  if (!fs.Ok()) GTEST_SKIP() << fs.Error();
  const std::string notDurable = "quovel_proxy_sessions_not_durable";
  int udpPort = 0;
  auto p = startProxy(proxyArgs(dir, 0, {"--metrics-listen=127.0.0.1:0"}), &udpPort, &fs);
  ASSERT_TRUE(p);
  auto met = p->WaitFor(R"(listening metrics (127\.0\.0\.1:\d+))");
  ASSERT_FALSE(met.empty()) << p->err();
  const std::string url = "http://" + met[1] + "/metrics";
  const std::string envelopes = "127.0.0.1:" + std::to_string(udpPort);
  MoshClient client;
  // One quovel socket per session: a second request from the same address
  // before the first session was used would get the first one again.
  std::vector<std::unique_ptr<QuovelSock>> qs;
  auto open = [&](const std::string& tag) {
    qs.push_back(std::make_unique<QuovelSock>(envelopes));
    const auto t0 = std::chrono::steady_clock::now();
    UDPSession s = openSession(*qs.back());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << tag << ": the answer waited";
    EXPECT_TRUE(relays(*qs.back(), client, s, tag));
    return s;
  };
  auto closeSession = [&](size_t i, const UDPSession& s) {
    qs[i]->Send(CloseRequest(s.token));
    EXPECT_FALSE(p->WaitFor("session " + std::to_string(s.port) + " closed").empty()) << p->err();
  };
  auto gauge = [&](double want) {
    EXPECT_TRUE(WaitUntil([&] { return scrapeValue(url, notDurable) == want; }, 5s))
        << notDurable << " is " << scrapeValue(url, notDurable) << ", not " << want;
  };

  UDPSession a = open("a");  // written
  gauge(0);
  fs.Fill();
  UDPSession b = open("b"), c = open("c"), d = open("d");
  EXPECT_FALSE(p->WaitFor("state: .*database or disk is full; retrying every second").empty())
      << p->err();
  gauge(3);
  closeSession(0, a);  // its row is on disk: the delete must wait
  closeSession(2, c);  // never written: nothing to write
  gauge(2);
  EXPECT_EQ(count(p->err(), "state: "), 1u) << "one line for the failure: " << p->err();

  fs.Free();
  EXPECT_FALSE(p->WaitFor(R"(state: writing .*sessions\.db again after \d+s; every session is on disk)")
                   .empty())
      << p->err();
  gauge(0);

  // Full again, and stopped before there is room.
  fs.Fill();
  UDPSession e = open("e"), f = open("f");
  gauge(2);
  EXPECT_EQ(p->Stop(SIGTERM), 0) << p->err();
  EXPECT_NE(p->err().find("kept 2 sessions in " + dir + "/sessions.db for the next start; 2 "
                          "sessions could not be written ("),
            std::string::npos)
      << p->err();
  EXPECT_NE(p->err().find("database or disk is full) and are lost"), std::string::npos)
      << p->err();
  fs.Free();

  p = startProxy(proxyArgs(dir, udpPort), &udpPort, &fs);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->WaitFor(R"(restored 2 sessions, dropped 0)").empty()) << p->err();
  EXPECT_TRUE(relays(*qs[1], client, b, "b again"));
  EXPECT_TRUE(relays(*qs[3], client, d, "d again"));
  for (const UDPSession& gone : {a, c, e, f}) EXPECT_FALSE(PortInUse(gone.port)) << gone.port;
  EXPECT_EQ(p->Stop(SIGTERM), 0) << p->err();
  EXPECT_NE(p->err().find("kept 2 sessions in " + dir + "/sessions.db for the next start\n"),
            std::string::npos)
      << p->err();

  // A drain while the disk is full: the rows it could not delete are named.
  p = startProxy(proxyArgs(dir, udpPort), &udpPort, &fs);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->WaitFor(R"(restored 2 sessions, dropped 0)").empty()) << p->err();
  fs.Fill();
  EXPECT_EQ(p->Stop(SIGUSR2), 0) << p->err();
  EXPECT_NE(p->err().find("state: 2 rows of ended sessions could not be deleted from " + dir +
                          "/sessions.db ("),
            std::string::npos)
      << p->err();
  EXPECT_NE(p->err().find("); the next start restores them"), std::string::npos) << p->err();
}

}  // namespace
